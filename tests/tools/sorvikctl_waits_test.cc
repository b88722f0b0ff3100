// What one stopped process does to all the others: every call that must
// wait for it gives up within the site's bound and says so, sorvikctl names
// who keeps it waiting and in what state, and no change that was accepted
// is lost, whoever dies before saving it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/probe_session.h"

namespace sorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test::ProbeSession;
using test::uniqueName;

const std::string kCtl = SORVIKCTL;

// Past the bound, what a call may take to give up and say so.
const milliseconds kGiveUpWithin = test::kSiteWait + std::chrono::seconds(3);

struct Outcome {
    int status = -1;
    std::string output;  // both streams
    milliseconds took{0};
};

// sorvikctl with `args` to its end, its two outputs as one, with the test
// site's library it was linked with.
Outcome ctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    const auto began = steady_clock::now();
    o.output = test::runProgram(argv, &o.status, std::chrono::seconds(30));
    o.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began);
    return o;
}

// The probe running `commands`, preloaded to stop itself inside the call
// `stopIn` names (support/stop_in_call.c); its pid once it has stopped there.
pid_t probeStoppedIn(const std::string &stopIn, const std::vector<std::string> &commands) {
    // Under AddressSanitizer its runtime must come first among the loaded
    // libraries, or be told not to mind that the preloaded one does.
    const char *asan = std::getenv("ASAN_OPTIONS");
    test::Program probe({"/usr/bin/env", "LD_PRELOAD=" + test::kStopInCallPath, "SORVIK_TEST_STOP_IN=" + stopIn,
                         "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0",
                         test::kProbe});
    probe.argv.insert(probe.argv.end(), commands.begin(), commands.end());
    probe.out = test::Stream::null();
    const test::Child child = test::startProgram(probe);
    close(child.fromChild);
    return test::awaitStop(child.pid, std::chrono::seconds(20), "the probe stopping in " + stopIn) ? child.pid : -1;
}

