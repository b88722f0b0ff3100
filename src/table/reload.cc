/*
 * Reads the configuration file into a separate table and swaps its records into the live one,
 * carrying each surviving record's run-time state across. readForReload parses the file;
 * matchRecords pairs each table record with an unclaimed file record of the same whole name;
 * replaceRecords inverts that pairing, snapshots the old records, stamps and tally bindings, then
 * overwrites the table inside one beginChange/endChange bracket. A refused reload instead
 * overwrites the journal's reload report through noteFileRefused or noteRecordsHeld.
 */
#include "table/reload.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "table/accessors.h"
#include "table/config_file.h"
#include "table/file_stamp.h"
#include "table/names.h"
#include "table/record_lookup.h"
#include "table/table_save.h"
#include "table/tallies.h"

namespace sorvik {

int readForReload(const platform::Platform &platform, const char *path, ProTable *file, ConfigReport *report,
                  FileStamp *read) {
    *report = ConfigReport{};
    platform::FileText text;
    int error = 0;
    switch (platform.readFile(path, kMaxConfigRead + 1, &text, &error)) {
        case platform::ReadResult::read: {
            // Asking for one byte beyond kMaxConfigRead lets an oversized file show as cut:
            // parseConfig sees only the first kMaxConfigRead bytes and is told so, while the stamp
            // covers every byte read.
            const bool cut = text.size > kMaxConfigRead;
            *report = parseConfig(text.data, cut ? kMaxConfigRead : text.size, file, cut);
            *read = stampOf(text.data, text.size);
            std::free(text.data);
            return loadErrorOf(report->stop);
        }
        case platform::ReadResult::absent:
            return ENOENT;
        case platform::ReadResult::failed:
        case platform::ReadResult::held:
            break;
    }
    // Both failed and held reads land here; an unset errno becomes EINVAL, so the answer is never
    // 0.
    return error != 0 ? error : EINVAL;
}

int32_t matchRecords(const ProTable &table, const ProTable &file, int16_t fileIndex[kMaxRecords]) {
    const int32_t records = recordsInUse(&table), fileRecords = recordsInUse(&file);
    // Each file record is claimed once, so duplicate names pair in order: with two records named
    // "a" in the table and one in the file, the first gets it and the second gets -1 and counts as
    // going.
    bool taken[kMaxRecords] = {};
    int32_t going = 0;
    for (int32_t i = 0; i < records; ++i) {
        const std::string_view name = fieldView(table.records[i].proName, sizeof table.records[i].proName);
        fileIndex[i] = -1;
        for (int32_t j = 0; j < fileRecords; ++j) {
            if (taken[j] || !wholeNameIs(file.records[j], name)) continue;
            taken[j] = true;
            fileIndex[i] = static_cast<int16_t>(j);
            break;
        }
        if (fileIndex[i] < 0) ++going;
    }
    return going;
}

void keepRunState(Client *client, const RunStateBefore &before, int32_t from, int32_t to) {
    const ProStru &was = before.table.records[from];
    ProStru &record = client->attachment.table->records[to];
    Journal &journal = *client->attachment.journal;
    journal.tallies.tallyOf[to] = before.tallyOf[from];
    record.activeTime = was.activeTime;
    std::memcpy(record.message, was.message, sizeof record.message);
    journal.stamps[to] = before.stamps[from];
}

bool replaceRecords(Client *client, ProTable *table, const ProTable &file, const int16_t fileIndex[kMaxRecords],
                    const FileStamp &read) {
    const int32_t records = recordsInUse(table), fileRecords = recordsInUse(&file);
    // What was there, for the run-time state to be carried over from.
    auto *before = static_cast<RunStateBefore *>(std::malloc(sizeof(RunStateBefore)));
    if (!before) return false;
    before->table.proCount = records;
    copyRecords(before->table.records, table->records, static_cast<size_t>(records));
    Journal &journal = *client->attachment.journal;
    std::memcpy(before->stamps, journal.stamps, sizeof before->stamps);
    std::memcpy(before->tallyOf, journal.tallies.tallyOf, sizeof before->tallyOf);
    // The inverse of fileIndex: for each file record, the table record it replaces, or -1 when it
    // is new to the table.
    int16_t tableIndex[kMaxRecords];
    for (int32_t j = 0; j < fileRecords; ++j) tableIndex[j] = -1;
    for (int32_t i = 0; i < records; ++i)
        if (fileIndex[i] >= 0) tableIndex[fileIndex[i]] = static_cast<int16_t>(i);

    // Changes that never reached the file go with the records they changed;
    // their savers are told so, also should this reload die and be rolled back.
    noteDroppedByReload(client);
    // The bracket spans the larger count, so shrinking from 5 records to 3 still lets slots 3 and
    // 4 be restored should this process die.
    beginChange(client, 0, records > fileRecords ? records : fileRecords);
    for (int32_t j = 0; j < fileRecords; ++j) {
        const ProStru &entry = file.records[j];
        ProStru &record = table->records[j];
        std::memcpy(record.proName, entry.proName, sizeof record.proName);
        record.minExeCount = entry.minExeCount;
        record.permitExeCount = entry.permitExeCount;
        record.userParamA = entry.userParamA;
        record.userParamB = entry.userParamB;
        record.presetValue = kPresetValue;
        if (tableIndex[j] >= 0) {
            keepRunState(client, *before, tableIndex[j], j);
        } else {
            // A new record starts unbound and idle, with an empty message; rebindTallies gives it
            // a tally later.
            journal.tallies.tallyOf[j] = -1;
            record.activeTime = 0;
            std::memset(record.message, 0, sizeof record.message);
        }
    }
    // Slots past the new count drop their bindings so rebindTallies frees tallies whose record
    // went.
    for (int32_t j = fileRecords; j < records; ++j) journal.tallies.tallyOf[j] = -1;
    // As a deletion does, slots that fall out of use keep what they held.
    table->proCount = fileRecords;
    // Every tally changes its tag, so that no slot call acts on a record by
    // the place it had; a tally whose record went is freed.
    rebindTallies(&journal.tallies, table);
    // Rebuilt inside the bracket because records moved; the next lock holder rebuilds it too if
    // this process dies first.
    reindexNames(client, table);
    endChange(client);
    std::free(before);
    // Only once the change stands: a reloader that dies before this leaves
    // saves refused, never a file it did not read taken for the table's.
    journal.load = LoadState{};
    noteReloaded(client, read);
    return true;
}

void noteFileRefused(Client *client, int32_t result, int error, const ConfigReport &stop) {
    ReloadReport &report = client->attachment.journal->reload;
    report = ReloadReport{};
    report.result = result;
    report.error = error;
    report.stop = stop;
}

void noteRecordsHeld(Client *client, const ProTable &table, const int32_t *held, int32_t count) {
    ReloadReport &report = client->attachment.journal->reload;
    report = ReloadReport{};
    report.result = SORVIK_COPIES_RUN;
    report.held = count;
    // Only the first kNames names are copied while held keeps the full count; each copy stops one
    // byte short of the field, leaving a zero from the cleared report as terminator.
    for (int32_t k = 0; k < count && k < ReloadReport::kNames; ++k) {
        const ProStru &record = table.records[held[k]];
        const std::string_view name = fieldView(record.proName, sizeof record.proName);
        std::memcpy(report.names[k], name.data(), name.size() < sizeof report.names[k] ? name.size()
                                                                                      : sizeof report.names[k] - 1);
    }
}

}  // namespace sorvik
