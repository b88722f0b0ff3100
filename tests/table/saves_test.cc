// Saves between real processes on a real file: a saver held up inside its
// write keeps nobody else from the table, racing savers both reach the file,
// and neither a saver's death nor a child forked while a save is in progress
// leaves the next saver waiting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "control/admission.h"
#include "control/liveness.h"
#include "control/recounted_calls.h"
#include "support/child_process.h"
#include "support/scratch_site.h"
#include "table/record_lookup.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

const std::string kViewer = "viewer    1\t2   -1   0\r\n";

// A save that stops inside its write: replaceFile first tells the pipe
// gHeldNotice that it is held, then waits for a byte on gRelease, then
// replaces the file as the system does. Set in the forked saver only.
int gHeldNotice = -1;
int gRelease = -1;

const platform::Platform &holdingPlatform() {
    static const platform::Platform kHolding = [] {
        platform::Platform holding = platform::kSystem;
        holding.replaceFile = [](const char *path, const char *data, size_t size, int *error) {
            test::sendLine(gHeldNotice, "held");
            char byte;
            while (read(gRelease, &byte, 1) < 0 && errno == EINTR) {
            }
            return platform::kSystem.replaceFile(path, data, size, error);
        };
        return holding;
    }();
    return kHolding;
}

// A save that stops once it has replaced the file, before it notes that it
// did: replaceFile replaces the file as the system does, tells gHeldNotice,
// and waits for ever.
const platform::Platform &heldAfterPlatform() {
    static const platform::Platform kHeldAfter = [] {
        platform::Platform holding = platform::kSystem;
        holding.replaceFile = [](const char *path, const char *data, size_t size, int *error) {
            const bool replaced = platform::kSystem.replaceFile(path, data, size, error);
            test::sendLine(gHeldNotice, replaced ? "replaced" : "failed");
            for (;;) pause();
            return replaced;
        };
        return holding;
    }();
    return kHeldAfter;
}

