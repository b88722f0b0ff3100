// Waits on another process have the site's bound: the table lock, the save
// turn and another attach building the region. Past it a call fails closed,
// says why, and keeps what may not be lost: a change in the table reaches
// its file through the next process that can save it, and a change a
// process could not make waits for its next holder of the lock.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "census/controllable.h"
#include "census/recount.h"
#include "control/admission.h"
#include "control/deferred_changes.h"
#include "control/recounted_calls.h"
#include "support/forked_holder.h"
#include "support/scratch.h"
#include "support/scratch_site.h"
#include "table/administration.h"
#include "table/table_save.h"
#include "table/thread_call.h"

namespace sorvik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kBound = 300;

class BoundedWaits : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.writeConfig("app 0 2 -1 0\nother 0 2 -1 0\n");
        site = scratch.site();
        site.waitMilliseconds = kBound;
        ASSERT_TRUE(attach(&client, site, platform::kSystem));
    }
    void TearDown() override {
        test::killChild(&holder);
        detach(&client);
    }
    // How long `act` took.
    template <typename Act>
    milliseconds timed(Act act) {
        const auto began = Clock::now();
        act();
        return std::chrono::duration_cast<milliseconds>(Clock::now() - began);
    }
    test::ScratchSite scratch;
    Site site;
    Client client;
    test::Child holder;
};

// A process that keeps the lock (stopped, in a debugger, waiting on a hung
// disk): every kind of call gives up after the bound and says why, and
// nothing it answers lets a copy start or claims a change made.
TEST_F(BoundedWaits, ALockKeptPastTheBoundFailsEveryCallClosed) {
    ASSERT_TRUE(test::forkHolder(site, {nullptr, true, nullptr}, &holder));
    const milliseconds took = timed([&] {
        TableLock lock(&client);
        EXPECT_EQ(lock.table(), nullptr);
        EXPECT_EQ(lock.why(), NoTable::timedOut);
    });
    // Not given up early: the bound, less the millisecond the wait's own
    // clock counts in.
    EXPECT_GE(took, milliseconds(kBound - 1));
    EXPECT_LT(took, milliseconds(kBound * 5)) << "the wait has its bound";

    EXPECT_EQ(logIn(&client, "app"), 0);
    for (const RecountedCall &call : {RecountedCall{RecountedCall::canExecute, "app"},
                                      RecountedCall{RecountedCall::mustReExecute, "app"},
                                      RecountedCall{RecountedCall::modify, "app", {0, 5, 0, 0}},
                                      RecountedCall{RecountedCall::remove, "app"}})
        EXPECT_EQ(runRecounted(&client, call).why, NoTable::timedOut) << call.kind;
    EXPECT_EQ(recountAll(&client), 0);
    _TASK_LIST list[SORVIK_MAX_TASKS];
    EXPECT_EQ(listControllable(&client, list), 0);
    EXPECT_EQ(scratch.readConfig(), "app 0 2 -1 0\nother 0 2 -1 0\n") << "no change was made";

    // Once the holder is gone, the next call takes the lock.
    test::killChild(&holder);
    TableLock lock(&client);
    EXPECT_NE(lock.table(), nullptr);
}

// What a call could not make for want of the lock is kept, and made by the
// process's next holder of it, whichever thread that is.
TEST_F(BoundedWaits, AChangeKeptForWantOfTheLockIsMadeByTheNextHolder) {
    ASSERT_TRUE(test::forkHolder(site, {nullptr, true, nullptr}, &holder));
    EXPECT_TRUE(keepForLater(&client, carryOutChange, DeferredChange::leaveMessage, "app", "kept"));
    EXPECT_TRUE(keepForLater(&client, carryOutChange, DeferredChange::stampActive, "other"));
    EXPECT_TRUE(keepForLater(&client, carryOutChange, DeferredChange::leaveMessage, "app", "later"));
    {
        TableLock lock(&client);
        EXPECT_EQ(lock.why(), NoTable::timedOut);
    }
    test::killChild(&holder);
    EXPECT_STREQ(client.attachment.table->records[0].message, "") << "not made yet";
    { TableLock lock(&client); }
    EXPECT_STREQ(client.attachment.table->records[0].message, "later") << "made in order";
    EXPECT_GT(client.attachment.table->records[1].activeTime, 0);

    // The room is fixed; what finds it full is refused, never written past it.
    int kept = 0;
    while (keepForLater(&client, carryOutChange, DeferredChange::leaveMessage, "app", "fill")) ++kept;
    EXPECT_EQ(kept, static_cast<int>(KeptChanges::kRoom));
}

