#include "table/config_file.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include "support/child_process.h"
#include "support/scratch.h"
#endif
#include "table/names.h"

namespace sorvik {
namespace {

struct Entry {
    std::string name;
    int32_t min, permit, a, b;
    bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Entry &e) {
    return out << "{" << e.name << " " << e.min << " " << e.permit << " " << e.a << " " << e.b << "}";
}

const uint8_t kHost[4] = {10, 1, 2, 3};

std::unique_ptr<ProTable> defaults() {
    auto table = std::make_unique<ProTable>();
    fillDefaults(table.get(), kHost);
    return table;
}

std::vector<Entry> parse(const std::string &text) {
    auto table = defaults();
    parseConfig(text.data(), text.size(), table.get());
    std::vector<Entry> entries;
    for (int32_t i = 0; i < table->proCount; ++i) {
        const ProStru &r = table->records[i];
        entries.push_back({r.proName, r.minExeCount, r.permitExeCount, r.userParamA, r.userParamB});
    }
    return entries;
}

TEST(ConfigReader, ReadsEntriesWhateverTheLayout) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<Entry> expected;
    } cases[] = {
        {"empty file", "", {}},
        {"white space only", " \t\r\n\v\f \r\n", {}},
        {"canonical CR LF", "viewer    1\t2   -1   0\r\nd:\\tools\\editor    0\t3   5   7\r\n",
         {{"viewer", 1, 2, -1, 0}, {"d:\\tools\\editor", 0, 3, 5, 7}}},
        {"LF only, blank lines, runs of spaces", "\n\nviewer 1 2  -1 0\n\n\n  editor\t0\t3\t5\t7\n",
         {{"viewer", 1, 2, -1, 0}, {"editor", 0, 3, 5, 7}}},
        {"two entries on one line", "a 1 2 3 4 b 5 6 7 8", {{"a", 1, 2, 3, 4}, {"b", 5, 6, 7, 8}}},
        {"one entry over several lines", "a\n1\n2\n3\n4\n", {{"a", 1, 2, 3, 4}}},
        {"four values keep userParamB 0", "solo 1 2 3\n", {{"solo", 1, 2, 3, 0}}},
        {"four values then the next name", "a 1 2 3\nb 4 5 6 7\n", {{"a", 1, 2, 3, 0}, {"b", 4, 5, 6, 7}}},
        {"a letter where permit belongs ends the load", "a 1 2 3 4\nb 1 x 3 4\nc 1 2 3 4\n", {{"a", 1, 2, 3, 4}}},
        {"fewer than four values ends the load", "a 1 2 3 4\nb 1 2\n", {{"a", 1, 2, 3, 4}}},
        {"a word that begins with digits is no number", "a 12abc 1 2 3", {}},
        {"signs", "a -1 +2 -3 -4\n", {{"a", -1, 2, -3, -4}}},
        {"a sign without digits after four values ends the load", "a 1 2 3 -b 1 2 3 4\nc 1 2 3 4\n", {}},
        {"the bounds of 32 bits", "a -2147483648 2147483647 +0 -0", {{"a", INT32_MIN, INT32_MAX, 0, 0}}},
        {"a number beyond 32 bits ends the load", "a 1 2 3 4\nb 99999999999 0 0 0\nc 1 2 3 4\n",
         {{"a", 1, 2, 3, 4}}},
        {"a name of 99 characters is kept", std::string(99, 'n') + " 1 2 3 4", {{std::string(99, 'n'), 1, 2, 3, 4}}},
        {"a name of 100 characters ends the load", "a 1 2 3 4 " + std::string(100, 'n') + " 1 2 3 4 b 1 2 3 4",
         {{"a", 1, 2, 3, 4}}},
        {"a name beginning with a NUL byte ends the load", "a 1 2 3 4 " + std::string("\0b 1 2 3 4 c 1 2 3 4", 20),
         {{"a", 1, 2, 3, 4}}},
        {"a name holding a NUL byte ends the load", "a 1 2 3 4 " + std::string("b\0c 1 2 3 4", 12),
         {{"a", 1, 2, 3, 4}}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

// An administrator's file of one entry a line is read as its lines say: a
// line of four values is a whole entry, so a line after it that begins with
// digits or a sign begins the next entry, however much its name looks like a
// number. Entries that span lines read as before wherever that is not in
// doubt, and what could be either stops the load rather than being guessed.
TEST(ConfigReader, ReadsEachLineOfItsOwnAsOneEntry) {
    struct Case {
        const char *what;
        std::string text;
        std::vector<Entry> expected;
    } cases[] = {
        {"a name of a digit and letters after four values", "alpha 0 3 -1\n7zip 0 1 -1 0\n",
         {{"alpha", 0, 3, -1, 0}, {"7zip", 0, 1, -1, 0}}},
        {"a name of digits after four values", "alpha 0 3 -1\n2048 0 1 -1 0\n",
         {{"alpha", 0, 3, -1, 0}, {"2048", 0, 1, -1, 0}}},
        {"a name that reads as a negative number after four values", "alpha 0 3 -1\n-5 0 1 -1 0\n",
         {{"alpha", 0, 3, -1, 0}, {"-5", 0, 1, -1, 0}}},
        {"the same with CR LF and a name with a sign", "alpha 0 3 -1\r\n+1 0 1 -1 0\r\n9 1 1 1\r\n",
         {{"alpha", 0, 3, -1, 0}, {"+1", 0, 1, -1, 0}, {"9", 1, 1, 1, 0}}},
        {"blank lines between", "alpha 0 3 -1\n\n\n7zip 0 1 -1\n",
         {{"alpha", 0, 3, -1, 0}, {"7zip", 0, 1, -1, 0}}},
        {"a four-value line then a lone number is an entry cut short", "alpha 0 3 -1\n4\n",
         {{"alpha", 0, 3, -1, 0}}},
        // An entry whose values run over lines may take its fifth from the next.
        {"values over several lines", "a\n1\n2\n3\n4\n7zip 0 1 -1 0\n",
         {{"a", 1, 2, 3, 4}, {"7zip", 0, 1, -1, 0}}},
        {"the name on a line of its own", "a\n1 2 3\n-4\nb 1 2 3\n", {{"a", 1, 2, 3, -4}, {"b", 1, 2, 3, 0}}},
        // Where the fifth value may stand, a word that begins like a number
        // and is none could be a mistyped value or a name: neither is guessed.
        {"digits then letters where B may stand on the line", "a 1 2 3 7view 4 5 6 8\n", {}},
        {"a letter after the digits of B", "a 1 2 3 4x\nb 1 2 3 4\n", {}},
        {"digits then letters on the line after values over lines", "a\n1 2 3\n7view 4 5 6\n", {}},
        {"a word after B still begins the next entry on the line", "a 1 2 3 4 b 5 6 7", {{"a", 1, 2, 3, 4},
                                                                                       {"b", 5, 6, 7, 0}}},
        {"letters after the digits of A", "a 1 2 3x 4 5 6 7\n", {}},
    };
    for (const Case &c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

TEST(ConfigReader, StopsAfterTheTableIsFull) {
    std::string text;
    for (int i = 0; i < 360; ++i) text += "p" + std::to_string(i) + " 0 1 2 3\n";
    const std::vector<Entry> entries = parse(text);
    ASSERT_EQ(entries.size(), 350u);
    EXPECT_EQ(entries.back(), (Entry{"p349", 0, 1, 2, 3}));
}

// Where reading ended and why, as "stop line value found", and the records
// read before it.
std::string stopOf(const ConfigReport &r) {
    return std::to_string(static_cast<int>(r.stop)) + " line " + std::to_string(r.line) + " value " +
           std::to_string(r.value) + " found '" + std::string(r.found, strnlen(r.found, sizeof r.found)) + "'";
}

std::string stopOf(ConfigStop stop, int line, int value, const std::string &found) {
    ConfigReport r{};
    r.stop = stop;
    r.line = line;
    r.value = value;
    std::memcpy(r.found, found.data(), std::min(found.size(), sizeof r.found - 1));
    return stopOf(r);
}

TEST(ConfigReader, SaysWhereAndWhyItStoppedBeforeTheEnd) {
    std::string fourHundred;
    for (int i = 0; i < 400; ++i) fourHundred += "p" + std::to_string(i) + " 0 1 2 3\n";
    const std::string records = "a 1 2 3 4\nb 5 6 7 8\n";
    struct Case {
        const char *what;
        std::string text;
        bool cut;
        int32_t records;
        std::string stop;
    } cases[] = {
        {"the whole file", records, false, 2, stopOf(ConfigStop::none, 0, 0, "")},
        {"a comment before the records", "# the programs of this host\n" + records, false, 0,
         stopOf(ConfigStop::notANumber, 1, 2, "the")},
        {"a letter in a number on line 3", records + "c 1 x2 3 4\nd 1 2 3 4\n", false, 2,
         stopOf(ConfigStop::notANumber, 3, 3, "x2")},
        // The entry, and so its first line, is what is not read.
        {"a word where A belongs", "a 1 2\r\n\r\n  three 4\r\n", false, 0,
         stopOf(ConfigStop::notANumber, 1, 4, "three")},
        {"an entry cut short at the end", records + "\n\nc 1 2\n", false, 2,
         stopOf(ConfigStop::endsInEntry, 5, 0, "c")},
        {"a name over 99 characters", records + std::string(120, 'n') + " 1 2 3 4\n", false, 2,
         stopOf(ConfigStop::nameTooLong, 3, 0, std::string(23, 'n'))},
        {"a name holding a NUL byte", records + std::string("x\0y 1 2 3 4\n", 12), false, 2,
         stopOf(ConfigStop::nameHoldsNul, 3, 0, "x")},
        {"a number beyond 32 bits", records + "c 1 99999999999999999999 3 4\n", false, 2,
         stopOf(ConfigStop::numberOutOfRange, 3, 3, "99999999999999999999")},
        {"a negative number beyond 32 bits as B", records + "c 1 2 3 -2147483649\n", false, 2,
         stopOf(ConfigStop::numberOutOfRange, 3, 5, "-2147483649")},
        {"digits then letters where B may stand", records + "c 1 2 3 7view 4 5 6 8\n", false, 2,
         stopOf(ConfigStop::notANumber, 3, 5, "7view")},
        {"digits then letters where the minimum belongs", records + "c 12abc 1 2 3\n", false, 2,
         stopOf(ConfigStop::notANumber, 3, 2, "12abc")},
        {"400 entries", fourHundred, false, 350, stopOf(ConfigStop::pastLastRecord, 351, 0, "p350")},
        {"350 entries and white space", fourHundred.substr(0, fourHundred.find("p350")) + "\n\n", false, 350,
         stopOf(ConfigStop::none, 0, 0, "")},
        {"a byte-order mark", "\xEF\xBB\xBF" + records, false, 2, stopOf(ConfigStop::none, 0, 0, "")},
        // Text that is the start of a longer file: the last entry may go on.
        {"cut after whole entries", records, true, 2, stopOf(ConfigStop::fileTooLarge, 3, 0, "")},
        {"cut after an entry of four values", "a 1 2 3 4\nb 5 6 7\n", true, 1,
         stopOf(ConfigStop::fileTooLarge, 2, 0, "b")},
        {"cut within a number's sign", records + "c 1 -", true, 2, stopOf(ConfigStop::fileTooLarge, 3, 0, "c")},
        {"cut within an entry", records + "c 1", true, 2, stopOf(ConfigStop::fileTooLarge, 3, 0, "c")},
        {"cut within a name", records + "cc", true, 2, stopOf(ConfigStop::fileTooLarge, 3, 0, "cc")},
        {"cut after a bad entry", records + "c x 3 4\nd", true, 2, stopOf(ConfigStop::notANumber, 3, 2, "x")},
        // Digits at the cut may go on beyond it, past 32 bits or into a word.
        {"cut within a large number", records + "c 1 2 3 4444444444", true, 2,
         stopOf(ConfigStop::fileTooLarge, 3, 0, "c")},
    };
    for (const Case &c : cases) {
        auto table = defaults();
        const ConfigReport report = parseConfig(c.text.data(), c.text.size(), table.get(), c.cut);
        EXPECT_EQ(stopOf(report), c.stop) << c.what;
        EXPECT_EQ(table->proCount, c.records) << c.what;
    }
    // The mark is passed over only at the start; the first name is whole.
    EXPECT_EQ(parse("\xEF\xBB\xBFviewer 0 0 -1 0\n"), (std::vector<Entry>{{"viewer", 0, 0, -1, 0}}));
}

TEST(ConfigReader, LeavesTheRunTimeFieldsAtTheirDefaults) {
    auto table = defaults();
    const std::string text = "viewer 1 2 3 4\n";
    parseConfig(text.data(), text.size(), table.get());
    for (int i = 0; i < kMaxRecords; ++i) {
        const ProStru &r = table->records[i];
        EXPECT_EQ(r.exeCount, 0);
        EXPECT_EQ(r.activeTime, 0);
        EXPECT_EQ(r.presetValue, 100);
        EXPECT_EQ(r.message[0], '\0');
        EXPECT_EQ(std::memcmp(r.hostAddr, kHost, 4), 0);
        if (i > 0) {
            EXPECT_EQ(r.userParamA, -1);
            EXPECT_EQ(r.proName[0], '\0');
        }
    }
}

std::unique_ptr<ProTable> tableOf(const std::vector<Entry> &entries) {
    auto table = defaults();
    for (const Entry &e : entries) {
        ProStru &r = table->records[table->proCount++];
        std::strcpy(r.proName, e.name.c_str());
        r.minExeCount = e.min;
        r.permitExeCount = e.permit;
        r.userParamA = e.a;
        r.userParamB = e.b;
    }
    return table;
}

TEST(ConfigWriter, WritesTheExactFormat) {
    auto table = tableOf({{"viewer", 1, 2, -1, 0}, {"d:\\tools\\editor", 0, 3, 5, 7}});
    EXPECT_EQ(formatConfig(*table), "viewer    1\t2   -1   0\r\nd:\\tools\\editor    0\t3   5   7\r\n");
    EXPECT_EQ(formatConfig(*defaults()), "");
}

TEST(ConfigWriter, WhatIsWrittenReadsBackTheSame) {
    const std::vector<Entry> entries = {
        {"viewer", 1, 2, -1, 0}, {"d:\\tools\\editor", 0, 3, 5, 7}, {"x", INT32_MIN, INT32_MAX, -7, 9},
        {"7zip", 0, 1, -1, 0},   {"2048", 0, 1, -1, 0},              {"-5", 1, 1, 1, 1},
        {"+1", 2, 2, 2, 2}};
    const std::string text = formatConfig(*tableOf(entries));
    EXPECT_EQ(parse(text), entries);
}

TEST(ConfigWriter, ANameReadsBackExactlyWhenTheNameRuleSaysSo) {
    // The saver refuses a table holding a name that fails readBackFault, so
    // the reader must read back every other name, and the record after it,
    // as written.
    const std::string names[] = {"a", "Viewer.EXE", "d:\\tools\\", "\xc4\xff\x01", std::string(99, 'n'),
                                 "", "two words", "tab\there", "line\r\nend", "v\vf\f", std::string(99, ' '),
                                 "\xEF\xBB\xBFviewer"};  // begins with a byte-order mark
    for (const std::string &name : names) {
        const std::vector<Entry> entries = {{name, 1, 2, 3, 4}, {"next", 5, 6, 7, 8}};
        const bool readsBack = parse(formatConfig(*tableOf(entries))) == entries;
        EXPECT_EQ(readsBack, readBackFault(name) == NameFault::none) << "\"" << name << "\"";
    }
    // A field a client filled to its end reads back as a shorter name.
    auto table = tableOf({{"x", 1, 2, 3, 4}});
    std::memset(table->records[0].proName, 'y', sizeof table->records[0].proName);
    EXPECT_EQ(readBackFault(fieldView(table->records[0].proName, sizeof table->records[0].proName)),
              NameFault::tooLong);
    EXPECT_EQ(parse(formatConfig(*table)).size(), 0u);
}

TEST(ConfigWriter, AProCountOutOfRangeWritesTheSlotsThereAre) {
    // A client can write any proCount through the pointers it is handed; a
    // save must still neither fail nor throw out of the library.
    const std::string one = "viewer    1\t2   -1   0\r\n";
    const struct {
        int32_t proCount;
        size_t lines;
    } cases[] = {{-1, 0}, {INT32_MIN, 0}, {kMaxRecords + 1, kMaxRecords}, {INT32_MAX, kMaxRecords}};
    for (const auto &c : cases) {
        auto table = tableOf({{"viewer", 1, 2, -1, 0}});
        table->proCount = c.proCount;
        std::string text;
        ASSERT_NO_THROW(text = formatConfig(*table)) << c.proCount;
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), c.lines) << c.proCount;
        if (c.lines > 0) {
            EXPECT_EQ(text.substr(0, one.size()), one);
        }
    }
}

// Reading and writing the text run everywhere; saving the file is the
// platform's, and tests/win32 has the Windows side of it.
#ifndef _WIN32
class SaveTable : public ::testing::Test {
  protected:
    test::ScratchSite scratch;
};

TEST_F(SaveTable, ReplacesTheFileWhole) {
    scratch.writeConfig("old contents that are longer than the new ones\r\n");
    auto table = tableOf({{"viewer", 1, 2, -1, 0}});
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *table));
    EXPECT_EQ(scratch.readConfig(), "viewer    1\t2   -1   0\r\n");
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *defaults()));
    EXPECT_EQ(scratch.readConfig(), "");
}

