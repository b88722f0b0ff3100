// Execution admission with two simulated processes: two clients attached to
// one region, each with its own slot flag.
#include "control/admission.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <unistd.h>

#include <cstring>

#include "control/recounted_calls.h"
#include "support/fake_processes.h"
#include "support/scratch.h"
#include "support/scratch_site.h"
#include "table/accessors.h"

namespace sorvik {
namespace {

class Admission : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(attach(&a, scratch.site(), test::fakePlatform()));
        ASSERT_TRUE(attach(&b, scratch.site(), platform::kSystem));
        table = a.attachment.table;
    }
    void TearDown() override {
        detach(&a);
        detach(&b);
    }
    // A record written straight into the table, counting `running` copies.
    int add(const char *name, int32_t min, int32_t permit, uint32_t running = 0) {
        ProStru &r = table->records[table->proCount];
        std::strcpy(r.proName, name);
        r.minExeCount = min;
        r.permitExeCount = permit;
        const int index = table->proCount++;
        test::bindRecords(&a);
        test::setRunningCount(&a, index, running);
        return index;
    }
    // A question as a process asks it, through client `a`, with `running`
    // the processes the recount finds.
    int32_t ask(RecountedCall::Kind question, const char *name, const std::vector<test::FakeProcess> &running = {}) {
        test::gFakeProcesses = running;
        test::gFakeProcessesFail = false;
        const RecountedAnswer answer = runRecounted(&a, {question, name});
        EXPECT_EQ(answer.why, NoTable::none);
        return answer.value;
    }
    int32_t exe(int i) const { return table->records[i].exeCount; }

    test::ScratchSite scratch;
    Client a, b;
    ProTable *table = nullptr;
};

TEST_F(Admission, UnknownNamesAreNoError) {
    EXPECT_EQ(logIn(&a, "ghost"), 1);
    EXPECT_FALSE(test::holdsSlot(a)) << "nothing was taken";
    EXPECT_EQ(logOut(&a, "ghost"), 0);
    EXPECT_EQ(logIn(&a, "ghost"), 1);
    EXPECT_EQ(ask(RecountedCall::canExecute, "ghost"), 1);
    EXPECT_EQ(ask(RecountedCall::isExecuting, "ghost"), 0);
    EXPECT_EQ(ask(RecountedCall::mustReExecute, "ghost"), 0);
    EXPECT_EQ(logIn(&a, nullptr), 1) << "a null name is a name no record holds";
    EXPECT_EQ(logOut(&a, nullptr), 0);
}

// A recount that could not see the processes decides nothing that the
// processes it missed could make wrong: no copy more may start, none must,
// and no record goes as if none ran. The stored count stands.
TEST_F(Admission, AFailedRecountLetsNothingStartAndNothingGo) {
    add("app", 3, 5, 2);
    add("idle", 1, 5, 0);
    test::gFakeProcesses = {{10, "app"}};
    test::gFakeProcessesFail = true;
    const struct {
        RecountedCall call;
        int32_t answer;
    } cases[] = {
        {{RecountedCall::canExecute, "app"}, 0},   {{RecountedCall::isExecuting, "app"}, 1},
        {{RecountedCall::mustReExecute, "app"}, 0}, {{RecountedCall::canExecute, "idle"}, 0},
        {{RecountedCall::isExecuting, "idle"}, 0},  {{RecountedCall::mustReExecute, "idle"}, 0},
        {{RecountedCall::remove, "idle"}, kCopiesRun},
        {{RecountedCall::modify, "app", {0, 1, 0, 0}}, kCopiesRun},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(runRecounted(&a, c.call).value, c.answer)
            << c.call.kind << " " << c.call.name;
        EXPECT_EQ(exe(0), 2) << "the stored count stands";
        EXPECT_EQ(exe(1), 0);
    }
    EXPECT_EQ(table->proCount, 2) << "no record went";
    test::gFakeProcessesFail = false;
    // A partial view keeps the higher count it cannot disprove.
    test::gFakeCoverage = platform::WalkCoverage::othersHidden;
    EXPECT_EQ(runRecounted(&a, {RecountedCall::canExecute, "app"}).value, 1);
    EXPECT_EQ(exe(0), 2);
    test::gFakeProcesses = {{10, "app"}, {11, "app"}, {12, "app"}, {13, "app"}, {14, "app"}};
    EXPECT_EQ(runRecounted(&a, {RecountedCall::canExecute, "app"}).value, 0);
    EXPECT_EQ(exe(0), 5) << "but raises it to what it sees";
    test::gFakeCoverage = platform::WalkCoverage::whole;
}

