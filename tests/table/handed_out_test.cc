// Records handed out to clients: the name index leaves a record out while
// some process may still write its name through the pointer it was handed,
// and takes it back once none can. Forked children stand for the other
// processes, each with an attachment of its own, as clients have.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/scratch_site.h"
#include "table/record_lookup.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

constexpr int32_t kRecords = 350;

std::string recordName(int32_t i) { return "rec" + std::to_string(i); }

class HandedOut : public test::ScratchSiteTest {
  protected:
    void SetUp() override {
        std::string config;
        for (int32_t i = 0; i < kRecords; ++i) config += recordName(i) + " 0 5 0 0\n";
        scratch.writeConfig(config);
    }

    // The slots that some process's note still covers, as the platform
    // answers this process.
    static std::vector<int32_t> noted(Client *c) {
        uint32_t held[platform::kMaxHandedOut / 32];
        EXPECT_TRUE(platform::handedOutRecords(&c->attachment.region, held));
        std::vector<int32_t> slots;
        for (int32_t i = 0; i < platform::kMaxHandedOut; ++i)
            if ((held[i / 32] >> (i % 32)) & 1u) slots.push_back(i);
        return slots;
    }

    // The slots noted once the notes of ended processes are gone: the
    // kernel drops a dead process's locks as it tears the process down,
    // which may come just after the test sees it end (when the process is
    // not the test's child, for the test to wait for).
    static std::vector<int32_t> notedOnceSettled(Client *c, const std::vector<int32_t> &expected) {
        std::vector<int32_t> now = noted(c);
        for (int i = 0; i < 500 && now != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = noted(c);
        }
        return now;
    }

    // Enough locked calls for the exposures to be checked once.
    static int32_t exposedAfterACheck(Client *c) {
        for (uint32_t i = 0; i <= kCallsBetweenExposureChecks; ++i) TableLock lock(c);
        TableLock lock(c);
        return c->attachment.journal->names.exposedCount;
    }

    static int32_t lookUp(Client *c, const std::string &baseName) {
        TableLock lock(c);
        return firstByBaseName(c, lock.table(), baseName.c_str());
    }

    // Forks a process that attaches through `system`, is handed the records
    // `slots`, and then lives on when `stays`: until killed, renaming its
    // first record to the name of each line it reads and answering "done".
    test::Child handOutIn(const platform::Platform &system, std::vector<int32_t> slots, bool stays) {
        int commands[2];
        if (pipe(commands) != 0) ADD_FAILURE() << "no pipe";
        test::Child child = test::forkChild([&](int out) {
            close(commands[1]);
            Client mine;
            if (!attach(&mine, scratch.site(), system)) return 1;
            std::vector<ProStru *> pointers;
            for (int32_t slot : slots) {
                TableLock lock(&mine);
                pointers.push_back(handOutRecord(&mine, lock.table(), slot));
            }
            test::sendLine(out, "handed out");
            if (!stays) return 0;
            std::string name;
            char c;
            while (read(commands[0], &c, 1) == 1) {
                if (c != '\n') {
                    name += c;
                    continue;
                }
                // As a client writes: through its pointer, without the lock.
                std::memset(pointers[0]->proName, 0, sizeof pointers[0]->proName);
                std::memcpy(pointers[0]->proName, name.data(), name.size());
                name.clear();
                test::sendLine(out, "done");
            }
            pause();
            return 0;
        });
        close(commands[0]);
        commandsToChild_ = commands[1];
        std::string line;
        EXPECT_TRUE(test::readLine(child, &line)) << "the child was not handed its records";
        return child;
    }

