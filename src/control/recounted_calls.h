// The calls keyed by a program's name that act on its record with the
// running copies just recounted: the three questions and the administration
// calls. Counting the processes is slow, so it is done outside the table
// lock; the record is then found again under the lock, since another process
// may have changed the table in between.
#ifndef SORVIK_CONTROL_RECOUNTED_CALLS_H
#define SORVIK_CONTROL_RECOUNTED_CALLS_H

#include "census/snapshot.h"
#include "table/administration.h"
#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

struct RecountedCall {
    enum Kind {
        canExecute,     // 1 when no record has the name
        isExecuting,    // 0 when no record has the name
        mustReExecute,  // 0 when no record has the name
        add,            // found by whole name; appends a record when none has it
        modify,         // the two limits of `settings`
        remove,
    };
    Kind kind;
    const char *name;
    RecordSettings settings{};  // add: all four; modify: the limits
};

// Under the table lock, with `snapshot` taken before the lock was and its
// coverage settled: finds the call's record (the first by baseName, or by
// whole name for an addition), recounts it from the snapshot
// (census/recount.h) and answers the call. When the snapshot failed,
// the stored count stands and the call is answered from it, except that
// nothing is answered that the processes not seen could make wrong in the
// harmful direction: canExecute and mustReExecute answer 0, and a deletion
// is refused with kCopiesRun. isExecuting, a modification and an update
// are decided by the stored count. A change is still to be saved, once the
// lock is let go (finishChange).
Change actOnRecounted(Client *client, ProTable *table, const RecountedCall &call, const TaskSnapshot &snapshot)
    SORVIK_REQUIRES(kTableLock);

// A call's answer, or why the client had no table to give one from.
struct RecountedAnswer {
    NoTable why;
    int32_t value;
};

// The whole call as a process makes it: takes the lock, and when a record
// has the name, a snapshot through the client's platform taken without the
// lock, then actOnRecounted under the lock, and the save of a change
// after it, without the lock. A name no record holds is
// answered without any snapshot; the snapshot looks up in full only the cut
// names that could be the record's.
RecountedAnswer runRecounted(Client *client, const RecountedCall &call);

// ReloadProcessTable as a process makes it (include/sorvik.h has its
// answers). In the save turn, so that no save runs beside it: first saves
// whatever changes may still be saved, then reads the file without the lock
// (table/reload.h); then recounts, as a deletion does, the records that the
// file lacks, from a snapshot taken without the lock, and under the lock
// either refuses, when any of them may not go (mayNotGo, or no snapshot could
// be had), or replaces the table's records by the file's. errno is set for
// the answers 2 and 3 only.
RecountedAnswer runReload(Client *client);

}  // namespace sorvik

#endif
