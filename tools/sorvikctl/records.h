// Reading the shared table through the library's exported functions.
#ifndef SORVIKCTL_RECORDS_H
#define SORVIKCTL_RECORDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvik.h"

namespace sorvikctl {

// A copy of one record, taken so that printing never reads the live one.
struct Record {
    int32_t index;
    std::string name;      // the whole name, directory included
    std::string baseName;  // the part after the last backslash
    ProStru fields;
};

std::vector<Record> readRecords();

// The first record whose base name (or, with `wholeName`, whole name) is
// `name`, as the library compares names.
std::optional<Record> findRecord(std::string_view name, bool wholeName = false);

// The name under which the library's calls that find a record by its base
// name reach the record a user named. A name without a backslash is a base
// name already. One with a backslash is taken for a record's whole name, as
// `list` shows it (names of backslashes only, whose base name is empty,
// included): the calls are given that record's base name, unless they would
// reach another record under it first, and then `refusal` says which.
struct Address {
    std::string call;
    std::string refusal;  // "" when the record can be reached
};
Address address(const std::string &given);

// A fixed-size character field as a string, stopping at its terminator.
std::string fieldText(const char *field, size_t width);

// Why the library cannot store `name` as a record's name, or "" when it can.
std::string unstorableReason(std::string_view name);

// What the census will call the process of `command`: its file name,
// without directory and last extension, under which its copies count.
std::string taskNameOf(const std::string &command);

// Whether a process of that task name counts as a copy of `record`, as the
// library counts copies.
bool countsAs(const std::string &taskName, const Record &record);

}  // namespace sorvikctl

#endif