// What such a process answers is the exported boundary's to say; here, that
// no call of one is answered as if it had a table, not even for a name that
// no record holds, and that none takes a snapshot or changes errno.
TEST_F(Admission, AProcessWithoutTheTableAnswersNothingFromOne) {
    add("app", 0, 5);
    Client none;
    none.attachment.platform = &test::fakePlatform();
    none.attachment.error = EACCES;
    const RecountedCall calls[] = {
        {RecountedCall::canExecute, "app"},   {RecountedCall::canExecute, "ghost"},
        {RecountedCall::isExecuting, "app"},  {RecountedCall::mustReExecute, "app"},
        {RecountedCall::add, "new", {0, 1, 0, 0}}, {RecountedCall::modify, "app", {0, 1, 0, 0}},
        {RecountedCall::remove, "app"},
    };
    for (const RecountedCall &call : calls) {
        test::gFakeProcessesVisited = 0;
        errno = 0;
        EXPECT_EQ(runRecounted(&none, call).why, NoTable::noRegion) << call.kind << " " << call.name;
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(test::gFakeProcessesVisited, 0u) << "no snapshot without a table";
    }
    EXPECT_EQ(table->proCount, 1) << "nothing changed";
}

TEST_F(Admission, LimitsHoldAcrossProcesses) {
    const int app = add("app", 0, 2, 1);
    EXPECT_EQ(logIn(&a, "app"), 1);
    EXPECT_EQ(exe(app), 2);
    EXPECT_EQ(logIn(&b, "APP"), 0) << "no free slot for the second process";
    EXPECT_FALSE(test::holdsSlot(b));
    EXPECT_EQ(logOut(&a, "app"), 1);
    EXPECT_EQ(exe(app), 1);
    EXPECT_EQ(logIn(&b, "app"), 1);
}

// One slot per process, given back by a logout under any name some record
// holds, whichever record it belongs to.
TEST_F(Admission, AProcessHoldsOneSlotAtATime) {
    add("app", 0, 5);
    add("other", 0, 5);
    ASSERT_EQ(logIn(&a, "app"), 1);
    EXPECT_EQ(logIn(&a, "other"), 0);
    EXPECT_EQ(logIn(&a, "ghost"), 0) << "tested before any lookup";
    EXPECT_EQ(logOut(&a, "ghost"), 0);
    EXPECT_TRUE(test::holdsSlot(a)) << "a name that no record holds is no logout";
    EXPECT_EQ(logOut(&a, "other"), 1) << "the slot held is given back, whatever name the logout bears";
    EXPECT_FALSE(test::holdsSlot(a));
    EXPECT_EQ(exe(0), 0) << "to the record it was taken of";
    EXPECT_EQ(exe(1), 0);
    EXPECT_EQ(logOut(&a, "app"), 0) << "nothing held any more";
}

TEST_F(Admission, BoundsOfZeroOrBelowRefuse) {
    struct Case {
        int32_t min, permit;
        int32_t login, can, must;
    } cases[] = {{0, 0, 0, 0, 0}, {-1, -1, 0, 0, 0}, {1, 1, 1, 1, 1}, {3, 2, 1, 1, 1}};
    for (const Case &c : cases) {
        table->proCount = 0;
        add("app", c.min, c.permit);
        Client fresh;
        ASSERT_TRUE(attach(&fresh, scratch.site(), platform::kSystem));
        EXPECT_EQ(ask(RecountedCall::canExecute, "app"), c.can) << c.min << "/" << c.permit;
        EXPECT_EQ(ask(RecountedCall::mustReExecute, "app"), c.must) << c.min << "/" << c.permit;
        EXPECT_EQ(logIn(&fresh, "app"), c.login) << c.min << "/" << c.permit;
        detach(&fresh);
    }
}

