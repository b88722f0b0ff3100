// 32-bit and 64-bit callers on one table at the same time, in one Wine
// prefix: the 32-bit tree's probe and helper beside a 64-bit probe built
// for the 32-bit tree's test site (the same region and file) and this
// tree's helper, and this test's own 64-bit attachment, which keeps the
// region for the length of each test. A layout, a tally or a lock that the widths did not
// share shows as a permit overrun, a lost increment, a change one width
// does not see, or a holder the other width cannot recover.
#include <gtest/gtest.h>
#include <process.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "census/recount.h"
#include "support/windows_support.h"
#include "table/attachment.h"

#if !defined(SORVIK_I686_PROBE) || !defined(SORVIK_I686_HELPER) || !defined(SORVIK_SHARED_PROBE)
#error "the 32-bit tree's programs and the 64-bit probe of its site must be named"
#endif

namespace sorvik {
namespace {

const std::string kConfig = SORVIK_SHARED_CONFIG;
const std::string kRegion = SORVIK_SHARED_REGION;
constexpr int32_t kPermit = 2;

struct Width {
    const char *name;
    std::string probe;   // a client of the DLL of this width on the shared site
    std::string helper;  // attaches to the region it is told, as the DLL does
};

const Width kThirtyTwo{"32-bit", SORVIK_I686_PROBE, SORVIK_I686_HELPER};
const Width kSixtyFour{"64-bit", SORVIK_SHARED_PROBE, ""};

std::string helperOf(const Width &w) {
    return w.helper.empty() ? wintest::besideThisProgram(SORVIK_HELPER) : w.helper;
}

// Whether a probe's answer to "refresh" is a census that saw processes.
bool recounted(const std::string &answer) {
    return answer.rfind("refresh ", 0) == 0 && std::atoi(answer.c_str() + 8) > 0;
}

class MixedWidths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(wintest::fileExists(kThirtyTwo.probe)) << kThirtyTwo.probe << " was not built";
        ASSERT_TRUE(wintest::fileExists(kThirtyTwo.helper)) << kThirtyTwo.helper << " was not built";
        // Started with no command, the probe ends at once with 0. Where no
        // 32-bit program can start in this prefix at all (a Wine without its
        // 32-bit side), the process is never created.
        test::Child tried = test::startChild({kThirtyTwo.probe});
        if (tried.pid < 0)
            GTEST_SKIP() << "no 32-bit program starts in this Wine prefix (" << kThirtyTwo.probe
                         << " could not be started), so the two widths cannot meet here";
        test::closeInput(&tried);
        ASSERT_EQ(test::waitChild(&tried), 0) << "the 32-bit probe started but failed";

        name_ = "SvkMixed" + std::to_string(_getpid());
        wintest::writeFile(kConfig, name_ + " 0 " + std::to_string(kPermit) + " 0 0\r\n");
        ASSERT_TRUE(attach(&observer_, Site{kConfig.c_str(), kRegion.c_str(), ""}, platform::kSystem));
        ASSERT_EQ(observer_.attachment.table->proCount, 1) << "the region outlived an earlier test";
    }
    void TearDown() override {
        detach(&observer_);
        std::remove(kConfig.c_str());
    }

    // Record 0's count as the table holds it, once recounted by this
    // process.
    int32_t countAfterRecount() {
        EXPECT_GT(recountAll(&observer_), 0) << "no census";
        TableLock lock(&observer_);
        return lock.table() ? lock.table()->records[0].exeCount : -1;
    }

    std::string name_;
    Client observer_;
};

