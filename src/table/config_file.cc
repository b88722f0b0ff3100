#include "table/config_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "table/accessors.h"
#include "table/file_stamp.h"
#include "table/names.h"

namespace sorvik {

// UTF-8's byte-order mark, which some editors put before the text.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One run of characters between white space, and the line it begins on.
struct Word {
    const char *start = nullptr;
    size_t length = 0;
    int32_t line = 0;
    const char *end() const { return start + length; }
};

// What a word is as a value: a whole number, digits beyond 32 bits, a word
// that begins as a number does (a digit or a sign) and is none, or any other.
enum class Form { number, outOfRange, notANumber, other };

Form formOf(const Word &word, int32_t *value) {
    const char *at = word.start;
    const char *const end = word.end();
    const bool negative = *at == '-';
    if (*at == '+' || *at == '-') ++at;
    if (at == end) return word.length > 0 && at != word.start ? Form::notANumber : Form::other;
    if (!isDigit(*at)) return at != word.start ? Form::notANumber : Form::other;
    int64_t magnitude = 0;
    for (; at < end && isDigit(*at); ++at)
        if (magnitude <= INT64_C(1) << 32) magnitude = magnitude * 10 + (*at - '0');
    if (at != end) return Form::notANumber;
    if (negative) magnitude = -magnitude;
    if (magnitude > INT32_MAX || magnitude < INT32_MIN) return Form::outOfRange;
    *value = static_cast<int32_t>(magnitude);
    return Form::number;
}

// Walks the text a word at a time; a word is a run of other characters
// between white space, and a value is always a whole word: digits followed
// by anything else are no number.
struct Scanner {
    const char *at;
    const char *end;
    int32_t line = 1;  // of `at`

    void skipSpace() {
        for (; at < end && isSeparator(*at); ++at)
            if (*at == '\n') ++line;
    }

    // The next word, without taking it; false at the end of the text.
    bool peek(Word *word) {
        skipSpace();
        if (at == end) return false;
        word->start = at;
        word->line = line;
        const char *past = at;
        while (past < end && !isSeparator(*past)) ++past;
        word->length = static_cast<size_t>(past - at);
        return true;
    }

    void take(const Word &word) { at = word.end(); }
};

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

// Why a word where value `place` (2 to 5) of the entry that begins on
// `line` belongs is not that value: the entry, and so its first line, is
// what is not read.
ConfigReport notAValue(Form form, const Word &word, int32_t line, const Scanner &scan, int32_t place) {
    return stopAt(form == Form::outOfRange ? ConfigStop::numberOutOfRange : ConfigStop::notANumber, line, scan,
                  word.start, place);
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
        Word name;
        if (!scan.peek(&name)) {
            if (cut) report = stopAt(ConfigStop::fileTooLarge, scan.line, scan, scan.at);
            break;
        }
        if (count == kMaxRecords) {
            report = stopAt(ConfigStop::pastLastRecord, name.line, scan, name.start);
            break;
        }
        scan.take(name);
        // The saver's own rule, so that whatever it wrote reads back: a NUL
        // byte, for one, would end the stored name early, leaving a record
        // that saves as something else (an empty name shifts every value).
        const NameFault fault = readBackFault({name.start, name.length});
        if (fault != NameFault::none) {
            report = stopAt(fault == NameFault::tooLong ? ConfigStop::nameTooLong : ConfigStop::nameHoldsNul,
                            name.line, scan, name.start);
            break;
        }
        int32_t values[4] = {0, 0, 0, 0};
        int32_t converted = 0;
        Word word;
        for (; converted < 3; ++converted) {
            // Text cut short may hold the rest of this entry beyond the cut,
            // and digits at the cut may go on.
            if (!scan.peek(&word) || (cut && word.end() == scan.end)) {
                report = stopAt(cut ? ConfigStop::fileTooLarge : ConfigStop::endsInEntry, name.line, scan,
                                name.start);
                break;
            }
            const Form form = formOf(word, &values[converted]);
            if (form != Form::number) {
                report = notAValue(form, word, name.line, scan, converted + 2);
                break;
            }
            scan.take(word);
        }
        if (converted < 3) break;
        // The fifth value is optional. An entry written on a line of its own
        // ends with that line, so whatever the next line begins with is the
        // next entry's name, digits and signs included. An entry whose values
        // run over lines, or a word on the line of its fourth value, may still
        // give it: a whole number does, and a word that only begins like one
        // stops the reading rather than being taken for either. Anything
        // else begins the next entry.
        const bool ownLine = word.line == name.line;
        if (scan.peek(&word) && (!ownLine || word.line == name.line)) {
            const Form form = formOf(word, &values[3]);
            if (form != Form::other && cut && word.end() == scan.end) {
                report = stopAt(ConfigStop::fileTooLarge, name.line, scan, name.start);
                break;
            }
            if (form == Form::number) {
                scan.take(word);
            } else if (form != Form::other) {
                report = notAValue(form, word, name.line, scan, 5);
                break;
            }
        }
        // Text cut short may hold the rest of this entry beyond the cut.
        if (cut && scan.at == scan.end) {
            report = stopAt(ConfigStop::fileTooLarge, name.line, scan, name.start);
            break;
        }
        ProStru &record = table->records[count];
        std::memcpy(record.proName, name.start, name.length);
        record.proName[name.length] = '\0';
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
        case ConfigStop::pastLastRecord:
        case ConfigStop::fileTooLarge:
            return EFBIG;
        default:
            return EBADMSG;
    }
}

