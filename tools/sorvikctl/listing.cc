/*
 * Turns table records and task lists into aligned text columns or JSON, and works out how long ago
 * each record last reported. reportAges returns one age per record in the same order, and
 * tableText and tableJson read those ages by index beside the records. Text output replaces
 * control bytes with '?' to keep its columns intact. JSON output instead escapes them through
 * jsonString after validUtf8.
 */
#include "listing.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "platform/platform.h"
#include "site.h"
#include "table/attachment.h"

#include "utf8_text.h"

namespace sorvikctl {
namespace {

// Control characters would break the columns; programs may leave any bytes
// in their message.
std::string printable(std::string_view text) {
    // Bytes below 0x20 and the byte 0x7f become '?'. Bytes from 0x80 up are kept, so UTF-8 text
    // passes through.
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

struct Column {
    std::string title;
    bool rightAligned;
};

// Columns padded to their widest cell; the last one is not padded.
std::string alignedTable(const std::vector<Column> &columns, const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> widths;
    // Widths start from the titles and grow to each row's widest cell. A row must not have more
    // cells than there are columns.
    for (const Column &column : columns) widths.push_back(column.title.size());
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            const std::string padding(widths[i] - cells[i].size(), ' ');
            const bool last = i + 1 == cells.size();
            // Right-aligned cells are padded on the left even in the last column. With a
            // right-aligned "#" column and a "name" column, the row {"12", "ab"} gives widths 2
            // and 4, the header " #  name" and the row "12  ab".
            out += columns[i].rightAligned ? padding + cells[i] : cells[i] + (last ? "" : padding);
            if (!last) out += "  ";
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::vector<std::string> titles;
    for (const Column &column : columns) titles.push_back(column.title);
    std::string out = line(titles);
    for (const auto &row : rows) out += line(row);
    return out;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

long long widenedStamp(int32_t stamp, long long now) {
    // Treats the 32-bit stamp as its wrapped difference from now, so it maps to the 64-bit time
    // nearest now. With now 4294967396, whose low 32 bits are 100, a stamp of 90 gives a
    // difference of -10 and so the time 4294967386.
    const uint32_t low = static_cast<uint32_t>(stamp) - static_cast<uint32_t>(now);
    return now + static_cast<int32_t>(low);
}

std::vector<ReportAge> reportAges(const std::vector<Record> &records) {
    const long long now = static_cast<long long>(std::time(nullptr));
    const long long steadyNow = sorvik::platform::steadyTime();
    sorvik::StampClock stamps[sorvik::kMaxRecords] = {};
    // When the journal cannot be read, noted is false and every age falls back to the wall clock.
    const bool noted = sorvik::platform::readJournal(kRunDir, kRegionName, stamps, sizeof stamps,
                                                     offsetof(sorvik::Journal, stamps));
    std::vector<ReportAge> ages;
    for (const Record &r : records) {
        const int32_t stamp = r.fields.activeTime;
        ReportAge age;
        if (stamp == 0 || stamp == -1) {
            // For these two cases only the kind is set.
            age.kind = stamp == 0 ? ReportAge::never : ReportAge::reset;
        } else {
            age.kind = ReportAge::reported;
            age.stamp = widenedStamp(stamp, now);
            // The steady clock is used only when the journal slot for this index still holds the
            // record's current stamp along with a steady time. Otherwise the wall-clock difference
            // is used, which goes negative when the stamp is ahead of now.
            const bool steady = noted && r.index >= 0 && r.index < sorvik::kMaxRecords &&
                                stamps[r.index].stamp == stamp && stamps[r.index].steady > 0;
            age.seconds = steady ? steadyNow - stamps[r.index].steady : now - age.stamp;
        }
        ages.push_back(age);
    }
    return ages;
}

std::string activeAge(const ReportAge &age) {
    if (age.kind == ReportAge::never) return "never";
    if (age.kind == ReportAge::reset) return "reset";
    const long long seconds = age.seconds;
    // Units are truncated: 3599 seconds is "59m ago" and 86400 is "1d ago".
    if (seconds < 0) return std::to_string(-seconds) + "s ahead";
    if (seconds < 60) return std::to_string(seconds) + "s ago";
    if (seconds < 3600) return std::to_string(seconds / 60) + "m ago";
    if (seconds < 86400) return std::to_string(seconds / 3600) + "h ago";
    return std::to_string(seconds / 86400) + "d ago";
}

std::string tableText(const std::vector<Record> &records, const std::vector<ReportAge> &ages) {
    // An empty table prints one line and no header.
    if (records.empty()) return "the table holds no records\n";
    const std::vector<Column> columns{{"#", true},      {"name", false},   {"min", true}, {"permit", true},
                                      {"running", true}, {"active", false}, {"A", true},   {"B", true},
                                      {"message", false}};
    std::vector<std::vector<std::string>> rows;
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const ProStru &f = r.fields;
        rows.push_back({std::to_string(r.index), printable(r.name), std::to_string(f.minExeCount),
                        std::to_string(f.permitExeCount), std::to_string(f.exeCount), activeAge(ages[i]),
                        std::to_string(f.userParamA), std::to_string(f.userParamB),
                        printable(fieldText(f.message, sizeof f.message))});
    }
    return alignedTable(columns, rows);
}

std::string tableJson(const std::vector<Record> &records, const std::vector<ReportAge> &ages) {
    std::string out = "{\"records\": [";
    for (size_t i = 0; i < records.size(); ++i) {
        const Record &r = records[i];
        const ProStru &f = r.fields;
        // activeAge is a number only for reported ages, and null for never and reset.
        const std::string age = ages[i].kind == ReportAge::reported ? std::to_string(ages[i].seconds) : "null";
        if (r.index > 0) out += ",";
        out += "\n  {\"index\": " + std::to_string(r.index) + ", \"name\": " + jsonString(r.name) +
               ", \"baseName\": " + jsonString(r.baseName) + ", \"min\": " + std::to_string(f.minExeCount) +
               ", \"permit\": " + std::to_string(f.permitExeCount) + ", \"running\": " + std::to_string(f.exeCount) +
               ", \"activeTime\": " + std::to_string(f.activeTime) +
               ", \"active\": " + jsonString(activeAge(ages[i])) + ", \"activeAge\": " + age +
               ", \"message\": " + jsonString(fieldText(f.message, sizeof f.message)) +
               ", \"userParamA\": " + std::to_string(f.userParamA) +
               ", \"userParamB\": " + std::to_string(f.userParamB) + "}";
    }
    return out + (records.empty() ? "]}\n" : "\n]}\n");
}

std::vector<_TASK_LIST> readTasks(bool controlledOnly) {
    std::vector<_TASK_LIST> tasks(SORVIK_MAX_TASKS);
    const int32_t count = controlledOnly ? GetControllableTaskList(tasks.data()) : GetTaskList(tasks.data());
    // A negative count gives an empty list, and no entry above SORVIK_MAX_TASKS is kept.
    tasks.resize(static_cast<size_t>(std::clamp<int32_t>(count, 0, SORVIK_MAX_TASKS)));
    return tasks;
}

std::string tasksText(const std::vector<_TASK_LIST> &tasks, const std::string &none) {
    // With no tasks, only the caller's none text is printed, with no header.
    if (tasks.empty()) return none + "\n";
    const std::vector<Column> columns{{"pid", true}, {"window", false}, {"name", false}, {"title", false}};
    std::vector<std::vector<std::string>> rows;
    for (const _TASK_LIST &t : tasks)
        rows.push_back({std::to_string(t.processId), hex(t.window),
                        printable(fieldText(t.taskName, sizeof t.taskName)),
                        printable(fieldText(t.windowTitle, sizeof t.windowTitle))});
    return alignedTable(columns, rows);
}

std::string tasksJson(const std::vector<_TASK_LIST> &tasks) {
    std::string out = "{\"tasks\": [";
    for (size_t i = 0; i < tasks.size(); ++i) {
        const _TASK_LIST &t = tasks[i];
        // The window goes out in decimal here, but as hex in the text listing.
        out += std::string(i > 0 ? "," : "") + "\n  {\"pid\": " + std::to_string(t.processId) +
               ", \"window\": " + std::to_string(t.window) +
               ", \"name\": " + jsonString(fieldText(t.taskName, sizeof t.taskName)) +
               ", \"title\": " + jsonString(fieldText(t.windowTitle, sizeof t.windowTitle)) + "}";
    }
    return out + (tasks.empty() ? "]}\n" : "\n]}\n");
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : validUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace sorvikctl