// Ends a child that the test started, whatever state it is in.
void endChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool eventually(const std::function<bool()> &condition) {
    for (int i = 0; i < 100; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
}

class Waits : public ::testing::Test {
  protected:
    void SetUp() override {
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        test::writeFile(test::kSiteConfig, job + " 0 1 -1 0\n");
    }
    void TearDown() override { test::removeRegion(test::kSiteRunDir, test::kSiteRegion); }
    static bool fileHolds(const std::string &name) {
        return test::readFile(test::kSiteConfig).find(name + " ") != std::string::npos;
    }

    const std::string job = uniqueName("job");
    const std::string first = uniqueName("first");
    const std::string second = uniqueName("second");
};

// The turn to save is held and not given back: by a saver stopped in its
// sync, or by any process of the group that locks the turn's byte. A
// change then gives up on its save within the bound, saying who holds the
// turn, and stays in the table, which says it is ahead of its file; once
// the turn is free, the next call saves it.
TEST_F(Waits, AHeldSaveTurnKeepsAChangeFromItsFileOnlyUntilTheTurnIsFree) {
    struct Holder {
        const char *how;
        std::function<pid_t(const std::string &)> hold;  // the holder's pid, given a name it may add
        std::string says;                                // in what sorvikctl says of it
        std::function<void(pid_t)> release;
    };
    const Holder holders[] = {
        {"a saver stopped in its sync",
         [](const std::string &name) { return probeStoppedIn("fsync", {"add", name, "0", "1", "0", "0"}); },
         "which is stopped: kill -CONT ", [](pid_t pid) { kill(pid, SIGCONT); }},
        {"a process that locks the turn's byte",
         [](const std::string &) {
             test::Program locker({"/usr/bin/python3", "-c",
                                   "import fcntl, os, sys, time\n"
                                   "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                   "fcntl.lockf(fd, fcntl.LOCK_SH, 1, 1 << 30)\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(600)\n",
                                   test::kSiteRunDir + "/" + test::kSiteRegion});
             const test::Child child = test::startProgram(locker);
             std::string line;
             return test::readLine(child, &line, std::chrono::seconds(10)) && line == "locked" ? child.pid : -1;
         },
         "which is running", [](pid_t pid) { kill(pid, SIGTERM); }},
    };
    for (const Holder &holder : holders) {
        SCOPED_TRACE(holder.how);
        SetUp();
        ProbeSession keeper({"can", job});
        const pid_t holding = holder.hold(first);
        ASSERT_GT(holding, 0);

        const Outcome added = ctl({"add", second, "0", "1"});
        EXPECT_EQ(added.status, 3) << added.output;
        EXPECT_LT(added.took, kGiveUpWithin) << added.output;
        EXPECT_NE(added.output.find("the turn to save the table is held by process " + std::to_string(holding)),
                  std::string::npos)
            << added.output;
        EXPECT_NE(added.output.find(holder.says), std::string::npos) << added.output;
        const Outcome listed = ctl({"list"});
        EXPECT_NE(listed.output.find(" not saved to " + test::kSiteConfig), std::string::npos)
            << listed.output;
        EXPECT_NE(listed.output.find(second), std::string::npos) << "the change is in effect\n" << listed.output;
        EXPECT_FALSE(fileHolds(second));

        holder.release(holding);
        waitpid(holding, nullptr, 0);
        keeper.ask("can " + job);
        EXPECT_TRUE(eventually([&] { return fileHolds(second); })) << test::readFile(test::kSiteConfig);
        EXPECT_EQ(ctl({"list"}).output.find(" not saved to "), std::string::npos);
    }
}

// Changes whose callers die before they are saved (one killed in its sync,
// one killed while it waited for the turn) are saved by the next call of
// any program, or by the last program to let the table go.
TEST_F(Waits, AChangeWhoseCallerDiedBeforeItsSaveReachesTheFile) {
    for (const bool lastToGo : {false, true}) {
        SCOPED_TRACE(lastToGo ? "saved by the last program to let go" : "saved by the next call");
        SetUp();
        auto keeper = std::make_unique<ProbeSession>(std::vector<std::string>{"can", job});
        const pid_t saver = probeStoppedIn("fsync", {"add", first, "0", "1", "0", "0"});
        ASSERT_GT(saver, 0);
        test::Program waiterProgram({test::kProbe, "add", second, "0", "1", "0", "0"});
        waiterProgram.out = test::Stream::null();
        const test::Child waiter = test::startProgram(waiterProgram);
        close(waiter.fromChild);
        std::this_thread::sleep_for(milliseconds(500));
        endChild(waiter.pid);
        endChild(saver);
        EXPECT_FALSE(fileHolds(first) || fileHolds(second)) << "both died before their saves";

        if (lastToGo)
            keeper.reset();
        else
            keeper->ask("can " + job);
        EXPECT_TRUE(eventually([&] { return fileHolds(first) && fileHolds(second); }))
            << test::readFile(test::kSiteConfig);
    }
}

// The first program to load the library stops while it builds the table
// from the file. Every other program still starts, its calls failing
// closed within the bound; sorvikctl says who builds the table and that it
// is stopped; once the builder goes on, everything works.
TEST_F(Waits, AStoppedFirstLoaderKeepsNoProgramFromStarting) {
    const pid_t builder = probeStoppedIn("open:" + test::kSiteConfig.substr(test::kSiteConfig.rfind('/')),
                                         {"can", job});
    ASSERT_GT(builder, 0);

    const auto began = steady_clock::now();
    int status = -1;
    const std::string answers = test::runProgram({test::kProbe, "add", first, "0", "1", "0", "0", "errno"}, &status,
                                                 std::chrono::seconds(30));
    EXPECT_LT(steady_clock::now() - began, 2 * kGiveUpWithin) << answers;
    EXPECT_EQ(status, 0) << answers;
    EXPECT_EQ(answers.find("add " + first + " 0"), std::string::npos) << "accepted a change to no table:\n" << answers;

    const Outcome listed = ctl({"list"});
    EXPECT_NE(listed.status, 0) << listed.output;
    EXPECT_LT(listed.took, 2 * kGiveUpWithin) << listed.output;
    EXPECT_NE(listed.output.find("the table is being built by process " + std::to_string(builder)),
              std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find("which is stopped"), std::string::npos) << listed.output;

    kill(builder, SIGCONT);
    int builderStatus = -1;
    waitpid(builder, &builderStatus, 0);
    EXPECT_TRUE(WIFEXITED(builderStatus) && WEXITSTATUS(builderStatus) == 0);
    const Outcome added = ctl({"add", first, "0", "1"});
    EXPECT_EQ(added.status, 0) << added.output;
}

// A process stopped while it holds the table's lock: a change gives up
// within the bound and names the holder as stopped; a liveness report that
// cannot wait answers at once and is made once the holder goes on.
TEST_F(Waits, AStoppedHolderOfTheLockIsNamedAndAReportIsKeptForLater) {
    ProbeSession busy({"busy"});
    ASSERT_TRUE(test::stopWhileHolding(busy.pid())) << "the busy probe never held the lock";

    const Outcome added = ctl({"add", first, "0", "1"});
    EXPECT_EQ(added.status, 75) << added.output;
    EXPECT_LT(added.took, kGiveUpWithin) << added.output;
    EXPECT_NE(added.output.find("the table's lock is held by process " + std::to_string(busy.pid())),
              std::string::npos)
        << added.output;
    EXPECT_NE(added.output.find("which is stopped: kill -CONT"), std::string::npos) << added.output;

    ProbeSession reporter;
    const auto began = steady_clock::now();
    EXPECT_EQ(reporter.ask("msg " + job + " kept"), "msg " + job + " 1");
    EXPECT_LT(steady_clock::now() - began, kGiveUpWithin);

    kill(busy.pid(), SIGCONT);
    reporter.ask("can " + job);
    EXPECT_TRUE(eventually([&] { return ctl({"list"}).output.find("kept") != std::string::npos; }))
        << ctl({"list"}).output;
}

}  // namespace
}  // namespace sorvik
