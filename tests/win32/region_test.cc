// The shared region on Windows, seen from several processes: helper
// processes stand for the others. The attachments of one process are the
// lifecycle tests (tests/table/lifecycle_test.cc), which run here too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/windows_support.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/attachment.h"

#ifndef SORVIK_HELPER
#error "SORVIK_HELPER names the helper program"
#endif

namespace sorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class Region : public test::ScratchSiteTest {
  protected:
    // A helper process attached to this test's region, running `commands`
    // after the attach and then holding; the lines it printed.
    std::string startHelper(std::unique_ptr<test::ChildGuard> *child, std::vector<std::string> commands) {
        commands.insert(commands.begin(), {"attach", scratch.regionName, scratch.configPath});
        std::string printed;
        *child = wintest::startHolding(wintest::besideThisProgram(SORVIK_HELPER), commands, &printed);
        return printed;
    }
};

TEST_F(Region, AnotherProcessSharesItUntilItIsKilled) {
    scratch.writeConfig("viewer 1 2 3 4\r\n");
    std::unique_ptr<test::ChildGuard> holder;
    EXPECT_EQ(startHelper(&holder, {"set-exe", "0", "9"}), "attached\nset\n");
    Client *seen = attached(0);
    EXPECT_EQ(seen->attachment.table->proCount, 1);
    EXPECT_EQ(seen->attachment.table->records[0].exeCount, 9) << "the helper's table";
    detach(seen);

    test::killChild(holder.get());
    Client *fresh = attached(1);
    EXPECT_EQ(fresh->attachment.table->proCount, 1);
    EXPECT_EQ(fresh->attachment.table->records[0].exeCount, 0) << "built again once its only holder died";
}

TEST_F(Region, AHolderKilledInsideTheLockDoesNotBlockTheNext) {
    Client *c = attached(0);
    std::unique_ptr<test::ChildGuard> holder;
    EXPECT_EQ(startHelper(&holder, {"lock"}), "attached\nlocked\n");
    EXPECT_FALSE(wintest::finishesWithin(milliseconds(200), [&] { TableLock blocked(c); }))
        << "the lock is really held";
    // The thread above still waits for the lock; killing the holder frees it.
    test::killChild(holder.get());
    EXPECT_TRUE(wintest::finishesWithin(seconds(5), [&] {
        TableLock lock(c);
        EXPECT_NE(lock.table(), nullptr);
    }));
}

TEST_F(Region, AHolderOfTheSaveTurnKeepsOnlySaversWaitingAndNoneOnceItDies) {
    scratch.writeConfig("viewer 1 2 3 4\r\n");
    Client *c = attached(0);
    std::unique_ptr<test::ChildGuard> holder;
    EXPECT_EQ(startHelper(&holder, {"save-turn"}), "attached\nturn\n");
    // The table lock stays free for every call, a change included.
    Change change{};
    EXPECT_TRUE(wintest::finishesWithin(seconds(5), [&] {
        TableLock lock(c);
        change = changeLimits(c, lock.table(), 0, 0, 5);
    }));
    ASSERT_EQ(change.result, kDone);
    auto answer = std::make_shared<std::atomic<int32_t>>(-1);
    EXPECT_FALSE(wintest::finishesWithin(milliseconds(200), [c, change, answer] { *answer = finishChange(c, change); }))
        << "the save waits for the turn";
    EXPECT_EQ(scratch.readConfig(), "viewer 1 2 3 4\r\n");
    // The thread above still waits for the turn; killing its holder ends it.
    test::killChild(holder.get());
    EXPECT_TRUE(wintest::finishesWithin(seconds(5), [&] {
        while (*answer == -1) std::this_thread::sleep_for(milliseconds(1));
    }));
    EXPECT_EQ(*answer, kDone);
    EXPECT_EQ(scratch.readConfig(), "viewer    0\t5   3   4\r\n");
}

TEST_F(Region, AChangeCutShortByDeathIsRolledBack) {
    scratch.writeConfig("viewer 1 2 3 4\r\nother 5 6 7 8\r\n");
    Client *c = attached(0);
    std::unique_ptr<test::ChildGuard> changer;
    EXPECT_EQ(startHelper(&changer, {"lock", "begin-change", "copy-record", "1", "0"}),
              "attached\nlocked\nbegun\ncopied\n");
    EXPECT_STREQ(c->attachment.table->records[0].proName, "other") << "the change is under way";
    test::killChild(changer.get());
    ASSERT_TRUE(wintest::finishesWithin(seconds(5), [&] {
        TableLock lock(c);
        ASSERT_NE(lock.table(), nullptr);
        EXPECT_EQ(lock.table()->proCount, 2);
        EXPECT_STREQ(lock.table()->records[0].proName, "viewer");
        EXPECT_STREQ(lock.table()->records[1].proName, "other");
    }));
}

TEST_F(Region, TheLockKeepsProcessesOutOfEachOthersChanges) {
    Client *c = attached(0);
    constexpr int kProcesses = 3;
    constexpr int kEach = 2000;
    std::vector<std::unique_ptr<test::ChildGuard>> workers;
    for (int i = 0; i < kProcesses; ++i)
        workers.push_back(std::make_unique<test::ChildGuard>(
            test::startChild({wintest::besideThisProgram(SORVIK_HELPER), "attach", scratch.regionName,
                              scratch.configPath, "increment", "0", std::to_string(kEach), "hold"})));
    for (auto &worker : workers) {
        std::string all, line;
        while (test::readLine(*worker, &line, std::chrono::seconds(60)) && line != "holding") all += line + "\n";
        EXPECT_EQ(all, "attached\nincremented\n");
    }
    TableLock lock(c);
    EXPECT_EQ(lock.table()->records[0].exeCount, kProcesses * kEach) << "no increment lost";
}

TEST_F(Region, ARegionThatCannotBeMadeLeavesTheClientDetached) {
    // A backslash names an object namespace that does not exist; a mutex
    // holding the name keeps a mapping from taking it.
    const std::string nested = "no\\such\\" + scratch.regionName;
    const wintest::Held squatter = wintest::namedMutex(scratch.regionName + "_taken");
    ASSERT_TRUE(squatter.valid());
    const std::string taken = scratch.regionName + "_taken";
    for (const std::string &name : {nested, taken}) {
        SCOPED_TRACE(name);
        Client c;
        const Site bad{scratch.configPath.c_str(), name.c_str(), ""};
        EXPECT_FALSE(attach(&c, bad, platform::kSystem));
        EXPECT_EQ(c.attachment.table, nullptr);
        TableLock lock(&c);
        EXPECT_EQ(lock.table(), nullptr);
        EXPECT_EQ(recordsInUse(lock.table()), 0);
    }
}

}  // namespace
}  // namespace sorvik
