// reload and save: the configuration file and the shared table, made one
// again after the file was edited by hand, in either direction.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
// Maps the POSIX names to the Windows CRT's underscored ones, so saveTable's terminal test
// compiles on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "commands.h"
#include "file_state.h"
#include "records.h"
#include "site.h"
#include "table/config_file.h"
#include "table/names.h"

namespace sorvikctl {
namespace {

// A record's settings as the file writes them.
std::string settings(const ProStru &r) {
    // For example, a record with minimum 1, permit 3, A 0 and B 7 gives "1 3 0 7"; the name is
    // left to the caller.
    return std::to_string(r.minExeCount) + " " + std::to_string(r.permitExeCount) + " " +
           std::to_string(r.userParamA) + " " + std::to_string(r.userParamB);
}

// Compares only the four numbers and never the names, which the callers have already matched.
bool sameSettings(const ProStru &a, const ProStru &b) {
    return a.minExeCount == b.minExeCount && a.permitExeCount == b.permitExeCount && a.userParamA == b.userParamA &&
           a.userParamB == b.userParamB;
}

// The records of `theirs` that `ours` lacks by whole name, matched n-th of a
// name with n-th, as the library matches them in a reload.
std::vector<const ProStru *> lacking(const std::vector<ProStru> &ours, const std::vector<ProStru> &theirs) {
    // taken marks each record of ours once paired, so repeated names pair in order: ours [x, x]
    // against theirs [x, x, x] leaves the third x of theirs missing.
    std::vector<bool> taken(ours.size(), false);
    std::vector<const ProStru *> missing;
    for (const ProStru &record : theirs) {
        const std::string name = fieldText(record.proName, sizeof record.proName);
        bool found = false;
        // Stops at the first untaken record whose name matches under sameFolded, so one record of
        // ours answers for at most one of theirs.
        for (size_t i = 0; i < ours.size() && !found; ++i)
            if (!taken[i] && sorvik::sameFolded(fieldText(ours[i].proName, sizeof ours[i].proName), name))
                taken[i] = found = true;
        // The pointer points into `theirs`, so the result is usable only while that vector lives.
        if (!found) missing.push_back(&record);
    }
    return missing;
}

// The records of `theirs` that `ours` holds by whole name with other settings,
// each with ours.
std::vector<std::pair<const ProStru *, const ProStru *>> differing(const std::vector<ProStru> &ours,
                                                                   const std::vector<ProStru> &theirs) {
    std::vector<bool> taken(ours.size(), false);
    std::vector<std::pair<const ProStru *, const ProStru *>> changed;
    for (const ProStru &record : theirs) {
        const std::string name = fieldText(record.proName, sizeof record.proName);
        // Pairs records exactly as lacking does; a record of theirs with no partner is skipped
        // here, since lacking reports it.
        for (size_t i = 0; i < ours.size(); ++i) {
            if (taken[i] || !sorvik::sameFolded(fieldText(ours[i].proName, sizeof ours[i].proName), name)) continue;
            taken[i] = true;
            // The pair is taken even when the settings agree, so a later record of the same name
            // pairs with the next of ours, not this one.
            if (!sameSettings(ours[i], record)) changed.push_back({&record, &ours[i]});
            break;
        }
    }
    return changed;
}

std::vector<ProStru> fieldsOf(const std::vector<Record> &records) {
    std::vector<ProStru> fields;
    for (const Record &r : records) fields.push_back(r.fields);
    return fields;
}

std::string names(const std::vector<const ProStru *> &records) {
    std::string text;
    // Puts ", " before every name but the first, so one record gives just its name.
    for (const ProStru *r : records) text += (text.empty() ? "" : ", ") + fieldText(r->proName, sizeof r->proName);
    return text;
}

// What a reload changed, from the table before and after it.
std::string summary(const std::vector<Record> &before, const std::vector<Record> &after) {
    const std::vector<ProStru> was = fieldsOf(before), now = fieldsOf(after);
    // Added means in `now` but not in `was`, removed the reverse; each side is matched the same
    // n-th-to-n-th way.
    const auto added = lacking(was, now), removed = lacking(now, was);
    const auto changed = differing(was, now);
    std::string text;
    if (!added.empty()) text += "; added " + names(added);
    if (!removed.empty()) text += "; removed " + names(removed);
    if (!changed.empty()) {
        std::vector<const ProStru *> which;
        for (const auto &pair : changed) which.push_back(pair.first);
        // A changed record is named as it stands after the reload, the first of each pair.
        text += "; changed " + names(which);
    }
    // Every part begins with "; " because reloadFile prints it right after the record count, as in
    // "3 records; added a; removed b".
    return text.empty() ? "; nothing changed" : text;
}

// The file's records as the library reads them, and where reading stopped.
struct FileRecords {
    bool read = false;
    std::vector<ProStru> records;
    std::string stop;
};

FileRecords fileRecords() {
    FileRecords file;
    std::FILE *in = std::fopen(kConfigPath, "rb");
    // A file that cannot be opened leaves `read` false, and whatIsLost then lists nothing.
    if (!in) return file;
    std::string text;
    char chunk[65536];
    size_t got;
    // The loop stops once the text passes kMaxConfigRead, so it can run past the limit by up to
    // one chunk; that excess only tells that the file goes on.
    while (text.size() <= sorvik::kMaxConfigRead && (got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        text.append(chunk, got);
    std::fclose(in);
    auto table = std::make_unique<sorvik::ProTable>();
    const bool cut = text.size() > sorvik::kMaxConfigRead;
    // When cut, only the first kMaxConfigRead bytes are parsed and the flag is passed along, so
    // stop can name the file as too large.
    file.stop = stopText(sorvik::parseConfig(text.data(), cut ? sorvik::kMaxConfigRead : text.size(), table.get(), cut));
    // Only the first proCount records are copied, those the parse filled.
    file.records.assign(table->records, table->records + table->proCount);
    file.read = true;
    return file;
}

// What writing the table over the file would lose, one line each.
std::string whatIsLost(const std::vector<Record> &table) {
    const FileRecords file = fileRecords();
    if (!file.read) return "";
    const std::vector<ProStru> ours = fieldsOf(table);
    std::string text;
    // The lines come in this order: the file's records the table lacks, then records whose
    // settings differ, then the table's records the file lacks, then where reading stopped.
    for (const ProStru *r : lacking(ours, file.records))
        text += "  the file has " + fieldText(r->proName, sizeof r->proName) + " " + settings(*r) +
                ", which the table lacks\n";
    for (const auto &[theirs, mine] : differing(ours, file.records))
        text += "  the file has " + fieldText(theirs->proName, sizeof theirs->proName) + " " + settings(*theirs) +
                ", the table " + settings(*mine) + "\n";
    for (const ProStru *r : lacking(file.records, ours))
        text += "  the table has " + fieldText(r->proName, sizeof r->proName) + " " + settings(*r) +
                ", which the file lacks\n";
    if (!file.stop.empty()) text += "  the file reads only up to " + file.stop + "\n";
    return text;
}

// Asks on the terminal; false unless the answer is yes.
bool confirmed() {
    std::fprintf(stderr, "Write the table over %s? [y/N] ", kConfigPath);
    std::fflush(stderr);
    char answer[16] = {};
    // End of input or a read error declines, and only the first character counts, so "yes"
    // confirms and an empty line declines.
    if (!std::fgets(answer, sizeof answer, stdin)) return false;
    return answer[0] == 'y' || answer[0] == 'Y';
}

}  // namespace

int reloadFile() {
    // The table is read before the reload so that summary can compare it with the table after it.
    const std::vector<Record> before = readRecords();
    // errno is cleared so that the value read after the call is only what the library set during
    // it.
    errno = 0;
    const int32_t result = ReloadProcessTable();
    const int error = errno;
    // The journal's report is read only on refusal; a done reload needs none.
    const auto report = result == SORVIK_DONE ? std::nullopt : lastRefusedReload();
    switch (result) {
        case SORVIK_DONE: {
            const std::vector<Record> after = readRecords();
            std::printf("reloaded %s: %zu records%s\n", kConfigPath, after.size(), summary(before, after).c_str());
            break;
        }
        case SORVIK_COPIES_RUN: {
            std::string held = "records the file no longer holds";
            if (report && report->held > 0) {
                held.clear();
                // At most kNames names are listed; when held exceeds kNames by 2, the list ends
                // "and 2 more".
                for (int32_t i = 0; i < report->held && i < sorvik::ReloadReport::kNames; ++i)
                    held += (i > 0 ? ", " : "") + fieldText(report->names[i], sizeof report->names[i]);
                if (report->held > sorvik::ReloadReport::kNames)
                    held += " and " + std::to_string(report->held - sorvik::ReloadReport::kNames) + " more";
            }
            std::fprintf(stderr,
                         "refused: copies of %s run (or the processes could not be counted), and %s no longer holds "
                         "%s; nothing changed. End them, or put them back in the file, and reload again\n",
                         held.c_str(), kConfigPath, report && report->held == 1 ? "it" : "them");
            break;
        }
        case SORVIK_NO_RECORD:
            // ENOENT tells a missing file apart from one that exists but could not be read.
            if (error == ENOENT)
                std::fprintf(stderr,
                             "refused: there is no %s; nothing changed (a reload never takes a missing file for an "
                             "empty table: to empty it, write an empty file)\n",
                             kConfigPath);
            else
                std::fprintf(stderr, "refused: %s could not be read: %s; nothing changed\n", kConfigPath,
                             std::strerror(error));
            break;
        case SORVIK_NOT_SAVED: {
            const std::string where = report ? stopText(report->stop) : "";
            std::fprintf(stderr, "refused: %s can be read only up to %s; nothing changed. Mend it and reload again\n",
                         kConfigPath, where.empty() ? std::strerror(error) : where.c_str());
            break;
        }
        default:
            std::fprintf(stderr, "the library answered %d, which this sorvikctl does not know\n", result);
            // An unknown answer is not passed on as the exit status, where it could be taken for
            // one of the known ones.
            return 70;  // EX_SOFTWARE
    }
    // The library's result is the exit status itself, 0 to 3 as commands.h lists them.
    return result;
}

int saveTable(bool yes) {
    // The check and its prompt are skipped when --yes was given or the file matches what the table
    // last read or wrote.
    if (!yes && changedSinceTable()) {
        const std::vector<Record> table = readRecords();
        std::fprintf(stderr,
                     "%s was changed since the table last read or wrote it; writing the table over it loses that "
                     "change:\n%s",
                     kConfigPath, whatIsLost(table).c_str());
        // With no terminal on stdin, it refuses rather than waiting for an answer nobody can give.
        if (!isatty(fileno(stdin))) {
            std::fprintf(stderr,
                         "nothing written: give --yes to write over it, or take it into the table with "
                         "`sorvikctl reload`\n");
            return kNo;
        }
        if (!confirmed()) {
            std::fprintf(stderr, "nothing written\n");
            return kNo;
        }
    }
    errno = 0;
    const int32_t result = SaveProcessTable();
    const int error = errno;
    if (result == SORVIK_DONE) {
        std::printf("saved the table to %s: %d records\n", kConfigPath, GetControllableProcessNum());
        return 0;
    }
    if (result != SORVIK_NOT_SAVED) {
        std::fprintf(stderr, "the library answered %d, which this sorvikctl does not know\n", result);
        return 70;
    }
    // The reasons are tried in order, each only when those before it are empty: a record the file
    // cannot hold (only when errno is EINVAL), then a file unreadable at load, then a load that
    // stopped early, and last the write error.
    const std::string record = error == EINVAL ? unsavableRecord() : "";
    const std::string unreadable = record.empty() ? unreadableReason() : "";
    const std::string unread = record.empty() && unreadable.empty() ? unreadRest() : "";
    if (!record.empty())
        std::fprintf(stderr, "not saved: %s, which the file cannot hold\n", record.c_str());
    else if (!unreadable.empty())
        std::fprintf(stderr,
                     "not saved: the table was loaded while %s could not be read (%s), so it lacks the file's "
                     "records; take the file in with `sorvikctl reload` once it can be read\n",
                     kConfigPath, unreadable.c_str());
    else if (!unread.empty())
        std::fprintf(stderr,
                     "not saved: the table was loaded without the end of %s, which was read only up to %s; mend the "
                     "file and take it in with `sorvikctl reload`\n",
                     kConfigPath, unread.c_str());
    else
        std::fprintf(stderr, "not saved: %s could not be written: %s\n", kConfigPath, std::strerror(error));
    // The answer here is always SORVIK_NOT_SAVED, the library's 3.
    return result;
}

}  // namespace sorvikctl
