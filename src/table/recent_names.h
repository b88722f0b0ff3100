// Where this process last found records by name, so that a slot call finds
// its record without the table lock. Each entry is the record a name led to
// under the lock, its tally and tag, and the table generation then; it is
// trusted only while the generation stands (nothing moved, came, went or
// was handed out since) and no record is exposed to writes through a
// pointer, and the slot call's compare-and-swap then checks the tag.
//
// Private memory of the process, written only under the table lock and
// read by any thread, signal handlers included, without it: each entry is a
// sequence lock over fields read and written as atomics, so a reader that
// meets a write in progress misses instead of reading a torn entry.
#ifndef SORVIK_TABLE_RECENT_NAMES_H
#define SORVIK_TABLE_RECENT_NAMES_H

#include <cstdint>

#include "table/names.h"

namespace sorvik {

// A name folded as the library compares names, in whole words: the words
// that hold its `length` bytes, the last one padded with zero bytes, and
// nothing set beyond them.
struct FoldedName {
    static constexpr uint32_t kWords = (kMaxNameLength + 1 + 7) / 8;
    uint64_t words[kWords];
    uint32_t length;  // kNotAName for a null name or one longer than a record holds
    uint32_t hash;
    static constexpr uint32_t kNotAName = 0xffffffffu;
};
FoldedName foldName(const char *name);

struct FoundRecord {
    int32_t record;
    int16_t tally;
    uint16_t tag;
};

struct RecentNames {
    static constexpr uint32_t kEntries = 8;
    uint32_t last = 0;  // the entry that answered last, tried first
    struct Entry {
        uint32_t sequence;  // odd while it is written
        uint32_t generation;
        uint32_t length;
        int32_t record;
        int32_t tally;
        uint32_t tag;
        uint64_t words[FoldedName::kWords];
    };
    Entry entries[kEntries] = {};
};

// The record `name` led to at table generation `generation`, if this
// process noted it then. It compares `name` as it folds it, reading no byte
// past its terminator, and tries the entry that answered last first, as a
// program asks by one name again and again.
bool recallRecord(RecentNames *names, const char *name, uint32_t generation, FoundRecord *found);
// Notes it; under the table lock, which keeps writers apart.
void noteRecord(RecentNames *names, const FoldedName &name, uint32_t generation, const FoundRecord &found);
// Forgets everything: a new attachment's generations mean nothing to it.
void forgetRecords(RecentNames *names);

}  // namespace sorvik

#endif