int loadConfig(const platform::Platform &platform, const char *path, ProTable *table, ConfigReport *report,
               FileStamp *stamp, bool *held) {
    ConfigReport unusedReport;
    FileStamp unusedStamp;
    if (!report) report = &unusedReport;
    if (!stamp) stamp = &unusedStamp;
    *report = ConfigReport{};
    *stamp = noFile();
    if (held) *held = false;
    // No C++ allocation: the loader may run with no memory to spare.
    platform::FileText text;
    int error = 0;
    // One byte more than is read tells whether the file goes on.
    switch (platform.readFile(path, kMaxConfigRead + 1, &text, &error)) {
        case platform::ReadResult::read: {
            const bool cut = text.size > kMaxConfigRead;
            *report = parseConfig(text.data, cut ? kMaxConfigRead : text.size, table, cut);
            *stamp = stampOf(text.data, text.size);
            std::free(text.data);
            return loadErrorOf(report->stop);
        }
        case platform::ReadResult::absent:
            return 0;
        case platform::ReadResult::held:
            if (held) *held = true;
            break;
        case platform::ReadResult::failed:
            break;
    }
    return error != 0 ? error : EINVAL;
}

bool stampFile(const platform::Platform &platform, const char *path, FileStamp *stamp, int *error) {
    platform::FileText text;
    *error = 0;
    switch (platform.readFile(path, kMaxConfigRead + 1, &text, error)) {
        case platform::ReadResult::read:
            *stamp = stampOf(text.data, text.size);
            std::free(text.data);
            return true;
        case platform::ReadResult::absent:
            *stamp = noFile();
            return true;
        case platform::ReadResult::failed:
        case platform::ReadResult::held:
            break;
    }
    if (*error == 0) *error = EINVAL;
    return false;
}

bool savedText(const ProTable &table, std::string *text, int *error) {
    const int32_t records = recordsInUse(&table);
    for (int32_t i = 0; i < records; ++i) {
        const ProStru &record = table.records[i];
        if (readBackFault(fieldView(record.proName, sizeof record.proName)) != NameFault::none) {
            if (error) *error = EINVAL;
            return false;
        }
    }
    *text = formatConfig(table);
    return true;
}

bool saveTable(const platform::Platform &platform, const char *path, const ProTable &table, int *error,
               FileStamp *written) {
    std::string text;
    if (!savedText(table, &text, error) || !platform.replaceFile(path, text.data(), text.size(), error)) return false;
    if (written) *written = stampOf(text.data(), text.size());
    return true;
}

}  // namespace sorvik