TEST_F(Admission, FirstMatchRulesWithOneBaseNameTwice) {
    const int first = add("app", 1, 1, 0);
    const int second = add("tools\\app", 0, 5, 1);
    EXPECT_EQ(logIn(&a, "app"), 1) << "the first record has a free slot";
    EXPECT_EQ(exe(first), 1);
    EXPECT_EQ(logIn(&b, "app"), 0) << "the first is full; the second is never tried";
    EXPECT_EQ(exe(second), 1);
    EXPECT_EQ(logOut(&a, "app"), 1);
    EXPECT_EQ(exe(first), 0) << "the slot goes back to the record it came from";
    EXPECT_EQ(exe(second), 1);

    // The questions look only at the first record.
    test::setRunningCount(&a, second, 4);
    EXPECT_EQ(ask(RecountedCall::isExecuting, "app", {{9, "app"}}), 1);
    EXPECT_EQ(exe(first), 1);
    EXPECT_EQ(exe(second), 4);
    EXPECT_EQ(ask(RecountedCall::mustReExecute, "app", {}), 1);
}

// A count is the copies that run plus the live holders whose copy is not
// among them: a recount never forgets a live holder, and counts a launcher
// and the command it started once.
TEST_F(Admission, ARecountKeepsEveryLiveHolderOnce) {
    const int app = add("app", 1, 3, 0);
    const auto self = static_cast<uint32_t>(getpid());
    ASSERT_EQ(logIn(&a, "app"), 1);
    EXPECT_EQ(exe(app), 1);
    EXPECT_EQ(ask(RecountedCall::isExecuting, "app"), 1) << "nothing by that name runs, but a slot is held";
    EXPECT_EQ(exe(app), 1);
    EXPECT_EQ(ask(RecountedCall::canExecute, "app", {{1, "app"}, {2, "app.exe"}, {3, "APP"}}), 0);
    EXPECT_EQ(exe(app), 4) << "three copies run, and the holder started none of them";
    EXPECT_EQ(ask(RecountedCall::canExecute, "app", {{1, "app"}, {2, "app.exe", self}}), 1);
    EXPECT_EQ(exe(app), 2) << "the holder's own command counts once";
    EXPECT_EQ(ask(RecountedCall::isExecuting, "app", {{self, "app"}}), 1);
    EXPECT_EQ(exe(app), 1) << "as does a holder that is a copy itself";
    EXPECT_EQ(logOut(&a, "app"), 1);
    EXPECT_EQ(exe(app), 0);
    EXPECT_EQ(ask(RecountedCall::isExecuting, "app"), 0);

    // Two holders of the record, one of which has gone.
    ASSERT_EQ(logIn(&a, "app"), 1);
    Client gone;
    ASSERT_TRUE(attach(&gone, scratch.site(), platform::kSystem));
    ASSERT_EQ(logIn(&gone, "app"), 1);
    EXPECT_EQ(exe(app), 2);
    detach(&gone);
    EXPECT_EQ(exe(app), 2) << "until the next recount";
    EXPECT_EQ(ask(RecountedCall::isExecuting, "app"), 1);
    EXPECT_EQ(exe(app), 1) << "a holder whose attachment has gone counts no more";
}

TEST_F(Admission, NamesMatchTheBaseNameInAnyCaseButNeverAPath) {
    add("d:\\apps\\Viewer", 1, 2);
    EXPECT_EQ(ask(RecountedCall::canExecute, "VIEWER", {{1, "viewer"}, {2, "apps"}}), 1);
    EXPECT_EQ(exe(0), 1) << "a copy counts by the record's baseName";
    EXPECT_EQ(logIn(&a, "apps\\viewer"), 1) << "a name with a backslash matches no record";
    EXPECT_FALSE(test::holdsSlot(a));
    EXPECT_EQ(logIn(&a, "viewe"), 1);
    EXPECT_FALSE(test::holdsSlot(a)) << "a prefix is no match";
}

}  // namespace
}  // namespace sorvik
