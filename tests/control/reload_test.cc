// Reloading the configuration file into a table in use, on a real file: two
// clients of one region stand for a program that holds a slot and the
// administrator's tool; the processes the recount finds are given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/admission.h"
#include "control/liveness.h"
#include "control/recounted_calls.h"
#include "support/child_process.h"
#include "support/fake_processes.h"
#include "support/scratch.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"
#include "table/record_lookup.h"

namespace sorvik {
namespace {

const std::string kFile = "viewer    1\t2   -1   0\r\nreport    1\t1   0   0\r\nold    0\t1   0   0\r\n";

class Reload : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.writeConfig(kFile);
        ASSERT_TRUE(attach(&tool, scratch.site(), test::fakePlatform()));
        ASSERT_TRUE(attach(&program, scratch.site(), platform::kSystem));
        table = tool.attachment.table;
        test::gFakeProcesses.clear();
        test::gFakeProcessesFail = false;
    }
    void TearDown() override {
        detach(&tool);
        detach(&program);
    }
    // The reload as the tool makes it, with `running` the processes it finds.
    int32_t reload(const std::vector<test::FakeProcess> &running = {}, int *error = nullptr) {
        test::gFakeProcesses = running;
        errno = 0;
        const RecountedAnswer answer = runReload(&tool);
        if (error) *error = errno;
        EXPECT_EQ(answer.why, NoTable::none);
        return answer.value;
    }
    // Every record as "name min permit a b exe active message".
    std::vector<std::string> records() {
        TableLock lock(&tool);
        std::vector<std::string> out;
        for (int32_t i = 0; i < recordsInUse(lock.table()); ++i) {
            const ProStru &r = lock.table()->records[i];
            out.push_back(std::string(r.proName) + " " + std::to_string(r.minExeCount) + " " +
                          std::to_string(r.permitExeCount) + " " + std::to_string(r.userParamA) + " " +
                          std::to_string(r.userParamB) + " exe=" + std::to_string(r.exeCount) +
                          " active=" + std::to_string(r.activeTime) + " msg=" + r.message);
        }
        return out;
    }
    // A change saved as a call saves it; errno as it left it.
    int32_t saved(const Change &change, int *error) {
        errno = 0;
        const int32_t result = finishChange(&tool, change);
        *error = errno;
        return result;
    }

    test::ScratchSite scratch;
    Client tool, program;
    ProTable *table = nullptr;
};

TEST_F(Reload, TakesTheFileInWhileAProgramHoldsASlotAndKeepsWhatRunsUnderEachName) {
    ASSERT_EQ(logIn(&program, "viewer"), 1);
    {
        TableLock lock(&program);
        stampActive(&program, lock.table(), "viewer");
        leaveMessage(&program, lock.table(), "viewer", "busy");
        leaveMessage(&program, lock.table(), "report", "idle");
    }
    const int32_t stamped = table->records[0].activeTime;
    // Reordered, one record gone, one new, the settings changed, by sed -i.
    int status = -1;
    test::runProgram({"/bin/sh", "-c",
                      "printf 'report 2 3 4 5\\nViewer 0 5 -1 0\\nnewcomer 0 1 0 0\\n' > \"$1.new\" && "
                      "sed -i 's/^newcomer 0 1/newcomer 1 1/' \"$1.new\" && mv \"$1.new\" \"$1\"",
                      "sh", scratch.configPath},
                     &status);
    ASSERT_EQ(status, 0);
    const std::string edited = scratch.readConfig();

    EXPECT_EQ(reload({{10, "viewer"}}), kDone);
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "report 2 3 4 5 exe=0 active=0 msg=idle",
                             "Viewer 0 5 -1 0 exe=1 active=" + std::to_string(stamped) + " msg=busy",
                             "newcomer 1 1 0 0 exe=0 active=0 msg=",
                         }));
    EXPECT_EQ(scratch.readConfig(), edited) << "a reload writes nothing";
    {
        // The program still holds its slot, under the record's new place.
        EXPECT_TRUE(test::holdsSlot(program));
        {
            TableLock lock(&program);
            EXPECT_EQ(firstByBaseName(&program, lock.table(), "newcomer"), 2) << "the index follows the new records";
        }
        EXPECT_EQ(logOut(&program, "viewer"), 1);
        TableLock lock(&program);
        EXPECT_EQ(lock.table()->records[1].exeCount, 0);
    }
    // The table now holds the file: the next change is saved over it.
    int error = 0;
    Change change;
    {
        TableLock lock(&tool);
        change = changeLimits(&tool, lock.table(), 0, 2, 4);
    }
    EXPECT_EQ(saved(change, &error), kDone) << std::strerror(error);
    EXPECT_EQ(scratch.readConfig(), formatConfig(*table));
}

