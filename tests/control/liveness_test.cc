/*
 * Tests the three per-name changes, stampActive, leaveMessage and resetRunState, called directly
 * on a client's table. Each change acts on every record whose base name matches in any case, and a
 * clock that advances on each read shows that it is read once per record. Messages are cut to
 * their field without touching neighbouring records. Unknown or null names leave the table byte
 * for byte as it was, and a reset takes back the slot a logged-in client holds.
 */
#include "control/liveness.h"

#include <gtest/gtest.h>

#include <cstring>

#include "control/admission.h"
#include "support/scratch.h"
#include "support/scratch_site.h"

namespace sorvik {
namespace {

// Post-increment: each read returns gNow and then advances it, so with gNow at 1000 the first
// record gets 1000, the second 1001 and the next read 1002.
int64_t gNow = 0;
int64_t tickingClock() { return gNow++; }

// A copy of the system platform with only the clock replaced, built once on first use.
const platform::Platform &tickingPlatform() {
    static const platform::Platform kTicking = [] {
        platform::Platform ticking = platform::kSystem;
        ticking.currentTime = tickingClock;
        return ticking;
    }();
    return kTicking;
}

class Liveness : public ::testing::Test {
  protected:
    void SetUp() override {
        // "tools\app" has the base name app, so records 0 and 1 answer to "app" and record 2 to
        // "other"; SetUp gives all three a count of 2, activeTime 50 and the message "before" so
        // that untouched fields show.
        scratch.writeConfig("app 1 5 0 0\ntools\\app 0 5 0 0\nother 0 5 0 0\n");
        ASSERT_TRUE(attach(&client, scratch.site(), tickingPlatform()));
        table = client.attachment.table;
        for (int i = 0; i < 3; ++i) {
            test::setRunningCount(&client, i, 2);
            table->records[i].activeTime = 50;
            std::strcpy(table->records[i].message, "before");
        }
    }
    void TearDown() override { detach(&client); }
    test::ScratchSite scratch;
    Client client;
    ProTable *table = nullptr;
};

TEST_F(Liveness, ActsOnEveryRecordWithTheBaseName) {
    gNow = 1000;
    stampActive(&client, table, "APP");
    EXPECT_EQ(table->records[0].activeTime, 1000);
    EXPECT_EQ(table->records[1].activeTime, 1001) << "the clock is read for each record";
    EXPECT_EQ(table->records[2].activeTime, 50);

    leaveMessage(&client, table, "app", "hi");
    EXPECT_STREQ(table->records[0].message, "hi");
    EXPECT_STREQ(table->records[1].message, "hi");
    EXPECT_STREQ(table->records[2].message, "before");

    // Both app records lose their count, time and message, while record 2 keeps its count of 2.
    resetRunState(&client, table, "app");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(table->records[i].activeTime, -1);
        EXPECT_EQ(table->records[i].exeCount, 0);
        EXPECT_STREQ(table->records[i].message, "");
        EXPECT_EQ(table->records[i].permitExeCount, 5) << "settings stay";
    }
    EXPECT_EQ(table->records[2].exeCount, 2);

    stampActive(&client, table, "app");
    // The third clock read, after 1000 and 1001.
    EXPECT_EQ(table->records[0].activeTime, 1002) << "a report after a reset replaces -1";
}

TEST_F(Liveness, MessagesNeverPassTheirField) {
    struct Case {
        std::string text, stored;
    } cases[] = {{"", ""},
                 {"exactly19characters", "exactly19characters"},
                 {"twenty characters!!!", "twenty characters!!"},
                 {std::string(5000, 'x'), std::string(19, 'x')}};
    for (const Case &c : cases) {
        // A copy of the record before the target, compared afterwards to show the write stayed
        // inside its own message field.
        const ProStru next = table->records[1];
        leaveMessage(&client, table, "other", c.text.c_str());
        EXPECT_EQ(std::string(table->records[2].message), c.stored);
        EXPECT_EQ(table->records[2].activeTime, 50) << "a message touches nothing else";
        EXPECT_EQ(table->records[2].exeCount, 2);
        EXPECT_EQ(std::memcmp(&next, &table->records[1], sizeof next), 0);
        // Record 3 lies past the three records in use.
        EXPECT_EQ(table->records[3].proName[0], '\0') << "the next slot is untouched";
    }
}

TEST_F(Liveness, UnknownAndNullNamesChangeNothing) {
    // A whole copy of the table, so the memcmp below catches a stray write anywhere.
    const ProTable before = *table;
    stampActive(&client, table, "ghost");
    leaveMessage(&client, table, "ghost", "x");
    resetRunState(&client, table, "ghost");
    stampActive(&client, table, nullptr);
    leaveMessage(&client, table, nullptr, "x");
    leaveMessage(&client, table, "app", nullptr);
    resetRunState(&client, table, nullptr);
    EXPECT_EQ(std::memcmp(&before, table, sizeof before), 0);
}

TEST_F(Liveness, AResetTakesTheCopyALoggedInProcessWouldGiveBack) {
    ASSERT_EQ(logIn(&client, "other"), 1);
    // The reset zeroes the count, and with it the slot this client held, so the later logOut has
    // nothing to give back.
    resetRunState(&client, table, "other");
    EXPECT_FALSE(test::holdsSlot(client)) << "the reset took the slot back";
    EXPECT_EQ(logOut(&client, "other"), 0) << "so there is none to give back";
    EXPECT_EQ(logIn(&client, "other"), 1) << "and the process can take one again";
    EXPECT_EQ(table->records[2].exeCount, 1);
    EXPECT_EQ(logOut(&client, "other"), 1);
}

}  // namespace
}  // namespace sorvik
