// Adding, changing and deleting records, with the table and the file
// checked after each call.
#include "table/administration.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>

#include "census/recount.h"
#include "support/child_process.h"
#include "support/fake_processes.h"
#include "support/scratch.h"
#include "table/accessors.h"
#include "table/config_file.h"

namespace sorvik {
namespace {

// Programs built against any version of the header compare the answers with
// these numbers: they never change.
static_assert(SORVIK_DONE == 0 && SORVIK_COPIES_RUN == 1 && SORVIK_NO_RECORD == 2 && SORVIK_NOT_SAVED == 3,
              "the administration results are part of the binary interface");

// Three records in file order, viewer at 0, d:\tools\editor at 1 and report at 2, each as name,
// min, tab, permit and two user parameters, with CRLF endings.
const std::string kThree = "viewer    1\t2   -1   0\r\nd:\\tools\\editor    0\t3   5   7\r\nreport    1\t1   0   0\r\n";

// Each test starts from kThree and reaches the attached table through table; an ASSERT failing in
// SetUp ends the test before its body.
class Administration : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.writeConfig(kThree);
        ASSERT_TRUE(attach(&client, scratch.site(), platform::kSystem));
        table = client.attachment.table;
    }
    void TearDown() override { detach(&client); }

    // The administration calls as a client makes them: the record found,
    // recounted from `running`, then acted on.
    int32_t add(const char *name, RecordSettings s, const std::vector<test::FakeProcess> &running = {}) {
        // add looks up the whole name, ignoring case; a name not found is appended with no
        // recount, so its copies count as none.
        const int32_t index = findByWholeName(table, name);
        if (index < 0) return finishChange(&client, appendRecord(&client, table, name, s));
        // The recount sets exeCount from the fake snapshot, and the update checks the new permit
        // against it.
        recountOne(&client, table, index, test::fakeSnapshot(running));
        return finishChange(&client, updateRecord(&client, table, index, s));
    }
    int32_t modify(const char *name, int32_t min, int32_t permit, const std::vector<test::FakeProcess> &running = {}) {
        // modify and remove look up the base name, so editor reaches d:\tools\editor; a name not
        // found answers kNoRecord without touching the file.
        const int32_t index = findByBaseName(table, name);
        if (index < 0) return kNoRecord;
        recountOne(&client, table, index, test::fakeSnapshot(running));
        return finishChange(&client, changeLimits(&client, table, index, min, permit));
    }
    int32_t remove(const char *name, const std::vector<test::FakeProcess> &running = {}) {
        const int32_t index = findByBaseName(table, name);
        if (index < 0) return kNoRecord;
        recountOne(&client, table, index, test::fakeSnapshot(running));
        return finishChange(&client, deleteRecord(&client, table, index));
    }
    // n fake processes named name, with pids from 100: copies("report", 2) gives pids 100 and 101.
    std::vector<test::FakeProcess> copies(const char *name, int n) {
        std::vector<test::FakeProcess> list;
        for (int i = 0; i < n; ++i) list.push_back({static_cast<uint32_t>(100 + i), name});
        return list;
    }

    test::ScratchSite scratch;
    Client client;
    ProTable *table = nullptr;
};

TEST_F(Administration, ModifyRefusesAPermitBelowTheRunningCopies) {
    struct Case {
        int32_t permit;
        int32_t result;
        int32_t permitAfter;
    } cases[] = {{2, kDone, 2}, {1, kCopiesRun, 2}, {5, kDone, 5}};
    // The cases run in order on one table: after 2 is set, 1 with two copies running is refused
    // and 2 stays, then 5 is set.
    for (const Case &c : cases) {
        const std::string before = scratch.readConfig();
        // Report with a capital letter still finds report, so the base-name lookup ignores case
        // too.
        EXPECT_EQ(modify("Report", 4, c.permit, copies("report", 2)), c.result) << c.permit;
        EXPECT_EQ(table->records[2].permitExeCount, c.permitAfter);
        EXPECT_EQ(table->records[2].exeCount, 2) << "the recount stays, refused or not";
        if (c.result == kCopiesRun) {
            EXPECT_EQ(scratch.readConfig(), before) << "a refusal writes nothing";
        } else {
            EXPECT_EQ(table->records[2].minExeCount, 4);
            // A saved record reads name, four spaces, min, tab, permit, then three spaces before
            // each user parameter.
            EXPECT_NE(scratch.readConfig().find("report    4\t" + std::to_string(c.permit) + "   0   0\r\n"),
                      std::string::npos);
        }
    }
    EXPECT_EQ(modify("ghost", 1, 1), kNoRecord);
}

