#include "control/recounted_calls.h"

#include "census/cut_names.h"
#include "census/recount.h"
#include "control/admission.h"
#include "table/accessors.h"
#include "table/record_lookup.h"
#include "table/scratch.h"

namespace sorvik {
namespace {

bool byWholeName(const RecountedCall &call) { return call.kind == RecountedCall::add; }

int32_t find(const Client *client, const ProTable *table, const RecountedCall &call) {
    return byWholeName(call) ? firstByWholeName(client, table, call.name) : firstByBaseName(client, table, call.name);
}

Change answer(bool yes) { return {yes ? 1 : 0, 0}; }
Change answer(int32_t value) { return {value, 0}; }

// `index` is the call's record, recounted, or -1 when none has the name;
// `counted` whether the recount could see the processes at all. When it
// could not, the stored count stands, and nothing is answered that would
// let another copy start or a record go because too few copies seemed to
// run: those questions answer no, a deletion is refused as if copies ran.
Change act(Client *client, ProTable *table, const RecountedCall &call, int32_t index, bool counted = true) {
    const ProStru *record = index < 0 ? nullptr : &table->records[index];
    switch (call.kind) {
        case RecountedCall::canExecute:
            return record ? answer(counted && canExecute(client, table, index)) : answer(1);
        case RecountedCall::isExecuting:
            return record ? answer(isExecuting(client, table, index)) : answer(0);
        case RecountedCall::mustReExecute:
            return record ? answer(counted && mustReExecute(client, table, index)) : answer(0);
        case RecountedCall::add:
            return record ? updateRecord(client, table, index, call.settings)
                          : appendRecord(client, table, call.name, call.settings);
        case RecountedCall::modify:
            return record ? changeLimits(client, table, index, call.settings.minExeCount,
                                         call.settings.permitExeCount)
                          : answer(kNoRecord);
        case RecountedCall::remove:
            if (record && !counted) return answer(kCopiesRun);
            return record ? deleteRecord(client, table, index) : answer(kNoRecord);
    }
    return answer(kNoRecord);
}

// The call up to its save: why there was no table, if there was none, and
// what it answers before any save of its change.
struct Decided {
    NoTable why;
    Change change;
};

}  // namespace

Change actOnRecounted(Client *client, ProTable *table, const RecountedCall &call, const TaskSnapshot &snapshot) {
    const int32_t index = find(client, table, call);
    if (index >= 0) recountOne(client, table, index, snapshot);
    return act(client, table, call, index, snapshot.coverage != Coverage::failed);
}

namespace {
Decided decide(Client *client, const RecountedCall &call) {
    // The recount counts tasks by the record's names, so only the cut names
    // that could be one of them are looked up in full. Should the record
    // found under the second lock bear a name the snapshot does not cover
    // (the table changed in between), the snapshot is taken again whole.
    const platform::Platform &platform = *client->attachment.platform;
    Scratch<CutNameKeys> kept;
    if (!kept.get()) {
        // No memory for a census: answered as when it fails.
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), {}};
        return {NoTable::none, act(client, lock.table(), call, find(client, lock.table(), call), false)};
    }
    CutNameKeys &keys = *kept.get();
    {
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), {}};
        const int32_t index = find(client, lock.table(), call);
        if (index < 0) return {NoTable::none, act(client, lock.table(), call, -1)};
        addCopyNames(&keys, lock.table()->records[index]);
    }
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, platform, &keys);
    {
        TableLock lock(client);
        if (!lock.table()) return {lock.why(), {}};
        const int32_t index = find(client, lock.table(), call);
        if (index < 0 || coversCopyNames(keys, lock.table()->records[index])) {
            settleCoverage(&snapshot, &client->attachment);
            return {NoTable::none, actOnRecounted(client, lock.table(), call, snapshot)};
        }
    }
    takeSnapshot(&snapshot, platform);
    TableLock lock(client);
    if (!lock.table()) return {lock.why(), {}};
    settleCoverage(&snapshot, &client->attachment);
    return {NoTable::none, actOnRecounted(client, lock.table(), call, snapshot)};
}

}  // namespace

RecountedAnswer runRecounted(Client *client, const RecountedCall &call) {
    const Decided decided = decide(client, call);
    if (decided.why != NoTable::none) return {decided.why, 0};
    return {NoTable::none, finishChange(client, decided.change)};
}

}  // namespace sorvik
