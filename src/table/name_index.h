// Where each name first lies in the table, so that a call keyed by a name
// finds its record at the same cost whether it is the first or the last.
// The index lies in the shared journal beside the table: a fixed layout of
// record indices, no pointers, the same for every process that maps it.
#ifndef SORVIK_TABLE_NAME_INDEX_H
#define SORVIK_TABLE_NAME_INDEX_H

#include <cstdint>

#include "sorvik.h"
#include "table/lock_annotations.h"

namespace sorvik {

struct ProTable;

// Open-addressing hashes of the folded names (names.h), each bucket the index
// of a record or -1, with room for twice the table's records.
//
// A record's name changes in two ways. The library's own changes that move
// or rename records (the load, an addition, a deletion, the rollback of a
// dead holder's change) rebuild the index under the lock before it is let
// go. But a client may also write a name through the pointer that
// GetProcessStruAt or GetProcessNameAt handed it, at any time and without
// the lock; the index cannot see that happen. So a record whose pointer has
// ever been handed out is "exposed": the index leaves it out, and every
// lookup reads the names of the exposed records as they are now, as the
// walk of the whole table did. A lookup thus takes the first indexed record
// of the name (whose name cannot have changed since the index was built)
// and the first exposed record that holds the name now, whichever comes
// first, which is the answer of the walk. An exposure is of the place, not
// of the record: a pointer stays valid as long as its process keeps the
// region, and reaches the place's next record too. It lapses once no process
// can hold a pointer into the place any more (record_lookup.h says how that
// is known); where that cannot be known, the place is exposed "for good",
// until the region is built afresh.
//
// `built` is cleared while the index is being rebuilt, and `records` keeps
// the count it was built for: an index that was not finished (its builder
// died) or no longer matches proCount is not used, and lookups then walk
// the table.
struct NameIndex {
    static constexpr uint32_t kBuckets = 1024;  // a power of two, under half full
    static_assert(kBuckets > 2 * SORVIK_MAX_RECORDS, "the index stays under half full");

    uint32_t built;
    int32_t records;
    int32_t exposedCount;
    uint32_t exposed[(SORVIK_MAX_RECORDS + 31) / 32];
    uint32_t exposedForGood[(SORVIK_MAX_RECORDS + 31) / 32];
    // Locked calls since the exposures were last checked for any that lapsed.
    uint32_t callsSinceCheck;
    int16_t byBaseName[kBuckets];          // the first indexed record of each baseName
    int16_t byWholeName[kBuckets];         // the first indexed record of each whole proName
    int16_t nextSame[SORVIK_MAX_RECORDS];  // the next indexed record of the same baseName, or -1
    // Where each indexed record's baseName lies in its proName, and how long
    // its whole proName is: an indexed name is as it was when the index was
    // built, so a probe compares it without scanning the field.
    uint8_t baseStart[SORVIK_MAX_RECORDS];
    uint8_t baseLength[SORVIK_MAX_RECORDS];
    uint8_t wholeLength[SORVIK_MAX_RECORDS];
};

// Rebuilds `index` for `table` as it is, keeping which places are exposed.
// Under the table lock.
void rebuildNameIndex(NameIndex *index, const ProTable *table) SORVIK_REQUIRES(kTableLock);

// Marks record `record` (a valid index) exposed, for good or until it lapses,
// as its pointer is about to be handed out, and rebuilds the index without
// it. Whether it was not exposed before. Under the table lock.
bool exposeRecord(NameIndex *index, const ProTable *table, int32_t record, bool forGood) SORVIK_REQUIRES(kTableLock);

// Ends the exposure of every place that is neither in `stillHeld` (a bit per
// place, 32 to a word, lowest first, for at least SORVIK_MAX_RECORDS places)
// nor exposed for good, and rebuilds the index with them when any ended;
// whether any did. Under the table lock.
bool endLapsedExposures(NameIndex *index, const ProTable *table, const uint32_t *stillHeld) SORVIK_REQUIRES(kTableLock);

// Exactly findByBaseName and findByWholeName (accessors.h) on `table`: the
// first record at or after `from` whose baseName is `name`, and the first
// record whose whole proName is `name`; -1 if none. Through `index` when it
// is built for the table, by the walk otherwise (also for a null index).
// Under the table lock.
int32_t indexedByBaseName(const NameIndex *index, const ProTable *table, const char *name, int32_t from = 0)
    SORVIK_REQUIRES(kTableLock);
int32_t indexedByWholeName(const NameIndex *index, const ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
