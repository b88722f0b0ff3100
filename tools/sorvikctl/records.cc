/*
 * Copies the library's shared table into plain Record values and answers name questions about it.
 * These are lookups by base or whole name, whether a given name can be reached by the library's
 * by-name calls, why a name cannot be stored, and what task name a command runs under. Each lookup
 * rereads the whole table through readRecords, so an answer reflects the table at the moment of
 * the call.
 */
#include "records.h"

#include <cerrno>

#include "table/names.h"

namespace sorvikctl {

std::string fieldText(const char *field, size_t width) { return std::string(sorvik::fieldView(field, width)); }

std::vector<Record> readRecords() {
    std::vector<Record> records;
    // A table kept from this process past the bound reads as empty, errno
    // ETIMEDOUT: every later read would wait as long again.
    errno = 0;
    const int32_t count = GetControllableProcessNum();
    if (errno == ETIMEDOUT) return records;
    for (int32_t i = 0; i < count; ++i) {
        const ProStru *live = GetProcessStruAt(i);
        const char *base = GetProcessNameAt(i);
        // Another process may delete records while we read.
        if (!live || !base) break;
        Record record{i, fieldText(live->proName, sizeof live->proName), "", *live};
        // The base name is read with the name field's width, the same bound the whole name is read
        // with.
        record.baseName = fieldText(base, sizeof live->proName);
        records.push_back(std::move(record));
    }
    return records;
}

std::optional<Record> findRecord(std::string_view name, bool wholeName) {
    // Table order decides among duplicates: the record with the lowest index whose name compares
    // equal is returned.
    for (Record &record : readRecords())
        if (sorvik::sameFolded(wholeName ? record.name : record.baseName, name)) return std::move(record);
    return std::nullopt;
}

Address address(const std::string &given) {
    // A name without a backslash passes through unchanged, even when no record has it.
    if (given.find('\\') == std::string::npos) return {given, ""};
    const auto record = findRecord(given, true);
    // No record of that whole name: the library says so under the name given.
    if (!record) return {given, ""};
    const auto first = findRecord(record->baseName);
    // For example, if record 0 is job and record 3 is tools\job, naming tools\job finds record 3,
    // but its base name job would reach record 0 first, so a refusal comes back with an empty
    // call.
    if (first && first->index != record->index)
        return {"", "record " + std::to_string(record->index) + ", " + record->name + ", cannot be reached by name: its " +
                        "base name \"" + record->baseName + "\" is that of record " + std::to_string(first->index) +
                        ", " + first->name + ", which the library's calls reach first"};
    return {record->baseName, ""};
}

std::string unstorableReason(std::string_view name) {
    switch (sorvik::storeFault(name)) {
        case sorvik::NameFault::none:
            return "";
        case sorvik::NameFault::empty:
            return "it is empty";
        case sorvik::NameFault::tooLong:
            return "it is " + std::to_string(name.size()) + " characters long, over " +
                   std::to_string(sorvik::kMaxNameLength);
        case sorvik::NameFault::holdsNul:
            return "it holds a NUL byte";
        case sorvik::NameFault::holdsSeparator:
            return "it holds white space";
        case sorvik::NameFault::endsInBackslash:
            return "it ends in a backslash, so its base name would be empty";
    }
    return "";
}

// Windows takes either slash between directories.
#ifdef _WIN32
constexpr const char *kDirectorySeparators = "/\\";
#else
constexpr const char *kDirectorySeparators = "/";
#endif

std::string taskNameOf(const std::string &command) {
    const size_t slash = command.find_last_of(kDirectorySeparators);
    std::string file = slash == std::string::npos ? command : command.substr(slash + 1);
    // Only the last extension goes: report_job.sh gives report_job and archive.tar.gz gives
    // archive.tar, while .profile keeps its dot because the dot sits at 0.
    const size_t dot = file.rfind('.');
    if (dot != std::string::npos && dot > 0) file.resize(dot);
    return file;
}

bool countsAs(const std::string &taskName, const Record &record) {
    return sorvik::copyNamesOf(record.name).holds(taskName);
}

}  // namespace sorvikctl
