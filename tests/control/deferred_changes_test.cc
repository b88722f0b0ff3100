// Changes asked for from a signal handler while its thread is inside a call:
// kept by the call, carried out in order under the lock before the call
// lets go of it or returns. The handlers here run through raise(), which
// runs them on the calling thread before it returns, as a signal from
// outside would at any instant.
#include "control/deferred_changes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "control/admission.h"
#include "support/scratch.h"
#include "support/scratch_site.h"
#include "table/accessors.h"
#include "table/record_lookup.h"

namespace sorvik {
namespace {

// What the handler does this time, and what each change kept by it answered.
void (*gInHandler)() = nullptr;
// Fixed room, since the handler may not allocate.
Deferral gDeferralRoom[64];
// The number of answers filled in gDeferralRoom; deferrals() copies just that filled prefix so
// that a test can compare it with an expected vector.
size_t gDeferralCount = 0;
std::vector<Deferral> deferrals() { return std::vector<Deferral>(gDeferralRoom, gDeferralRoom + gDeferralCount); }

// With no action set, a SIGUSR1 does nothing.
void onSignal(int) {
    if (gInHandler) gInHandler();
}

// Once all 64 entries are filled, deferChange is no longer called at all, so further requests are
// neither kept nor counted.
void keep(DeferredChange::Kind kind, const char *name, const char *text = nullptr) {
    if (gDeferralCount < std::size(gDeferralRoom)) gDeferralRoom[gDeferralCount++] = deferChange(kind, name, text);
}

// The order in which changes were carried out, by their text.
std::vector<std::string> gCarriedOut;
bool gRaiseWhileCarryingOut = false;
// Notes the text before carrying out the change, so gCarriedOut shows the order in which the call
// hands changes over; a change kept without text notes an empty string, as the first test expects.
void carryOutAndNote(Client *client, ProTable *table, const DeferredChange &change) {
    gCarriedOut.push_back(change.text);
    carryOutChange(client, table, change);
    // The flag is cleared before raising so that only one nested signal fires; its handler keeps
    // "late" while the call is still carrying out earlier changes.
    if (gRaiseWhileCarryingOut) {
        gRaiseWhileCarryingOut = false;
        gInHandler = [] { keep(DeferredChange::leaveMessage, "app", "late"); };
        raise(SIGUSR1);
    }
}

class DeferredChanges : public ::testing::Test {
  protected:
    void SetUp() override {
        // Two records, app at index 0 and other at index 1.
        scratch.writeConfig("app 0 5 0 0\nother 0 5 0 0\n");
        ASSERT_TRUE(attach(&client, scratch.site(), platform::kSystem));
        table = client.attachment.table;
        // The old action is saved in `previous` so that TearDown can put it back.
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigaction(SIGUSR1, &action, &previous);
        // These globals outlive each test, so every test starts them afresh.
        gInHandler = nullptr;
        gDeferralCount = 0;
        gCarriedOut.clear();
        gRaiseWhileCarryingOut = false;
    }
    void TearDown() override {
        sigaction(SIGUSR1, &previous, nullptr);
        detach(&client);
    }
    // The handler runs `inHandler` while the thread is inside a call.
    static void signal(void (*inHandler)()) {
        gInHandler = inHandler;
        raise(SIGUSR1);
    }
    test::ScratchSite scratch;
    Client client;
    ProTable *table = nullptr;
    struct sigaction previous {};
};

TEST_F(DeferredChanges, KeptWhileTheLockIsHeldAndCarriedOutInOrderBeforeItIsLetGo) {
    {
        // While `call` lives the thread is inside a call whose kept changes go through
        // carryOutAndNote; insideCall is false again once it ends.
        OuterCall call(&client, carryOutAndNote);
        EXPECT_TRUE(insideCall());
        {
            TableLock lock(&client);
            ASSERT_TRUE(lock.table());
            signal([] {
                keep(DeferredChange::leaveMessage, "app", "first");
                // "APP" names record 0 as well, since names match in any case.
                keep(DeferredChange::stampActive, "APP");
                keep(DeferredChange::leaveMessage, "app", "second");
            });
            EXPECT_STREQ(table->records[0].message, "") << "nothing is done while the call holds the lock";
            EXPECT_EQ(table->records[0].activeTime, 0);
        }
        // Read after the lock's scope ends: the changes were carried out in the order kept, and
        // the stamp, which has no text, notes "".
        EXPECT_EQ(gCarriedOut, (std::vector<std::string>{"first", "", "second"}));
        EXPECT_STREQ(table->records[0].message, "second") << "the later message wins";
        EXPECT_GT(table->records[0].activeTime, 0);
        EXPECT_STREQ(table->records[1].message, "") << "other records stay";
    }
    EXPECT_FALSE(insideCall());
    EXPECT_EQ(deferrals(), std::vector<Deferral>(3, Deferral::kept));
}

TEST_F(DeferredChanges, KeptWhileNoLockIsHeldAndCarriedOutWhenTheCallReturns) {
    // The slot taken here makes the count 1, which the kept logOut gives back.
    ASSERT_EQ(logIn(&client, "app"), 1);
    {
        OuterCall call(&client, carryOutAndNote);
        // As while a snapshot is taken, outside the lock.
        signal([] {
            keep(DeferredChange::logOut, "app");
            keep(DeferredChange::resetRunState, "other");
        });
        EXPECT_EQ(table->records[0].exeCount, 1);
        EXPECT_TRUE(test::holdsSlot(client));
    }
    EXPECT_EQ(table->records[0].exeCount, 0) << "the slot is given back";
    EXPECT_FALSE(test::holdsSlot(client));
    // A reset leaves activeTime at -1.
    EXPECT_EQ(table->records[1].activeTime, -1) << "and the other record reset";
    EXPECT_EQ(gCarriedOut.size(), 2u);
}

TEST_F(DeferredChanges, TheNewestIsDroppedWhenTheRoomIsFullAndTheRoomIsFreeAgainOnceCarriedOut) {
    OuterCall call(&client, carryOutAndNote);
    {
        TableLock lock(&client);
        signal([] {
            char text[8] = "m0";
            // i runs from 0 to kDeferredChanges, one more change than the room holds, so only the
            // last is answered dropped.
            for (uint32_t i = 0; i <= kDeferredChanges; ++i) {
                text[1] = static_cast<char>('0' + i);
                keep(DeferredChange::leaveMessage, "app", text);
            }
        });
    }
    std::vector<Deferral> expected(kDeferredChanges, Deferral::kept);
    expected.push_back(Deferral::dropped);
    EXPECT_EQ(deferrals(), expected);
    EXPECT_EQ(gCarriedOut.size(), kDeferredChanges);
    // Every kept message goes to app, so the last one kept wins.
    EXPECT_EQ(std::string(table->records[0].message), "m" + std::to_string(kDeferredChanges - 1));

    // The second round fills the room again; all of it is kept, which shows that carrying out the
    // first round emptied it.
    gDeferralCount = 0;
    {
        TableLock lock(&client);
        signal([] {
            for (uint32_t i = 0; i < kDeferredChanges; ++i) keep(DeferredChange::leaveMessage, "other", "again");
        });
    }
    EXPECT_EQ(deferrals(), std::vector<Deferral>(kDeferredChanges, Deferral::kept));
    EXPECT_STREQ(table->records[1].message, "again");
}

TEST_F(DeferredChanges, AChangeKeptWhileOthersAreCarriedOutIsCarriedOutBeforeTheLockIsLetGo) {
    {
        OuterCall call(&client, carryOutAndNote);
        TableLock lock(&client);
        gRaiseWhileCarryingOut = true;
        signal([] {
            keep(DeferredChange::leaveMessage, "app", "a");
            keep(DeferredChange::leaveMessage, "app", "b");
        });
    }
    // "late", kept while "a" was being carried out, goes after "b" and is still carried out before
    // the lock is let go.
    EXPECT_EQ(gCarriedOut, (std::vector<std::string>{"a", "b", "late"}));
    EXPECT_STREQ(table->records[0].message, "late");
}

TEST_F(DeferredChanges, NothingIsKeptThatCouldChangeNoRecordOrOutsideACall) {
    struct Case {
        const char *what;
        DeferredChange::Kind kind;
        const char *name;
        const char *text;
    };
    // One character past the longest name a record holds.
    static const std::string kTooLong(kMaxNameLength + 1, 'a');
    const Case cases[] = {
        {"a null name", DeferredChange::logOut, nullptr, nullptr},
        {"a name longer than a record holds", DeferredChange::stampActive, kTooLong.c_str(), nullptr},
        {"a message without text", DeferredChange::leaveMessage, "app", nullptr},
    };
    EXPECT_FALSE(insideCall());
    // No OuterCall exists yet, so the change has no call to be kept for.
    EXPECT_EQ(deferChange(DeferredChange::leaveMessage, "app", "outside"), Deferral::nothingToDo)
        << "outside a call there is nothing to keep it for";
    OuterCall call(&client, carryOutAndNote);
    for (const Case &c : cases) EXPECT_EQ(deferChange(c.kind, c.name, c.text), Deferral::nothingToDo) << c.what;
    // The longest name a record holds is kept whole, and a long message cut
    // as the field cuts it.
    const std::string longest(kMaxNameLength, 'b');
    // Named as a client names it, through the pointer it was handed.
    ProStru *renamed;
    {
        TableLock lock(&client);
        renamed = handOutRecord(&client, lock.table(), 1);
    }
    std::strcpy(renamed->proName, longest.c_str());
    EXPECT_EQ(deferChange(DeferredChange::leaveMessage, longest.c_str(), "a message longer than its field"),
              Deferral::kept);
    { TableLock lock(&client); }
    // The 19 characters the message field keeps.
    EXPECT_STREQ(table->records[1].message, "a message longer th");
    EXPECT_TRUE(gCarriedOut.size() == 1);
}

TEST_F(DeferredChanges, WhatTheParentsHandlersKeptIsForgottenInAForkedChildThatStaysInsideTheCall) {
    OuterCall call(&client, carryOutAndNote);
    signal([] { keep(DeferredChange::leaveMessage, "app", "parent's"); });
    // Drops what was kept without leaving the call, so the lock scope below carries out nothing.
    forgetInheritedChanges();
    EXPECT_TRUE(insideCall());
    { TableLock lock(&client); }
    EXPECT_TRUE(gCarriedOut.empty());
    EXPECT_STREQ(table->records[0].message, "");
}

TEST_F(DeferredChanges, WhatCannotBeCarriedOutForWantOfATableIsDropped) {
    // Never attached, so the kept logOut has no table to act on and is dropped when the call ends.
    Client detached;
    {
        OuterCall call(&detached, carryOutAndNote);
        signal([] { keep(DeferredChange::logOut, "app"); });
    }
    EXPECT_FALSE(insideCall());
    EXPECT_TRUE(gCarriedOut.empty());
}

}  // namespace
}  // namespace sorvik
