// Reading the configuration file into the live table without stopping any
// program: the file's records take the place of the table's, and each record
// of the file that the table holds under the same whole name keeps the
// run-time state it has there. The copies that run, and the slots that
// processes hold, are counted by the caller (control/recounted_calls.h),
// which lets a record the file lacks go only when none of them is left, as
// a deletion does.
#ifndef SORVIK_TABLE_RELOAD_H
#define SORVIK_TABLE_RELOAD_H

#include <cstdint>

#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Reads the file at `path` into `file`, a table of defaults, as the load
// reads it. 0 when it holds the whole file, which `read` then stamps;
// otherwise an errno value and `file` is not to be used: why the file could
// not be read (ENOENT when there is none: a reload never takes a missing file
// for an empty table, as the first load does), or, when reading stopped
// before the end of the file, EBADMSG or EFBIG as loadErrorOf gives them,
// `report` saying where and why.
int readForReload(const platform::Platform &platform, const char *path, ProTable *file, ConfigReport *report,
                  FileStamp *read);

// For every record of `table` in use, the record of `file` that takes its
// place, by whole name, or -1 when the file has none and the record would
// go. The n-th record of a name in the table is matched with the n-th of that
// name in the file. The number of records that would go.
int32_t matchRecords(const ProTable &table, const ProTable &file, int16_t fileIndex[kMaxRecords]);

// What the table and the journal held for each record before a reload
// replaced them.
struct RunStateBefore {
    ProTable table;
    StampClock stamps[kMaxRecords];
    int16_t tallyOf[kMaxRecords];
};

// Under the lock: record `from` of what was there `before` becomes record
// `to` of the client's table by whole name, and keeps what runs under it:
// its tally (the running count and the slots held, table/tallies.h), the
// liveness stamp with its moment on the steady clock, and the message.
// Everything a reload carries over goes through here; the tallies are bound
// anew once every record is in place.
void keepRunState(Client *client, const RunStateBefore &before, int32_t from, int32_t to) SORVIK_REQUIRES(kTableLock);

// Under the lock and in the save turn, once every record that would go was
// found free to go: replaces the table's records by the file's, as one change
// that the next holder of the lock rolls back if this one dies inside it,
// keeping run-time state through keepRunState and giving the others none
// (a record new to the table gets a tally of its own, counting nothing); the
// load's refusal of saves ends, and the file as `read` stamps it is what the
// table last read (table_save.h). `fileIndex` is matchRecords' answer for the
// table as it stands. False, changing nothing, when no memory can be had.
bool replaceRecords(Client *client, ProTable *table, const ProTable &file, const int16_t fileIndex[kMaxRecords],
                    const FileStamp &read) SORVIK_REQUIRES(kTableLock);

// Under the lock, for a reload that is refused: what it found, for a tool
// to tell (Journal::reload). The file could not be taken: `result` and
// `error` the reload's answer and errno, `stop` where reading stopped. Or
// records the file lacks may not go: `held` of them, indices into `table`.
void noteFileRefused(Client *client, int32_t result, int error, const ConfigReport &stop) SORVIK_REQUIRES(kTableLock);
void noteRecordsHeld(Client *client, const ProTable &table, const int32_t *held, int32_t count)
    SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