// A negative permit allows no copy, as 0 does; whether it is refused
// depends only on the copies that run, whichever call sets it.
TEST_F(Administration, ANegativePermitIsRefusedOnlyWhenCopiesRun) {
    struct Case {
        const char *call;
        int running;
        int32_t permit;
        int32_t result;
    } cases[] = {{"modify", 0, -1, kDone},       {"add", 0, -5, kDone},       {"modify", 0, 0, kDone},
                 {"modify", 1, -1, kCopiesRun}, {"add", 1, -5, kCopiesRun}, {"add", 1, 0, kCopiesRun},
                 {"modify", 1, 1, kDone}};
    for (const Case &c : cases) {
        const std::string what = std::string(c.call) + " running " + std::to_string(c.running) + " permit " +
                                 std::to_string(c.permit);
        const auto running = copies("report", c.running);
        // Both calls reach report at index 2 and refuse only when the permit is below the one
        // running copy, so 1 passes while 0 and -5 do not.
        const int32_t result = std::string(c.call) == "add" ? add("report", {1, c.permit, 0, 0}, running)
                                                            : modify("report", 1, c.permit, running);
        EXPECT_EQ(result, c.result) << what;
        if (result == kDone) {
            EXPECT_EQ(table->records[2].permitExeCount, c.permit) << what;
        }
    }
    // newcomer is appended at index 3 without a recount, so -3 passes.
    EXPECT_EQ(add("newcomer", {0, -3, 0, 0}), kDone) << "a new record has no copies counted";
    EXPECT_EQ(table->records[3].permitExeCount, -3);
}

TEST_F(Administration, DeleteMovesLaterRecordsDownAndKeepsTheLastSlotsCopy) {
    // One running copy refuses the delete and leaves all three records.
    EXPECT_EQ(remove("report", copies("report", 1)), kCopiesRun);
    EXPECT_EQ(table->proCount, 3);
    std::strcpy(table->records[2].message, "last");
    EXPECT_EQ(remove("viewer"), kDone);
    EXPECT_EQ(table->proCount, 2);
    EXPECT_STREQ(table->records[0].proName, "d:\\tools\\editor");
    EXPECT_STREQ(table->records[1].proName, "report");
    EXPECT_STREQ(table->records[2].proName, "report") << "the vacated slot keeps a copy";
    EXPECT_EQ(scratch.readConfig(), "d:\\tools\\editor    0\t3   5   7\r\nreport    1\t1   0   0\r\n");

    // An addition takes over what the vacated slot held beyond its settings.
    table->records[2].hostAddr[0] = 99;
    // fresh goes into slot 2 with its name, its settings and an exeCount of 0, while message and
    // hostAddr stay.
    EXPECT_EQ(add("fresh", {1, 2, 3, 4}), kDone);
    EXPECT_STREQ(table->records[2].proName, "fresh");
    EXPECT_STREQ(table->records[2].message, "last");
    EXPECT_EQ(table->records[2].hostAddr[0], 99);
    EXPECT_EQ(table->records[2].exeCount, 0);

    EXPECT_EQ(remove("ghost"), kNoRecord);
}

TEST_F(Administration, DeletingEveryRecordLeavesAnEmptyFile) {
    for (const char *name : {"editor", "viewer", "report"}) EXPECT_EQ(remove(name), kDone) << name;
    EXPECT_EQ(table->proCount, 0);
    EXPECT_EQ(scratch.readConfig(), "");
}

TEST_F(Administration, AddFindsTheWholeNameInAnyCase) {
    // activeTime and message are set first to see which fields an update resets: activeTime goes
    // to 0, message stays.
    table->records[0].activeTime = 1234;
    std::strcpy(table->records[0].message, "kept");
    EXPECT_EQ(add("VIEWER", {7, 8, 9, 10}, copies("viewer", 3)), kDone);
    const ProStru &r = table->records[0];
    EXPECT_STREQ(r.proName, "viewer") << "the stored case stays";
    EXPECT_EQ(r.minExeCount, 7);
    EXPECT_EQ(r.permitExeCount, 8);
    EXPECT_EQ(r.userParamA, 9);
    EXPECT_EQ(r.userParamB, 10);
    EXPECT_EQ(r.activeTime, 0);
    EXPECT_EQ(r.exeCount, 3);
    EXPECT_STREQ(r.message, "kept");
    EXPECT_EQ(table->proCount, 3);
    // A permit of 2 against three recounted copies is refused, and the earlier 8 stays.
    EXPECT_EQ(add("viewer", {0, 2, 0, 0}, copies("viewer", 3)), kCopiesRun);
    EXPECT_EQ(table->records[0].permitExeCount, 8);
}

