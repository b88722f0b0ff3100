// The one way a call counts the running copies of records: every recount,
// the controllable list and the counting and administration calls go
// through withCensus, so that the steps that keep a census both cheap and
// true are written once.
#ifndef SORVIK_CENSUS_CENSUS_H
#define SORVIK_CENSUS_CENSUS_H

#include "census/cut_names.h"
#include "census/snapshot.h"
#include "table/accessors.h"
#include "table/attachment.h"
#include "table/scratch.h"

namespace sorvik {

// What a census call came to: why there was no table, if there was none
// (its `result` then the type's default), and `act`'s result.
template <typename Result>
struct CensusOutcome {
    NoTable why;
    Result result;
};

// Under the lock, `pick(table, visit)` names, through visit(record), each
// record whose copies the call counts, and answers whether the call needs
// a snapshot at all; when it does not, `act(table, nullptr)` answers at once.
// Otherwise a snapshot is taken without the lock, which is never held across
// the walk, seeing in full only the cut names that could be those records'
// names; under the lock again, `act(table, &snapshot)` runs with it, its
// coverage settled, once every record `pick` names then is one the snapshot
// covers (the table may have changed in between), or else once the snapshot
// was taken again whole. Without memory for the census, `act` runs with a
// failed snapshot. Both run under the table lock; `act` may reorder or cut
// the snapshot's tasks.
template <typename Pick, typename Act>
auto withCensus(Client *client, Pick pick, Act act)
    -> CensusOutcome<decltype(act(static_cast<ProTable *>(nullptr), static_cast<TaskSnapshot *>(nullptr)))> {
    using Result = decltype(act(static_cast<ProTable *>(nullptr), static_cast<TaskSnapshot *>(nullptr)));
    const platform::Platform &platform = *client->attachment.platform;
    Scratch<CutNameKeys> kept;
    TaskSnapshot snapshot;
    if (!kept.get()) {
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), Result{}};
        return {NoTable::none, act(lock.table(), &snapshot)};
    }
    CutNameKeys &keys = *kept.get();
    {
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), Result{}};
        if (!pick(lock.table(), [&keys](const ProStru &record) { addCopyNames(&keys, record); }))
            return {NoTable::none, act(lock.table(), nullptr)};
    }
    takeSnapshot(&snapshot, platform, &keys);
    {
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), Result{}};
        bool covered = true;
        pick(lock.table(), [&](const ProStru &record) { covered = covered && coversCopyNames(keys, record); });
        if (covered) {
            settleCoverage(&snapshot, &client->attachment);
            return {NoTable::none, act(lock.table(), &snapshot)};
        }
    }
    takeSnapshot(&snapshot, platform);
    TableLock lock(client);
    if (!lock.table()) return {lock.why(), Result{}};
    settleCoverage(&snapshot, &client->attachment);
    return {NoTable::none, act(lock.table(), &snapshot)};
}

// A pick for a census of every record in use; it always wants a snapshot.
inline constexpr auto everyRecord = [](const ProTable *table, auto visit) {
    for (int32_t i = 0; i < recordsInUse(table); ++i) visit(table->records[i]);
    return true;
};

}  // namespace sorvik

#endif