// Three sessions of each width log in and out of one record as fast as they
// can. The test counts a slot from the answer that gave it until just before
// its logout is sent, a time the slot is surely held, so its count never
// exceeds what the table holds; every session must get a slot now and then,
// and every slot comes back.
TEST_F(MixedWidths, LoginsOfBothWidthsNeverHoldMoreThanThePermit) {
    constexpr int kSessionsEach = 3;
    constexpr int kRounds = 150;
    std::vector<std::unique_ptr<wintest::Session>> sessions;
    std::vector<const Width *> widthOf;
    for (int i = 0; i < kSessionsEach; ++i) {
        for (const Width *w : {&kThirtyTwo, &kSixtyFour}) {
            sessions.push_back(std::make_unique<wintest::Session>(w->probe));
            widthOf.push_back(w);
        }
    }
    std::atomic<int> holding{0}, mostHolding{0};
    std::vector<int> admitted(sessions.size(), 0), refused(sessions.size(), 0);
    std::vector<std::string> oddAnswers(sessions.size());
    std::vector<std::thread> threads;
    for (size_t s = 0; s < sessions.size(); ++s) {
        threads.emplace_back([&, s] {
            wintest::Session &session = *sessions[s];
            for (int round = 0; round < kRounds; ++round) {
                const std::string answer = session.ask("login " + name_);
                if (answer == "login " + name_ + " 0") {
                    ++refused[s];
                    continue;
                }
                if (answer != "login " + name_ + " 1") {
                    oddAnswers[s] += answer + "\n";
                    return;
                }
                ++admitted[s];
                const int now = ++holding;
                int most = mostHolding.load();
                while (now > most && !mostHolding.compare_exchange_weak(most, now)) {
                }
                std::this_thread::yield();
                --holding;
                const std::string out = session.ask("logout " + name_);
                if (out != "logout " + name_ + " 1") {
                    oddAnswers[s] += out + "\n";
                    return;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();

    EXPECT_LE(mostHolding.load(), kPermit) << "more slots held at once than the permit";
    for (size_t s = 0; s < sessions.size(); ++s) {
        SCOPED_TRACE(std::string(widthOf[s]->name) + " session " + std::to_string(s));
        EXPECT_EQ(oddAnswers[s], "");
        EXPECT_GT(admitted[s], 0) << "never got a slot (" << refused[s] << " refusals)";
    }
    // Every slot came back: the table counts none, and exactly the permit's
    // worth can be taken again, by either width.
    EXPECT_EQ(countAfterRecount(), 0);
    EXPECT_EQ(sessions[0]->ask("login " + name_), "login " + name_ + " 1");
    EXPECT_EQ(sessions[1]->ask("login " + name_), "login " + name_ + " 1");
    EXPECT_EQ(sessions[2]->ask("login " + name_), "login " + name_ + " 0");
    EXPECT_EQ(sessions[3]->ask("login " + name_), "login " + name_ + " 0");
    EXPECT_EQ(countAfterRecount(), kPermit);
    EXPECT_EQ(sessions[0]->ask("logout " + name_), "logout " + name_ + " 1");
    EXPECT_EQ(sessions[1]->ask("logout " + name_), "logout " + name_ + " 1");
}

// Helpers of both widths add one to a count under the table lock, with a
// chance for another process to get in between reading and writing it: a
// lock the widths did not share would lose increments.
TEST_F(MixedWidths, TheTableLockHoldsForBothWidthsAtOnce) {
    constexpr int kEach = 5000;
    std::vector<std::unique_ptr<test::ChildGuard>> helpers;
    for (const Width *w : {&kThirtyTwo, &kSixtyFour, &kThirtyTwo, &kSixtyFour})
        helpers.push_back(std::make_unique<test::ChildGuard>(test::startChild(
            {helperOf(*w), "attach", kRegion, kConfig, "increment", "0", std::to_string(kEach)})));
    for (auto &helper : helpers) {
        ASSERT_GT(helper->pid, 0);
        test::closeInput(helper.get());
        EXPECT_EQ(test::readAll(*helper, std::chrono::seconds(60)), "attached\nincremented\n");
        EXPECT_EQ(test::waitChild(helper.get()), 0);
    }
    TableLock lock(&observer_);
    ASSERT_NE(lock.table(), nullptr);
    EXPECT_EQ(lock.table()->records[0].exeCount, 4 * kEach);
}

// An addition or a change made by one width is what the other reads at its
// next call, both processes living on with the table all along.
TEST_F(MixedWidths, ChangesOfOneWidthAreSeenAtOnceByTheOther) {
    wintest::Session thirtyTwo(kThirtyTwo.probe);
    wintest::Session sixtyFour(kSixtyFour.probe);
    struct Case {
        const char *what;
        wintest::Session *adder;
        wintest::Session *modifier;
    } cases[] = {{"32-bit adds, 64-bit modifies", &thirtyTwo, &sixtyFour},
                 {"64-bit adds, 32-bit modifies", &sixtyFour, &thirtyTwo}};
    int32_t count = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string added = name_ + "x" + std::to_string(count);
        const std::string index = std::to_string(count);
        EXPECT_EQ(c.adder->ask("add " + added + " 1 4 -7 9"), "add " + added + " 0");
        ++count;
        std::string seen = c.modifier->ask("dump", count + 1);
        EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), "count " + std::to_string(count) + "\n");
        EXPECT_NE(seen.find("\n" + index + "|" + added + "|" + added + "|min=1|permit=4|exe=0|active=0|a=-7|b=9|"),
                  std::string::npos)
            << seen;

        EXPECT_EQ(c.modifier->ask("modify " + added + " 3 6"), "modify " + added + " 0");
        seen = c.adder->ask("dump", count + 1);
        EXPECT_NE(seen.find("\n" + index + "|" + added + "|" + added + "|min=3|permit=6|exe=0|active=0|a=-7|b=9|"),
                  std::string::npos)
            << seen;
    }
}

// A holder of either width killed inside a call, holding the table lock or
// a slot with a thread calling without pause, is recovered by the other
// width: its next call gets the lock, and the recount gives the slot back.
TEST_F(MixedWidths, AHolderKilledInsideACallIsRecoveredByTheOtherWidth) {
    struct Case {
        const char *what;
        const Width *killed;
        const Width *survivor;
    } cases[] = {{"32-bit killed, 64-bit recovers", &kThirtyTwo, &kSixtyFour},
                 {"64-bit killed, 32-bit recovers", &kSixtyFour, &kThirtyTwo}};
    wintest::writeFile(kConfig, name_ + " 0 1 0 0\r\n");
    detach(&observer_);
    ASSERT_TRUE(attach(&observer_, Site{kConfig.c_str(), kRegion.c_str(), ""}, platform::kSystem));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wintest::Session survivor(c.survivor->probe);
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::string printed;
            bool held = false;
            auto holder = wintest::tryHolding(c.killed->probe, {"login", name_, "busy"}, &printed, &held);
            // Under the load of the test command's other lanes, Wine has
            // once ended a program it was starting before the program
            // printed a line; such a start is made once more, and is
            // reported, while a second one that fails, or any program that
            // printed something else, fails the test.
            if (!held && printed.empty()) {
                std::fprintf(stderr, "note: %s ended before its first line; started again\n", c.killed->probe.c_str());
                holder = wintest::tryHolding(c.killed->probe, {"login", name_, "busy"}, &printed, &held);
            }
            ASSERT_TRUE(held) << c.killed->probe << " did not get to hold: " << printed;
            ASSERT_EQ(printed, "login " + name_ + " 1\nbusy\n");
            EXPECT_EQ(survivor.ask("login " + name_), "login " + name_ + " 0") << "the permit of one is taken";
            test::killChild(holder.get());
            EXPECT_TRUE(recounted(survivor.ask("refresh")));
            EXPECT_EQ(survivor.ask("login " + name_), "login " + name_ + " 1") << "the slot came back";
            EXPECT_EQ(survivor.ask("logout " + name_), "logout " + name_ + " 1");

            // A call of the other width waits for the lock the killed one
            // holds, and goes on once it is abandoned.
            auto locker = wintest::startHolding(helperOf(*c.killed), {"attach", kRegion, kConfig, "lock"}, &printed);
            ASSERT_EQ(printed, "attached\nlocked\n");
            test::ChildGuard waiting(test::startChild({c.survivor->probe, "refresh"}));
            ASSERT_GT(waiting.pid, 0);
            test::closeInput(&waiting);
            std::string line;
            EXPECT_FALSE(test::readLine(waiting, &line, std::chrono::milliseconds(500)))
                << "the lock is not one for both widths: " << line;
            test::killChild(locker.get());
            if (line.empty()) {
                EXPECT_TRUE(test::readLine(waiting, &line)) << "the call did not go on";
            }
            EXPECT_TRUE(recounted(line)) << line;
            EXPECT_EQ(test::waitChild(&waiting), 0);
            EXPECT_TRUE(recounted(survivor.ask("refresh")));
            EXPECT_EQ(survivor.ask("login " + name_), "login " + name_ + " 1");
            EXPECT_EQ(survivor.ask("logout " + name_), "logout " + name_ + " 1");
        }
    }
}

}  // namespace
}  // namespace sorvik