// A saver that keeps the save turn: an administration call makes its change,
// gives up on the save after the bound and says so (3, ETIMEDOUT); the
// change reaches the file through the next call that finds the turn free.
TEST_F(BoundedWaits, ASaveTurnKeptPastTheBoundLeavesTheChangeToTheNextCall) {
    ASSERT_TRUE(test::forkHolder(site,
                                 {[](Client *mine) {
                                      auto *turn = new platform::SaveTurn;  // kept until the holder is killed
                                      int error = 0;
                                      mine->attachment.platform->takeSaveTurn(&mine->attachment.region, turn, true,
                                                                              nullptr, nullptr, &error);
                                  },
                                  false, nullptr},
                                 &holder));
    errno = 0;
    RecountedAnswer answer;
    const milliseconds took =
        timed([&] { answer = runRecounted(&client, {RecountedCall::modify, "app", {1, 5, 0, 0}}); });
    EXPECT_EQ(answer.why, NoTable::none);
    EXPECT_EQ(answer.value, kNotSaved);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(took, milliseconds(kBound * 5));
    EXPECT_EQ(client.attachment.table->records[0].permitExeCount, 5) << "the change stands in the table";
    EXPECT_EQ(unsavedChanges(*client.attachment.journal).changes, 1u);
    EXPECT_EQ(scratch.readConfig(), "app 0 2 -1 0\nother 0 2 -1 0\n");

    // While the turn is kept, a call does not wait for it.
    const milliseconds passing = timed([&] { OuterCall call(&client, carryOutChange); });
    EXPECT_LT(passing, milliseconds(kBound));
    test::killChild(&holder);
    { OuterCall call(&client, carryOutChange); }
    EXPECT_EQ(unsavedChanges(*client.attachment.journal).changes, 0u);
    EXPECT_NE(scratch.readConfig().find("app    1\t5"), std::string::npos) << scratch.readConfig();
}

// A caller that dies after its change and before its save: the change is
// saved by the next call of any process, or by the last one to let the
// table go.
TEST_F(BoundedWaits, AChangeWhoseCallerDiedBeforeItsSaveIsSavedByTheNextThatCan) {
    const struct {
        const char *what;
        bool byNextCall;
    } cases[] = {{"the next call", true}, {"the last to let go", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        scratch.writeConfig("app 0 2 -1 0\nother 0 2 -1 0\n");
        detach(&client);
        test::removeRegion(scratch.runDirectory, scratch.regionName);
        ASSERT_TRUE(attach(&client, site, platform::kSystem));
        // A change numbered under the lock by a process that then dies.
        test::Child dying = test::forkChild([&](int out) {
            Client mine;
            if (!attach(&mine, site, platform::kSystem)) return 1;
            {
                TableLock lock(&mine);
                changeLimits(&mine, lock.table(), 1, 3, 7);
            }
            test::sendLine(out, "changed");
            pause();
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(dying, &line));
        test::killChild(&dying);
        EXPECT_EQ(unsavedChanges(*client.attachment.journal).changes, 1u);
        if (c.byNextCall) {
            OuterCall call(&client, carryOutChange);
        } else {
            detach(&client);
        }
        EXPECT_NE(scratch.readConfig().find("other    3\t7"), std::string::npos) << scratch.readConfig();
        if (!c.byNextCall) {
            ASSERT_TRUE(attach(&client, site, platform::kSystem));
        }
    }
}

// Another attach that keeps the region's attach lock (a first loader stopped
// while it reads the configuration file): a loader gives up after the bound
// and behaves as not loaded.
TEST_F(BoundedWaits, AnAttachKeptPastTheBoundLeavesTheLoaderNotLoaded) {
    const std::string lockObject = scratch.runDirectory + "/" + scratch.regionName + ".lock";
    const int fd = open(lockObject.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Client late;
    bool attached = true;
    const milliseconds took = timed([&] { attached = attach(&late, site, platform::kSystem); });
    EXPECT_FALSE(attached);
    EXPECT_EQ(late.attachment.error, ETIMEDOUT);
    EXPECT_LT(took, milliseconds(kBound * 5));
    close(fd);
    ASSERT_TRUE(attach(&late, site, platform::kSystem)) << "once it is free";
    detach(&late);
}

}  // namespace
}  // namespace sorvik