// The release pipe of one held saver.
struct Release {
    Release() { EXPECT_EQ(pipe(fds), 0); }
    ~Release() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
    void letGo() {
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    int fds[2] = {-1, -1};
};

// The administration call `call` as a process makes it, through the holding
// platform; the saver tells "held" once inside its write, then its result.
test::Child heldSaver(const Site &site, const Release &release, const RecountedCall &call) {
    return test::forkChild([&](int out) {
        gHeldNotice = out;
        gRelease = release.fds[0];
        Client mine;
        if (!attach(&mine, site, holdingPlatform())) return 1;
        const RecountedAnswer answer = runRecounted(&mine, call);
        test::sendLine(out, std::to_string(answer.value));
        return 0;
    });
}

// An administration call made in a child through the system's own
// platform; the child tells its result and errno.
test::Child plainSaver(const Site &site, const RecountedCall &call) {
    return test::forkChild([&](int out) {
        Client mine;
        if (!attach(&mine, site, platform::kSystem)) return 1;
        errno = 0;
        const RecountedAnswer answer = runRecounted(&mine, call);
        test::sendLine(out, std::to_string(answer.value) + " " + std::to_string(errno));
        return 0;
    });
}

RecountedCall addition(const char *name, int32_t permit) { return {RecountedCall::add, name, {0, permit, 0, 0}}; }

std::string line(const std::string &name, int32_t permit) {
    return name + "    0\t" + std::to_string(permit) + "   0   0\r\n";
}

// A scratch site whose file holds the viewer record; attached(0) is an
// observer that keeps the region, and the changes savers made, in use.
class Saves : public test::ScratchSiteTest {
  protected:
    void SetUp() override { scratch.writeConfig(kViewer); }
};

TEST_F(Saves, ASaverHeldInsideItsWriteKeepsNoOtherCallerWaiting) {
    Release release;
    test::ChildGuard saver(heldSaver(scratch.site(), release, addition("added", 3)));
    std::string said;
    ASSERT_TRUE(test::readLine(saver, &said));
    ASSERT_EQ(said, "held");

    // Each kind of call that takes the table lock, in another process, while
    // the save is still held up: a slot, a liveness stamp, a question.
    test::ChildGuard other(test::forkChild([&](int out) {
        Client mine;
        if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
        const int32_t loggedIn = logIn(&mine, "viewer");
        {
            TableLock lock(&mine);
            stampActive(&mine, lock.table(), "viewer");
        }
        const RecountedAnswer asked = runRecounted(&mine, {RecountedCall::isExecuting, "added"});
        test::sendLine(out, std::to_string(loggedIn) + " " + std::to_string(asked.value));
        return 0;
    }));
    ASSERT_TRUE(test::readLine(other, &said)) << "a caller waited for a save held up in another process";
    EXPECT_EQ(said, "1 0");
    EXPECT_EQ(test::waitChild(&other), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer);

    release.letGo();
    ASSERT_TRUE(test::readLine(saver, &said));
    EXPECT_EQ(said, "0");
    EXPECT_EQ(test::waitChild(&saver), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("added", 3));
}

// Waits, within the test's patience, until `client`'s table holds a record
// named `name`: the change another process made before its save.
bool tableHolds(Client *client, const char *name) {
    const auto deadline = std::chrono::steady_clock::now() + test::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            TableLock lock(client);
            if (firstByWholeName(client, lock.table(), name) >= 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(Saves, ChangesRacingFromTwoProcessesBothReachTheFile) {
    // The second change is made while the first one's save is held up, after
    // that save copied the table: the second saver's own save carries it.
    Client *observer = attached(0);
    Release release;
    test::ChildGuard first(heldSaver(scratch.site(), release, addition("first", 3)));
    std::string said;
    ASSERT_TRUE(test::readLine(first, &said));
    test::ChildGuard second(plainSaver(scratch.site(), addition("second", 4)));
    bool holds = false;
    ASSERT_TRUE(test::finishesWithin(test::kPatience, [&] { holds = tableHolds(observer, "second"); }));
    ASSERT_TRUE(holds);

    release.letGo();
    ASSERT_TRUE(test::readLine(first, &said));
    EXPECT_EQ(said, "0");
    ASSERT_TRUE(test::readLine(second, &said));
    EXPECT_EQ(said, "0 0");
    EXPECT_EQ(test::waitChild(&first), 0);
    EXPECT_EQ(test::waitChild(&second), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("first", 3) + line("second", 4));
}

TEST_F(Saves, ASaverKilledInsideItsSaveLeavesTheNextSaverFree) {
    // Keeps the dead saver's change in use.
    attached(0);
    Release release;
    test::ChildGuard killed(heldSaver(scratch.site(), release, addition("unsaved", 3)));
    std::string said;
    ASSERT_TRUE(test::readLine(killed, &said));
    test::killChild(&killed);
    EXPECT_EQ(scratch.readConfig(), kViewer);

    // The dead saver's change is in the table, and reaches the file with the
    // next save.
    test::ChildGuard next(plainSaver(scratch.site(), addition("next", 4)));
    ASSERT_TRUE(test::readLine(next, &said)) << "the next saver waited for a dead one";
    EXPECT_EQ(said, "0 0");
    EXPECT_EQ(test::waitChild(&next), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("unsaved", 3) + line("next", 4));
}

// The file a killed saver replaced is the library's own, not an edit that
// the next save must leave alone; so it stays when the next saver is killed
// too, before it could replace it.
TEST_F(Saves, ASaverKilledOnceItReplacedTheFileLeavesItToTheNextSaver) {
    attached(0);
    test::ChildGuard killed(test::forkChild([&](int out) {
        gHeldNotice = out;
        Client mine;
        if (!attach(&mine, scratch.site(), heldAfterPlatform())) return 1;
        runRecounted(&mine, addition("replaced", 3));
        return 0;
    }));
    std::string said;
    ASSERT_TRUE(test::readLine(killed, &said));
    ASSERT_EQ(said, "replaced");
    test::killChild(&killed);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("replaced", 3));

    Release release;
    test::ChildGuard killedBefore(heldSaver(scratch.site(), release, addition("unwritten", 5)));
    ASSERT_TRUE(test::readLine(killedBefore, &said));
    ASSERT_EQ(said, "held");
    test::killChild(&killedBefore);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("replaced", 3));

    test::ChildGuard next(plainSaver(scratch.site(), addition("next", 4)));
    ASSERT_TRUE(test::readLine(next, &said));
    EXPECT_EQ(said, "0 0") << "the file the dead saver wrote was taken for somebody's edit";
    EXPECT_EQ(test::waitChild(&next), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("replaced", 3) + line("unwritten", 5) + line("next", 4));
}

TEST_F(Saves, AChildForkedDuringAnotherThreadsSaveKeepsNoSaverWaiting) {
    // A process whose second thread is held inside a save forks a child that
    // lives on; the thread's save then ends, and so does the process.
    struct KilledAtEnd {
        pid_t pid = -1;
        ~KilledAtEnd() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } forked;
    test::Child parent = test::forkChild([&](int out) {
        Release release;
        int held[2];
        if (pipe(held) != 0) return 1;
        gHeldNotice = held[1];
        gRelease = release.fds[0];
        Client mine;
        if (!attach(&mine, scratch.site(), holdingPlatform())) return 1;
        std::string result;
        std::thread saving([&] { result = std::to_string(runRecounted(&mine, addition("first", 3)).value); });
        char notice[5];
        if (read(held[0], notice, sizeof notice) != sizeof notice) return 2;
        test::Child lasting = test::forkChild([](int) {
            pause();
            return 0;
        });
        test::sendLine(out, std::to_string(lasting.pid));
        release.letGo();
        saving.join();
        test::sendLine(out, result);
        return 0;
    });
    std::string said;
    ASSERT_TRUE(test::readLine(parent, &said));
    forked.pid = std::stoi(said);
    ASSERT_TRUE(test::readLine(parent, &said));
    EXPECT_EQ(said, "0");
    EXPECT_EQ(test::waitChild(&parent), 0);
    EXPECT_EQ(kill(forked.pid, 0), 0) << "the forked child ended too soon to show anything";

    test::ChildGuard next(plainSaver(scratch.site(), addition("second", 4)));
    ASSERT_TRUE(test::readLine(next, &said)) << "a saver waited while the forked child lives";
    EXPECT_EQ(said, "0 0");
    EXPECT_EQ(test::waitChild(&next), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer + line("first", 3) + line("second", 4));
}

TEST_F(Saves, NoDescriptorForTheTurnLeavesTheChangeInTheTable) {
    test::Child limited = test::forkChild([&](int out) {
        Client mine;
        if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
        // Every descriptor this process may have is in use.
        const int lowestFree = open("/dev/null", O_RDONLY);
        if (lowestFree < 0) return 2;
        close(lowestFree);
        const rlimit limit = {static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        errno = 0;
        const RecountedAnswer answer = runRecounted(&mine, {RecountedCall::modify, "viewer", {0, 5, 0, 0}});
        const int error = errno;
        TableLock lock(&mine);
        test::sendLine(out, std::to_string(answer.value) + " " + std::to_string(error) + " " +
                                std::to_string(lock.table()->records[0].permitExeCount));
        return 0;
    });
    std::string said;
    ASSERT_TRUE(test::readLine(limited, &said));
    EXPECT_EQ(said, "3 " + std::to_string(EMFILE) + " 5");
    EXPECT_EQ(test::waitChild(&limited), 0);
    EXPECT_EQ(scratch.readConfig(), kViewer);
}

}  // namespace
}  // namespace sorvik
