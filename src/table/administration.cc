#include "table/administration.h"

#include <cerrno>
#include <cstring>

#include "table/accessors.h"
#include "table/names.h"
#include "table/record_lookup.h"
#include "table/table_save.h"

namespace sorvik {
namespace {

// A change is complete in the table before its save begins, so a save that
// fails (or a process that dies while saving) leaves the change in the
// table, to reach the file with the next save that succeeds.
Change changed(Client *client) SORVIK_REQUIRES(kTableLock) { return {kDone, numberChange(client)}; }

void applySettings(ProStru *record, const RecordSettings &settings) SORVIK_REQUIRES(kTableLock) {
    record->minExeCount = settings.minExeCount;
    record->permitExeCount = settings.permitExeCount;
    record->userParamA = settings.userParamA;
    record->userParamB = settings.userParamB;
    record->activeTime = 0;
    record->presetValue = kPresetValue;
}

Tallies *talliesOf(Client *client) { return &client->attachment.journal->tallies; }

}  // namespace

// A new permit goes to the record's tally first, where it is refused
// atomically against logins in flight when it allows fewer copies than
// run; a holder that dies before the record holds it too leaves a rollback
// that gives the tally its record's permit again.
Change updateRecord(Client *client, ProTable *table, int32_t index, const RecordSettings &settings) {
    ProStru &record = table->records[index];
    if (!setTallyPermit(talliesOf(client), table, index, settings.permitExeCount, true)) return {kCopiesRun, 0};
    beginChange(client, index, 1);
    applySettings(&record, settings);
    endChange(client);
    return changed(client);
}

Change appendRecord(Client *client, ProTable *table, const char *name, const RecordSettings &settings) {
    if (!table || !storableName(name)) return {kNoRecord, 0};
    const int32_t count = recordsInUse(table);
    if (count >= kMaxRecords) return {kNoRecord, 0};
    ProStru &record = table->records[count];
    beginChange(client, count, 1);
    copyBounded(record.proName, sizeof record.proName, name);
    applySettings(&record, settings);
    table->proCount = count + 1;
    bindAppended(talliesOf(client), table, count);
    reindexNames(client, table);
    endChange(client);
    return changed(client);
}

Change changeLimits(Client *client, ProTable *table, int32_t index, int32_t minExeCount, int32_t permitExeCount) {
    ProStru &record = table->records[index];
    if (!setTallyPermit(talliesOf(client), table, index, permitExeCount, true)) return {kCopiesRun, 0};
    beginChange(client, index, 1);
    record.minExeCount = minExeCount;
    record.permitExeCount = permitExeCount;
    endChange(client);
    return changed(client);
}

bool mayNotGo(Client *client, const ProTable *table, int32_t index) {
    return tallyCount(talliesOf(client), table, index) > 0;
}

Change deleteRecord(Client *client, ProTable *table, int32_t index) {
    if (mayNotGo(client, table, index)) return {kCopiesRun, 0};
    const int32_t count = recordsInUse(table);
    beginChange(client, index, count - index);
    unbindAndShift(talliesOf(client), table, index, count);
    // The slot that falls out of use keeps a copy of the record that moved
    // out of it.
    copyRecords(&table->records[index], &table->records[index + 1], static_cast<size_t>(count - 1 - index));
    table->proCount = count - 1;
    reindexNames(client, table);
    endChange(client);
    return changed(client);
}

int32_t finishChange(Client *client, const Change &change) {
    if (change.toSave == 0) return change.result;
    int error = 0;
    if (saveChange(client, change.toSave, &error)) return kDone;
    errno = error;
    return kNotSaved;
}

}  // namespace sorvik
