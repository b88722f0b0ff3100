// The table and the task lists as text for people and as JSON for scripts.
#ifndef SORVIKCTL_LISTING_H
#define SORVIKCTL_LISTING_H

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace sorvikctl {

// A record's liveness stamp as a moment: the 32-bit field holds the low 32
// bits of the seconds since 1970, negative as int32_t from 2038 on, so it is
// read as the moment nearest to `now` that has them (68 years either way).
long long widenedStamp(int32_t stamp, long long now);

// How long ago a record's last liveness report was made. Where the library
// noted the moment of the stamp on the machine's steady clock (a stamp made
// through processActive), by that clock, which no step of the wall clock
// moves, so the age is right whatever the clocks of the stamping process and
// of this one said; otherwise (a stamp a program wrote into its record
// itself, or where the note cannot be read) by this process's wall clock
// against the stamp, which then may lie ahead of it.
struct ReportAge {
    enum Kind { never, reset, reported } kind = never;
    long long seconds = 0;  // for a report: its age, negative for a stamp ahead of this clock
    long long stamp = 0;    // for a report: widenedStamp
};
// One for each record, read now.
std::vector<ReportAge> reportAges(const std::vector<Record> &records);

// The last liveness report as people read it: "never" (0), "reset" (-1),
// "12s ago", "5m ago", "3h ago", "2d ago", "40s ahead".
std::string activeAge(const ReportAge &age);

std::string tableText(const std::vector<Record> &records, const std::vector<ReportAge> &ages);
std::string tableJson(const std::vector<Record> &records, const std::vector<ReportAge> &ages);

std::vector<_TASK_LIST> readTasks(bool controlledOnly);
// `none` is what to say when the list is empty.
std::string tasksText(const std::vector<_TASK_LIST> &tasks, const std::string &none);
std::string tasksJson(const std::vector<_TASK_LIST> &tasks);

// `text` as a JSON string: the bytes as validUtf8 gives them, with quotes,
// backslashes and control characters escaped as JSON asks.
std::string jsonString(std::string_view text);

}  // namespace sorvikctl

#endif
