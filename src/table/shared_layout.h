// The shared region's layout: every byte that the processes sharing the
// table see, each with who writes it. Nothing here is a pointer, so the
// region may be mapped at any address in each of them.
#ifndef SORVIK_TABLE_SHARED_LAYOUT_H
#define SORVIK_TABLE_SHARED_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "table/name_index.h"
#include "table/tallies.h"
#include "sorvik.h"

namespace sorvik {

constexpr int32_t kMaxRecords = SORVIK_MAX_RECORDS;
constexpr int32_t kPresetValue = 100;

// The shared region: 53204 bytes, no pointers, mapped at any address.
struct ProTable {
    int32_t proCount;
    ProStru records[kMaxRecords];
};
static_assert(sizeof(ProTable) == 53204, "ProTable is 53204 bytes");
static_assert(offsetof(ProTable, records) == 4, "records follow proCount");

// Where and why reading the configuration file ended before the file did.
enum class ConfigStop : int32_t {
    none = 0,      // the whole file was read
    nameTooLong,   // a name of more than 99 characters
    nameHoldsNul,  // a name holding a NUL byte
    notANumber,    // something else where a whole number belongs
    endsInEntry,   // the file ends before an entry's fourth value
    pastLastRecord,  // an entry after the 350th, for which the table has no slot
    fileTooLarge,  // text beyond what is ever read
    numberOutOfRange,  // a whole number that does not fit in 32 bits
};

// What a reading of the configuration file left unread, fixed-size, so that
// it can be kept beside the table for everyone to see.
struct ConfigReport {
    ConfigStop stop;
    int32_t line;    // the first line not read, counted from 1; 0 when the whole file was read
    int32_t value;   // for notANumber and numberOutOfRange, the value's place in its entry: 2 minimum, 3 permit,
                     // 4 userParamA, 5 userParamB
    char found[24];  // the start of the word that stands there, always terminated
};

// Why the table lacks records its file holds, as the attach that built the
// region found it; written there and by a reload that took the whole file in
// (which clears it), and read by every save, which it refuses while set. `error` is why the configuration file could not be
// read whole: why it could not be read at all, or EBADMSG or EFBIG when
// reading ended before the end of the file (`report` says where); 0 when
// the table started from all of its content, or empty because there was
// no file. It lasts until the region is built afresh or the file reloaded.
//
// `held` is set when another program held the file so that none of it could
// be read (platform::ReadResult::held, `error` EACCES): a hold that passes.
// While it is set, calls read the file again, no more than once a steady
// second (`retryAfter`, on platform::steadyTime's clock), and the first read
// that gets the file takes its records into the table (table/load_retry.h).
struct LoadState {
    int32_t error;
    ConfigReport report;
    uint32_t held;
    int64_t retryAfter;
};

// What a configuration file holds, told by its length and a hash of its
// bytes (table/file_stamp.h).
struct FileStamp {
    uint32_t present;  // 0 when there was no file
    uint32_t reserved;
    uint64_t size;
    uint64_t hash;
};

// What the last refused reload (table/reload.h) found, for a tool to tell
// its user: written under the lock by a reload that is refused, and read
// only from outside (platform::readJournal).
struct ReloadReport {
    static constexpr int32_t kNames = 8;
    int32_t result;
    int32_t error;            // why a file could not be taken
    ConfigReport stop;        // where its reading stopped, for EBADMSG and EFBIG
    int32_t held;             // records the file lacks that may not go
    char names[kNames][100];  // the first of them
};

// What the configuration file held when the table last read or wrote it,
// so that a save can tell that somebody has changed it since, and keep their
// text. `known` is written under the lock by the attach that builds the
// region, by a reload, and by every save that wrote the file; `writing`
// by a save, from just before it replaces the file until it has noted how
// that ended: a saver that dies in between leaves the file as it was or as
// `writing` says, either of them the library's own.
struct FileState {
    FileStamp known;
    FileStamp writing;
};

// What a change of several fields is about to change, copied before it
// begins, so that a change cut short by its process's death can be rolled
// back by the next holder of the lock: the record count and the records
// `first` .. `first + count - 1`, in `records[0 .. count - 1]`, with the
// tallies they are bound to. Written only by beginChange, endChange and
// repairAfterDeath.
struct UndoImage {
    uint32_t pending;
    int32_t proCount;
    int32_t first;
    int32_t count;
    ProStru records[kMaxRecords];
    int16_t tallyOf[kMaxRecords];
};

// Which changes of the table have reached the configuration file, written
// under the lock by the saves alone (table/table_save.h). Every change that
// is to be saved takes the next number, `changed`; a save writes the table
// as it stands when it copies it, and so covers every change numbered up to
// `changed` then, which it notes in `saved` when it ends, with how it ended:
// `failed` nonzero when it wrote nothing, `error` then saying why (0 when
// nothing said). Zero when the region is built: nothing changed, nothing
// saved.
//
// A reload (table/reload.h) replaces the table's records by the file's, and
// with them every change the file lacks: `written` is the last change a save
// that succeeded had written (or a reload took in), and the changes numbered
// after `droppedAfter` and up to `droppedThrough` are those reloads dropped
// before any save had written them, whose savers answer that they were not
// saved. A later reload that drops more widens the range from the earliest,
// since a saver of an earlier one may still be waiting: one whose change had
// been written is then told that it was not, never the other way round.
struct SaveState {
    uint64_t changed;
    uint64_t saved;
    int32_t error;
    uint32_t failed;
    // The seat of the attachment that holds the save turn
    // (platform::sharerWord), kNoSaver when none does: what a tool names to
    // a person kept waiting for it. Written by the saver alone.
    uint32_t saver;
    uint32_t reserved;
    uint64_t written;
    uint64_t droppedAfter;
    uint64_t droppedThrough;
};
constexpr uint32_t kNoSaver = 0;

// When a record was last stamped through the library (processActive), on
// the machine's steady clock, beside the stamp written, so that a tool can
// tell the age of a report across a step of the wall clock, or between
// processes whose wall clocks differ. Kept by slot and carried over by a
// reload only: a reader takes an entry for its record's only while the
// record's stamp is still the one written beside it.
struct StampClock {
    int32_t stamp;
    int32_t reserved;
    int64_t steady;
};

// The shared scratch area beside the table, one part for each owner.
struct Journal {
    LoadState load;
    UndoImage undo;
    // Where each name first lies in the table (table/name_index.h), rebuilt
    // under the lock at every change of the table's shape.
    NameIndex names;
    SaveState save;
    // The running counts and the slots processes hold (table/tallies.h).
    Tallies tallies;
    FileState file;
    ReloadReport reload;
    StampClock stamps[kMaxRecords];
};

// Copies `count` records as whole 32-bit words, each read and written at
// once, since slot calls write a record's exeCount without the lock; a copy
// to a lower place may overlap its source.
void copyRecords(ProStru *to, const ProStru *from, size_t count);

// Sets every slot to its default and proCount to 0.
void fillDefaults(ProTable *table, const uint8_t hostAddr[4]);

}  // namespace sorvik

#endif
