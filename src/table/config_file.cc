#include "table/config_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "table/accessors.h"
#include "table/names.h"

namespace sorvik {

// UTF-8's byte-order mark, which some editors put before the text.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks the text as formatted input does: white space between values is
// skipped, a name is a run of other characters, and a number ends at the
// first character that cannot continue it, which then begins the next value.
struct Scanner {
    const char *at;
    const char *end;
    int32_t line = 1;  // of `at`

    void skipSpace() {
        for (; at < end && isSeparator(*at); ++at)
            if (*at == '\n') ++line;
    }

    // The next run of non-space characters; false at the end of the text.
    bool word(const char **start, size_t *length) {
        skipSpace();
        if (at == end) return false;
        *start = at;
        while (at < end && !isSeparator(*at)) ++at;
        *length = static_cast<size_t>(at - *start);
        return true;
    }

    // An optional sign and decimal digits. A sign without digits is used up
    // and the conversion fails, as it does in formatted input. Values beyond
    // 32 bits stop at the nearest bound.
    bool number(int32_t *value) {
        skipSpace();
        if (at == end) return false;
        bool negative = false;
        if (*at == '+' || *at == '-') {
            negative = *at == '-';
            ++at;
        }
        if (at == end || !isDigit(*at)) return false;
        int64_t magnitude = 0;
        for (; at < end && isDigit(*at); ++at)
            if (magnitude <= INT32_MAX) magnitude = magnitude * 10 + (*at - '0');
        if (negative) magnitude = -magnitude;
        if (magnitude > INT32_MAX) magnitude = INT32_MAX;
        if (magnitude < INT32_MIN) magnitude = INT32_MIN;
        *value = static_cast<int32_t>(magnitude);
        return true;
    }
};

}  // namespace

namespace {

// Ends a reading at the word that begins at `at`.
ConfigReport stopAt(ConfigStop stop, int32_t line, const Scanner &scan, const char *at, int32_t value = 0) {
    ConfigReport report{};
    report.stop = stop;
    report.line = line;
    report.value = value;
    size_t length = 0;
    while (at + length < scan.end && length < sizeof report.found - 1 && !isSeparator(at[length])) ++length;
    std::memcpy(report.found, at, length);
    report.found[length] = '\0';
    return report;
}

}  // namespace

ConfigReport parseConfig(const char *text, size_t size, ProTable *table, bool cut) {
    Scanner scan{text, text + size};
    // A byte-order mark, which some editors put before UTF-8 text, would
    // otherwise begin the first name, which then matches no program.
    if (size >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0) scan.at += 3;
    ConfigReport report{};
    int32_t count = 0;
    for (;;) {
        scan.skipSpace();
        const int32_t line = scan.line;
        const char *name = scan.at;
        if (scan.at == scan.end) {
            if (cut) report = stopAt(ConfigStop::fileTooLarge, line, scan, scan.at);
            break;
        }
        if (count == kMaxRecords) {
            report = stopAt(ConfigStop::pastLastSlot, line, scan, name);
            break;
        }
        size_t length = 0;
        scan.word(&name, &length);
        // The saver's own rule, so that whatever it wrote reads back: a NUL
        // byte, for one, would end the stored name early, leaving a record
        // that saves as something else (an empty name shifts every value).
        const NameFault fault = readBackFault({name, length});
        if (fault != NameFault::none) {
            report = stopAt(fault == NameFault::tooLong ? ConfigStop::nameTooLong : ConfigStop::nameHoldsNul, line,
                            scan, name);
            break;
        }
        int32_t values[4] = {0, 0, 0, 0};
        int32_t converted = 0;
        for (; converted < 3; ++converted) {
            scan.skipSpace();
            const char *value = scan.at;
            if (scan.number(&values[converted])) continue;
            const char *word = value;
            while (word < scan.end && !isSeparator(*word)) ++word;
            // At a cut, what stands there may go on to become a number.
            if (word == scan.end)
                report = stopAt(cut ? ConfigStop::fileTooLarge : ConfigStop::endsInEntry, line, scan, name);
            else
                report = stopAt(ConfigStop::notANumber, line, scan, value, converted + 2);
            break;
        }
        if (converted < 3) break;
        // The fifth value is optional: whatever stands there instead begins
        // the next entry.
        if (!scan.number(&values[3])) values[3] = 0;
        // Text cut short may hold the rest of this entry beyond the cut.
        if (cut && scan.at == scan.end) {
            report = stopAt(ConfigStop::fileTooLarge, line, scan, name);
            break;
        }
        ProStru &record = table->records[count];
        std::memcpy(record.proName, name, length);
        record.proName[length] = '\0';
        record.minExeCount = values[0];
        record.permitExeCount = values[1];
        record.userParamA = values[2];
        record.userParamB = values[3];
        ++count;
    }
    table->proCount = count;
    return report;
}

std::string formatConfig(const ProTable &table) {
    // The count as a bound: clients can write any proCount into the table.
    const int32_t records = recordsInUse(&table);
    std::string text;
    text.reserve(static_cast<size_t>(records) * 48);
    // The reader takes a byte-order mark at the start of the file for no
    // part of the text, so a first name that begins with one is written
    // behind a mark of its own, to read back whole.
    if (records > 0 && std::memcmp(table.records[0].proName, kByteOrderMark, 3) == 0) text.append(kByteOrderMark, 3);
    char line[sizeof(ProStru::proName) + 64];
    for (int32_t i = 0; i < records; ++i) {
        const ProStru &r = table.records[i];
        const int length = std::snprintf(line, sizeof line, "%.*s    %d\t%d   %d   %d\r\n",
                                         static_cast<int>(strnlen(r.proName, sizeof r.proName)), r.proName,
                                         r.minExeCount, r.permitExeCount, r.userParamA, r.userParamB);
        text.append(line, static_cast<size_t>(length));
    }
    return text;
}

int loadErrorOf(ConfigStop stop) {
    switch (stop) {
        case ConfigStop::none:
            return 0;
        case ConfigStop::pastLastSlot:
        case ConfigStop::fileTooLarge:
            return EFBIG;
        default:
            return EBADMSG;
    }
}

int loadConfig(const platform::Platform &platform, const char *path, ProTable *table, ConfigReport *report) {
    ConfigReport unused;
    if (!report) report = &unused;
    *report = ConfigReport{};
    // No C++ allocation: the loader may run with no memory to spare.
    platform::FileText text;
    int error = 0;
    // One byte more than is read tells whether the file goes on.
    switch (platform.readFile(path, kMaxConfigRead + 1, &text, &error)) {
        case platform::ReadResult::read: {
            const bool cut = text.size > kMaxConfigRead;
            *report = parseConfig(text.data, cut ? kMaxConfigRead : text.size, table, cut);
            std::free(text.data);
            return loadErrorOf(report->stop);
        }
        case platform::ReadResult::absent:
            return 0;
        case platform::ReadResult::failed:
            break;
    }
    return error != 0 ? error : EINVAL;
}

bool saveTable(const platform::Platform &platform, const char *path, const ProTable &table, int *error) {
    const int32_t records = recordsInUse(&table);
    for (int32_t i = 0; i < records; ++i) {
        const ProStru &record = table.records[i];
        if (readBackFault(fieldView(record.proName, sizeof record.proName)) != NameFault::none) {
            if (error) *error = EINVAL;
            return false;
        }
    }
    const std::string text = formatConfig(table);
    return platform.replaceFile(path, text.data(), text.size(), error);
}

}  // namespace sorvik