TEST_F(Reload, ARecordTheFileLacksGoesOnlyWhenNoCopyOfItRuns) {
    const std::string lacking = "viewer 1 2 -1 0\nreport 1 1 0 0\n";
    struct Case {
        const char *what;
        std::vector<test::FakeProcess> running;
        bool fail;
        bool holder;  // the program holds a slot of it
        int32_t result;
    } cases[] = {
        // First, while the count of old is 0 and its permit of 1 lets the program in.
        {"no copy runs, but a live process holds a slot", {}, false, true, kCopiesRun},
        {"a copy runs", {{10, "old"}, {11, "viewer"}}, false, false, kCopiesRun},
        {"the processes cannot be listed", {}, true, false, kCopiesRun},
        {"a copy runs under another name only", {{10, "older"}, {11, "tools\\old"}}, false, false, kDone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = records();
        scratch.writeConfig(lacking);
        test::gFakeProcessesFail = c.fail;
        if (c.holder) {
            ASSERT_EQ(logIn(&program, "old"), 1);
        }
        int error = 0;
        EXPECT_EQ(reload(c.running, &error), c.result);
        if (c.holder) {
            EXPECT_EQ(logOut(&program, "old"), 1);
        }
        test::gFakeProcessesFail = false;
        if (c.result == kCopiesRun) {
            EXPECT_EQ(records().size(), 3u) << "nothing changes";
            EXPECT_EQ(records()[0], before[0]);
            const ReloadReport &report = tool.attachment.journal->reload;
            EXPECT_EQ(report.result, kCopiesRun);
            EXPECT_EQ(report.held, 1);
            EXPECT_STREQ(report.names[0], "old");
        } else {
            EXPECT_EQ(records().size(), 2u);
        }
    }
}

TEST_F(Reload, AFileThatCannotBeTakenWholeIsRefusedAndChangesNothing) {
    std::string tooMany;
    for (int i = 0; i < 351; ++i) tooMany += "p" + std::to_string(i) + " 0 1 0 0\n";
    struct Case {
        const char *what;
        std::function<void(const std::string &)> arrange;
        int32_t result;
        int error;
        int32_t line;
    } cases[] = {
        {"no file", [](const std::string &path) { std::filesystem::remove(path); }, kNoRecord, ENOENT, 0},
        {"a directory", [](const std::string &path) { std::filesystem::create_directory(path); }, kNoRecord, EISDIR,
         0},
        {"a letter in a number on line 2",
         [](const std::string &path) { test::writeFile(path, "viewer 1 2 -1 0\nreport 1 x 0 0\n"); }, kNotSaved,
         EBADMSG, 2},
        {"351 entries", [&](const std::string &path) { test::writeFile(path, tooMany); }, kNotSaved, EFBIG, 351},
    };
    const std::vector<std::string> before = records();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(scratch.configPath);
        c.arrange(scratch.configPath);
        int error = 0;
        EXPECT_EQ(reload({}, &error), c.result);
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(records(), before);
        const ReloadReport &report = tool.attachment.journal->reload;
        EXPECT_EQ(report.result, c.result);
        EXPECT_EQ(report.error, c.error);
        EXPECT_EQ(report.stop.line, c.line);
    }
}

TEST_F(Reload, AReloadOfTheMendedFileEndsTheRefusalOfSavesOfATableLoadedWithoutItsEnd) {
    detach(&tool);
    detach(&program);
    test::ScratchSite broken;
    broken.writeConfig("viewer 1 2 -1 0\n# a comment\nreport 1 1 0 0\n");
    ASSERT_TRUE(attach(&tool, broken.site(), test::fakePlatform()));
    Change change;
    {
        TableLock lock(&tool);
        change = changeLimits(&tool, lock.table(), 0, 1, 3);
    }
    int error = 0;
    EXPECT_EQ(saved(change, &error), kNotSaved);
    EXPECT_EQ(error, EBADMSG);

    broken.writeConfig("viewer 1 2 -1 0\nreport 1 1 0 0\n");
    EXPECT_EQ(reload(), kDone);
    {
        TableLock lock(&tool);
        EXPECT_EQ(lock.table()->records[1].proName, std::string("report"));
        change = changeLimits(&tool, lock.table(), 0, 1, 3);
    }
    EXPECT_EQ(saved(change, &error), kDone) << std::strerror(error);
    EXPECT_EQ(broken.readConfig(), "viewer    1\t3   -1   0\r\nreport    1\t1   0   0\r\n");
}

// A change made before the reload whose save had not yet run, as when its
// saver waits for the turn: saved first when the file may still take it,
// dropped with the table's records when the file was edited, and then its
// call is told that it was not saved.
TEST_F(Reload, AChangeNoSaveHadWrittenIsSavedFirstOrDroppedAndItsCallToldSo) {
    for (const bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "the file edited" : "the file as the table wrote it");
        Change pending;
        {
            TableLock lock(&tool);
            pending = appendRecord(&tool, lock.table(), edited ? "lost" : "kept", {0, 1, 0, 0});
        }
        if (edited) scratch.writeConfig(scratch.readConfig() + "byhand 0 1 0 0\n");
        EXPECT_EQ(reload(), kDone);
        int error = 0;
        if (edited) {
            EXPECT_EQ(saved(pending, &error), kNotSaved);
            EXPECT_EQ(error, kFileChanged);
            TableLock lock(&tool);
            EXPECT_LT(firstByWholeName(&tool, lock.table(), "lost"), 0);
            EXPECT_GE(firstByWholeName(&tool, lock.table(), "byhand"), 0);
        } else {
            EXPECT_EQ(saved(pending, &error), kDone) << std::strerror(error);
            TableLock lock(&tool);
            EXPECT_GE(firstByWholeName(&tool, lock.table(), "kept"), 0);
            EXPECT_NE(scratch.readConfig().find("kept    0\t1   0   0\r\n"), std::string::npos);
        }
    }
    // A change made after the reload is saved as ever.
    Change later;
    {
        TableLock lock(&tool);
        later = appendRecord(&tool, lock.table(), "later", {0, 1, 0, 0});
    }
    int error = 0;
    EXPECT_EQ(saved(later, &error), kDone) << std::strerror(error);
    EXPECT_EQ(scratch.readConfig(), formatConfig(*table));
}

}  // namespace
}  // namespace sorvik
