#include "census/recount.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_processes.h"
#include "support/scratch_site.h"

namespace sorvik {
namespace {

class Recount : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(attach(&client, scratch.site(), test::fakePlatform()));
        table = client.attachment.table;
    }
    void TearDown() override { detach(&client); }
    void add(const char *name) {
        std::strcpy(table->records[table->proCount++].proName, name);
        test::bindRecords(&client);
    }
    int32_t exe(int i) const { return table->records[i].exeCount; }
    test::ScratchSite scratch;
    Client client;
    ProTable *table = nullptr;
};

// One rule for every recount, of one record or of all: the tasks named as
// the record's baseName, as its baseName less the extension task names
// drop, and as its whole name.
TEST_F(Recount, EveryRecountCountsARecordByItsNames) {
    add("report");
    add("REPORT");
    add("C:\\apps\\report");
    add("report.exe");
    add("idle");
    const TaskSnapshot snapshot =
        test::fakeSnapshot({{1, "report.exe"}, {2, "report.exe"}, {3, "Report"}, {4, "reporter"}, {5, "shell"},
                            {6, "evil\\report"}, {7, "C:\\apps\\report"}});
    const int32_t expected[] = {3, 3, 4, 3, 0};
    for (int record = 0; record < 5; ++record) {
        test::setRunningCount(&client, record, 42);
        recountOne(&client, table, record, snapshot);
        EXPECT_EQ(exe(record), expected[record]) << "one, record " << record;
    }
    for (int record = 0; record < 5; ++record) test::setRunningCount(&client, record, 42);
    // A file name that holds a backslash (possible where '/' divides paths)
    // is one name: evil\report is no copy of report, C:\apps\report only of
    // the record of that whole name.
    EXPECT_EQ(recountAll(&client, table, snapshot), 7) << "the number of tasks, matched or not";
    for (int record = 0; record < 5; ++record) EXPECT_EQ(exe(record), expected[record]) << "all, record " << record;
}

TEST_F(Recount, CountsBeyondTheFiveHundredthProcess) {
    add("late");
    std::vector<test::FakeProcess> processes;
    for (uint32_t i = 0; i < 700; ++i) processes.push_back({i + 10, "filler"});
    processes.push_back({5000, "late"});
    processes.push_back({5001, "late.bin"});
    const TaskSnapshot snapshot = test::fakeSnapshot(processes);
    recountOne(&client, table, 0, snapshot);
    EXPECT_EQ(exe(0), 2);
    test::setRunningCount(&client, 0, 0);
    EXPECT_EQ(recountAll(&client, table, snapshot), 500) << "the result stays within a task list";
    EXPECT_EQ(exe(0), 2);
}

// A count is only as good as the view it was made from: a snapshot that
// failed changes no count, and one that could not see every process may
// raise a count but never lower one, since the copies it misses may be the
// ones counted.
TEST_F(Recount, OnlyAWholeViewLowersACount) {
    add("report");
    const struct {
        platform::WalkCoverage walked;  // what the walk says of itself after visiting
        bool fails;                     // it fails before visiting any
        int32_t running;  // copies the snapshot shows
        uint32_t stored;
        int32_t after;
    } cases[] = {
        {platform::WalkCoverage::whole, false, 1, 4, 1},
        {platform::WalkCoverage::whole, false, 5, 4, 5},
        {platform::WalkCoverage::whole, true, 1, 4, 4},
        {platform::WalkCoverage::whole, true, 0, 0, 0},
        {platform::WalkCoverage::othersHidden, false, 1, 4, 4},
        {platform::WalkCoverage::othersHidden, false, 6, 4, 6},
        {platform::WalkCoverage::othersHidden, true, 6, 4, 4},
        {platform::WalkCoverage::failed, false, 1, 4, 4},
    };
    for (const auto &c : cases) {
        test::gFakeProcesses.clear();
        for (int32_t i = 0; i < c.running; ++i) test::gFakeProcesses.push_back({static_cast<uint32_t>(10 + i), "report"});
        test::gFakeProcessesFail = c.fails;
        test::gFakeCoverage = c.walked;
        TaskSnapshot snapshot;
        takeSnapshot(&snapshot, test::fakePlatform());
        EXPECT_EQ(snapshot.coverage != Coverage::failed, !c.fails && c.walked != platform::WalkCoverage::failed);
        test::setRunningCount(&client, 0, c.stored);
        recountOne(&client, table, 0, snapshot);
        EXPECT_EQ(exe(0), c.after) << "one: walked " << static_cast<int>(c.walked) << ", fails " << c.fails
                                   << ", running " << c.running;
        test::setRunningCount(&client, 0, c.stored);
        const int32_t seen = recountAll(&client, table, snapshot);
        EXPECT_EQ(exe(0), c.after) << "all: walked " << static_cast<int>(c.walked) << ", fails " << c.fails
                                   << ", running " << c.running;
        EXPECT_EQ(seen, snapshot.coverage == Coverage::failed ? 0 : c.running);
    }
    test::gFakeProcessesFail = false;
    test::gFakeCoverage = platform::WalkCoverage::whole;
}

TEST_F(Recount, AnEmptyTableChangesNothing) {
    table->records[0].exeCount = 9;  // a slot not in use
    EXPECT_EQ(recountAll(&client, table, test::fakeSnapshot({{1, "a"}, {2, "b"}})), 2);
    EXPECT_EQ(exe(0), 9);
}

}  // namespace
}  // namespace sorvik