TEST_F(Administration, ARecordWithADirectoryIsFoundAndCountedByBaseNameButNotByAdd) {
    EXPECT_EQ(modify("editor", 2, 0, copies("editor", 4)), kCopiesRun) << "its copies count by its baseName";
    EXPECT_EQ(modify("editor", 2, 4, copies("editor", 4)), kDone);
    EXPECT_EQ(table->records[1].permitExeCount, 4);
    // add matches whole names only, so editor does not match d:\tools\editor and is appended at
    // index 3.
    EXPECT_EQ(add("editor", {0, 1, 0, 0}), kDone);
    EXPECT_EQ(table->proCount, 4) << "a second record named editor";
    EXPECT_EQ(findByBaseName(table, "editor"), 1) << "lookups still reach the first";
    // The first remove is refused by the four copies; the second deletes index 1, moving report to
    // 1 and the new editor to 2.
    EXPECT_EQ(remove("editor", copies("editor", 4)), kCopiesRun);
    EXPECT_EQ(remove("editor"), kDone);
    EXPECT_STREQ(table->records[1].proName, "report");
    EXPECT_STREQ(table->records[2].proName, "editor");
}

TEST_F(Administration, AFullTableTakesNoNewNameButStillUpdates) {
    // Names are p plus the count before each add, from p3 on, so p349 was added at index 349.
    while (table->proCount < kMaxRecords)
        ASSERT_EQ(add(("p" + std::to_string(table->proCount)).c_str(), {0, 1, 0, 0}), kDone);
    const std::string full = scratch.readConfig();
    // A new name in a full table answers kNoRecord and leaves the count and the file as they were.
    EXPECT_EQ(add("one_more", {0, 1, 0, 0}), kNoRecord);
    EXPECT_EQ(table->proCount, kMaxRecords);
    EXPECT_EQ(scratch.readConfig(), full);
    EXPECT_EQ(add("p349", {5, 6, 7, 8}), kDone);
    EXPECT_EQ(table->records[349].minExeCount, 5);
}

TEST_F(Administration, NamesThatCannotBeStoredAreRefused) {
    // 99 characters is the longest name stored; 100 is refused, as are empty names, names with a
    // space or tab, null, and names ending in a backslash.
    const std::string tooLong(100, 'n');
    const std::string longest(99, 'n');
    struct Case {
        const char *name;
        int32_t result;
    } cases[] = {{tooLong.c_str(), kNoRecord}, {"", kNoRecord},       {"two words", kNoRecord},
                 {"tab\there", kNoRecord},     {nullptr, kNoRecord},  {"tools\\", kNoRecord},
                 {"\\", kNoRecord},              {longest.c_str(), kDone}};
    for (const Case &c : cases) EXPECT_EQ(add(c.name, {0, 1, 0, 0}), c.result) << (c.name ? c.name : "null");
    // Only the 99-character name was added, at index 3, so the count goes from 3 to 4.
    EXPECT_EQ(table->proCount, 4);
    EXPECT_STREQ(table->records[3].proName, longest.c_str());
    EXPECT_EQ(table->records[4].proName[0], '\0') << "nothing written past the last record";
}

TEST_F(Administration, ASaveThatFailsKeepsTheChangeAndTheOldFile) {
    // A configuration file in a directory that does not exist.
    const std::string missing = scratch.directory + "/kelm/Sorvik.sys";
    // configPath takes the pointer, so missing must outlive every call below, as it does in this
    // scope.
    client.attachment.configPath = missing.c_str();
    EXPECT_EQ(modify("viewer", 0, 9), kNotSaved);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(table->records[0].permitExeCount, 9) << "the change stays in the table";
    EXPECT_EQ(add("newcomer", {0, 1, 0, 0}), kNotSaved);
    // add and remove change the table and proCount even though each save fails.
    EXPECT_EQ(table->proCount, 4);
    EXPECT_EQ(remove("newcomer"), kNotSaved);
    EXPECT_EQ(table->proCount, 3);

    // A write that fails midway, in a child whose files may not grow.
    client.attachment.configPath = scratch.configPath.c_str();
    test::Child child = test::forkChild([&](int) {
        // With SIGXFSZ ignored, writing past the 40-byte size limit fails instead of ending the
        // child, and kThree is longer than 40 bytes, so the save fails partway.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        return modify("report", 0, 7) == kNotSaved ? 0 : 1;
    });
    EXPECT_EQ(test::waitChild(&child), 0);
    EXPECT_EQ(scratch.readConfig(), kThree) << "the old file is intact";
    // The child's change shows here because the table is shared with the child.
    EXPECT_EQ(table->records[2].permitExeCount, 7) << "the child's change is in the shared table";
    // The next successful save writes the whole table, carrying the child's change of report into
    // the file.
    EXPECT_EQ(modify("viewer", 1, 2), kDone) << "and reaches the file with the next save";
    EXPECT_NE(scratch.readConfig().find("report    0\t7   0   0\r\n"), std::string::npos);
}

}  // namespace
}  // namespace sorvik
