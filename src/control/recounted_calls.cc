#include "control/recounted_calls.h"

#include <cerrno>
#include <cstdlib>

#include "census/census.h"
#include "census/recount.h"
#include "control/admission.h"
#include "table/accessors.h"
#include "table/kept_errno.h"
#include "table/record_lookup.h"
#include "table/reload.h"
#include "table/scratch.h"
#include "table/table_save.h"

namespace sorvik {
namespace {

bool byWholeName(const RecountedCall &call) { return call.kind == RecountedCall::add; }

int32_t find(const Client *client, const ProTable *table, const RecountedCall &call) SORVIK_REQUIRES(kTableLock) {
    return byWholeName(call) ? firstByWholeName(client, table, call.name) : firstByBaseName(client, table, call.name);
}

Change answer(bool yes) { return {yes ? 1 : 0, 0}; }
Change answer(int32_t value) { return {value, 0}; }

// `index` is the call's record, recounted, or -1 when none has the name;
// `counted` whether the recount could see the processes at all. When it
// could not, the stored count stands, and nothing is answered that would
// let another copy start or a record go because too few copies seemed to
// run: those questions answer no, a deletion is refused as if copies ran.
Change act(Client *client, ProTable *table, const RecountedCall &call, int32_t index, bool counted = true)
    SORVIK_REQUIRES(kTableLock) {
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

}  // namespace

Change actOnRecounted(Client *client, ProTable *table, const RecountedCall &call, const TaskSnapshot &snapshot) {
    const int32_t index = find(client, table, call);
    if (index >= 0) recountOne(client, table, index, snapshot);
    return act(client, table, call, index, snapshot.coverage != Coverage::failed);
}

namespace {

// The call up to its save: why there was no table, if there was none, and
// what it answers before any save of its change.
using Decided = CensusOutcome<Change>;

// The call's record is counted by its copy names.
Decided decide(Client *client, const RecountedCall &call) {
    return withCensus(
        client,
        [client, &call](const ProTable *table, auto visit) SORVIK_REQUIRES(kTableLock) {
            const int32_t index = find(client, table, call);
            if (index >= 0) visit(table->records[index]);
            return index >= 0;
        },
        [client, &call](ProTable *table, const TaskSnapshot *snapshot) SORVIK_REQUIRES(kTableLock) {
            return snapshot ? actOnRecounted(client, table, call, *snapshot) : act(client, table, call, -1);
        });
}

}  // namespace

RecountedAnswer runRecounted(Client *client, const RecountedCall &call) {
    const Decided decided = decide(client, call);
    if (decided.why != NoTable::none) return {decided.why, 0};
    return {NoTable::none, finishChange(client, decided.result)};
}

namespace {

// A file that could not be taken: 3 when reading stopped in it, as for a
// load that stopped, else 2.
int32_t refusedFile(int error) { return error == EBADMSG || error == EFBIG ? kNotSaved : kNoRecord; }

// The reload once the file is read whole into `file`: its answer, and the
// errno of a 2.
Decided reloadFrom(Client *client, const ProTable &file, const FileStamp &read, int *error) {
    int16_t fileIndex[kMaxRecords];
    return withCensus(
        client,
        [&](const ProTable *table, auto visit) SORVIK_REQUIRES(kTableLock) {
            if (matchRecords(*table, file, fileIndex) == 0) return false;
            for (int32_t i = 0; i < recordsInUse(table); ++i)
                if (fileIndex[i] < 0) visit(table->records[i]);
            return true;
        },
        [&](ProTable *table, const TaskSnapshot *snapshot) SORVIK_REQUIRES(kTableLock) -> Change {
            matchRecords(*table, file, fileIndex);
            int32_t held[kMaxRecords];
            int32_t count = 0;
            for (int32_t i = 0; snapshot && i < recordsInUse(table); ++i) {
                if (fileIndex[i] >= 0) continue;
                recountOne(client, table, i, *snapshot);
                if (snapshot->coverage == Coverage::failed || mayNotGo(client, table, i)) held[count++] = i;
            }
            if (count > 0) {
                noteRecordsHeld(client, *table, held, count);
                return {kCopiesRun, 0};
            }
            if (!replaceRecords(client, table, file, fileIndex, read)) {
                *error = ENOMEM;
                noteFileRefused(client, kNoRecord, ENOMEM, ConfigReport{});
                return {kNoRecord, 0};
            }
            return {kDone, 0};
        });
}

}  // namespace

RecountedAnswer runReload(Client *client) {
    int error = 0;
    RecountedAnswer answer{NoTable::none, kDone};
    {
        KeptErrno kept;
        SaveTurnHeld turn(client);
        if (!turn.held()) {
            if (turn.error() == ECANCELED) return {NoTable::noRegion, 0};
            error = turn.error();
            answer.value = kNoRecord;
        } else {
            // What may still be saved is, so that the reload drops only what
            // the file's own change stands against.
            int unsaved = 0;
            saveAllInTurn(client, &unsaved);
            auto *file = static_cast<ProTable *>(std::malloc(sizeof(ProTable)));
            if (!file) {
                error = ENOMEM;
                answer.value = kNoRecord;
            } else {
                const uint8_t noHost[4] = {};
                fillDefaults(file, noHost);
                ConfigReport stop{};
                FileStamp read{};
                error = readForReload(*client->attachment.platform, client->attachment.configPath, file, &stop,
                                      &read);
                if (error != 0) {
                    answer.value = refusedFile(error);
                    TableLock lock(client);
                    if (!lock.table()) answer.why = lock.why();
                    else noteFileRefused(client, answer.value, error, stop);
                } else {
                    const Decided decided = reloadFrom(client, *file, read, &error);
                    answer = {decided.why, decided.result.result};
                }
                std::free(file);
            }
        }
    }
    if (answer.why == NoTable::none && (answer.value == kNoRecord || answer.value == kNotSaved)) errno = error;
    return answer;
}

}  // namespace sorvik