    bool renameThroughChild(const test::Child &child, const std::string &name) {
        const std::string line = name + "\n";
        std::string answer;
        return write(commandsToChild_, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
               test::readLine(child, &answer) && answer == "done";
    }

    void TearDown() override {
        if (commandsToChild_ >= 0) close(commandsToChild_);
        test::ScratchSiteTest::TearDown();
    }

    int commandsToChild_ = -1;
};

// The notes behind the exposures: a note lasts while any process that could
// hold the pointer lasts, the process that was handed it and a child forked
// from it since, and ends with the last of them or with the attachment.
TEST_F(HandedOut, ANoteLastsWhileAProcessThatMayHoldThePointerLasts) {
    Client *c = attached(0);
    EXPECT_TRUE(noted(c).empty());

    for (const bool heirExecutes : {false, true}) {
        SCOPED_TRACE(heirExecutes ? "the heir executes another program" : "the heir keeps the pointers");
        // The holder forks an heir after it was handed records 3 and 7; the
        // heir ends by itself at the latest when the alarm rings, which an
        // exec keeps.
        test::Child holder = test::forkChild([&](int out) {
            Client mine;
            if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
            {
                TableLock lock(&mine);
                handOutRecord(&mine, lock.table(), 7);
                handOutRecord(&mine, lock.table(), 3);
            }
            const pid_t heir = fork();
            if (heir == 0) {
                alarm(30);
                if (heirExecutes) execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
                pause();
                _exit(0);
            }
            test::sendLine(out, std::to_string(heir));
            pause();
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(holder, &line));
        const pid_t heir = static_cast<pid_t>(std::stoi(line));
        EXPECT_EQ(noted(c), (std::vector<int32_t>{3, 7}));

        test::killChild(&holder);
        if (heirExecutes) {
            EXPECT_TRUE(notedOnceSettled(c, {}).empty()) << "a program executed afresh holds no pointer";
        } else {
            EXPECT_EQ(noted(c), (std::vector<int32_t>{3, 7})) << "the heir holds the pointers still";
        }
        kill(heir, SIGKILL);
        EXPECT_TRUE(notedOnceSettled(c, {}).empty()) << "nobody holds the pointers";
    }

    // An attachment let go of takes its notes with it, this process's too.
    Client *other = attached(1);
    {
        TableLock lock(other);
        handOutRecord(other, lock.table(), 0);
    }
    EXPECT_EQ(noted(c), (std::vector<int32_t>{0}));
    detach(other);
    EXPECT_TRUE(noted(c).empty());
}

// The listing of a table (as `sorvikctl list` does it) hands out every
// record; the index serves their names again once the lister has ended,
// while a record whose pointer a live client keeps stays out of it, and a
// name that client writes through its pointer is found.
TEST_F(HandedOut, ExposuresEndWithTheProcessesThatWereHandedThePointers) {
    Client *c = attached(0);
    std::vector<int32_t> every;
    for (int32_t i = 0; i < kRecords; ++i) every.push_back(i);
    test::Child lister = handOutIn(platform::kSystem, every, false);
    EXPECT_EQ(test::waitChild(&lister), 0);
    test::Child keeper = handOutIn(platform::kSystem, {5}, true);

    EXPECT_EQ(exposedAfterACheck(c), 1) << "only the keeper's record may still be written";
    EXPECT_EQ(lookUp(c, recordName(349)), 349);
    ASSERT_TRUE(renameThroughChild(keeper, "renamed"));
    EXPECT_EQ(lookUp(c, "renamed"), 5);
    EXPECT_EQ(lookUp(c, recordName(5)), -1);

    test::killChild(&keeper);
    int32_t exposed = exposedAfterACheck(c);
    for (int i = 0; i < 500 && exposed != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        exposed = exposedAfterACheck(c);
    }
    EXPECT_EQ(exposed, 0);
    EXPECT_EQ(lookUp(c, "renamed"), 5) << "the index takes the record back under the name it holds now";
}

// Where no note can be taken (no descriptor left), the library
// cannot tell when the pointer is dropped, and the record stays out of the
// index for the region's life.
const platform::Platform kWithoutNotes = [] {
    platform::Platform system = platform::kSystem;
    system.noteHandedOut = [](platform::SharedRegion *, int32_t) { return false; };
    return system;
}();

TEST_F(HandedOut, ARecordHandedOutWithoutANoteStaysExposed) {
    Client *c = attached(0);
    test::Child lister = handOutIn(kWithoutNotes, {2, 9}, false);
    EXPECT_EQ(test::waitChild(&lister), 0);
    EXPECT_EQ(exposedAfterACheck(c), 2);
    EXPECT_EQ(lookUp(c, recordName(9)), 9);
}

}  // namespace
}  // namespace sorvik