TEST_F(SaveTable, KeepsTheModeButNeverWorldWritable) {
    scratch.writeConfig("old\n");
    chmod(scratch.configPath.c_str(), 0666);
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *tableOf({{"a", 1, 2, 3, 4}})));
    struct stat st;
    ASSERT_EQ(stat(scratch.configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);

    std::remove(scratch.configPath.c_str());
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *tableOf({{"a", 1, 2, 3, 4}})));
    ASSERT_EQ(stat(scratch.configPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A file longer than what is read is not taken whole: the entries before
// the cut are loaded, and the load says that the file went on.
TEST_F(SaveTable, AFileBeyondTheReadLimitLoadsOnlyWhatCameBefore) {
    const std::string padding(kMaxConfigRead, ' ');
    scratch.writeConfig("a 1 2 3 4\n" + padding + "\nb 1 2 3 4\n");
    auto table = defaults();
    ConfigReport report{};
    EXPECT_EQ(loadConfig(platform::kSystem, scratch.configPath.c_str(), table.get(), &report), EFBIG);
    EXPECT_EQ(table->proCount, 1);
    EXPECT_EQ(stopOf(report), stopOf(ConfigStop::fileTooLarge, 2, 0, ""));
}

TEST_F(SaveTable, MissingDirectoryFailsAndCreatesNothing) {
    const std::string path = scratch.directory + "/kelm/Sorvik.sys";
    int error = 0;
    EXPECT_FALSE(saveTable(platform::kSystem, path.c_str(), *tableOf({{"a", 1, 2, 3, 4}}), &error));
    EXPECT_EQ(error, ENOENT);
}

TEST_F(SaveTable, AWriteThatFailsMidwayLeavesTheOldFile) {
    const std::string old = "keep    1\t2   3   4\r\n";
    scratch.writeConfig(old);
    std::vector<Entry> many;
    for (int i = 0; i < 300; ++i) many.push_back({"program" + std::to_string(i), 1, 2, 3, 4});
    auto table = tableOf(many);
    // A child with a small file size limit: its write fails with EFBIG
    // after a few hundred bytes have gone out.
    test::Child child = test::forkChild([&](int) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{512, 512};
        setrlimit(RLIMIT_FSIZE, &limit);
        int error = 0;
        const bool saved = saveTable(platform::kSystem, scratch.configPath.c_str(), *table, &error);
        return saved ? 0 : (error == EFBIG ? 10 : 11);
    });
    EXPECT_EQ(test::waitChild(&child), 10);
    EXPECT_EQ(scratch.readConfig(), old);
    // No temporary file is left behind either.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(scratch.directory)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 1);
}

#endif  // _WIN32

}  // namespace
}  // namespace sorvik
