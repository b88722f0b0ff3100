// Slots held by identity, in real processes: a count is the copies that run
// plus the live slot holders whose copy is not among them, so no recount
// forgets a launcher's login and no logout takes away a copy that another
// process still runs or holds. Launchers are probes (which do not bear the
// record's name) that start a sleeper named as the record as their child;
// copies that log themselves in are probes that bear the record's name.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/probe_session.h"
#include "support/tool_launch.h"

namespace sorvik {
namespace {

using test::ProbeSession;

class Admission : public ::testing::Test {
  protected:
    void SetUp() override { test::removeRegion(test::kSiteRunDir, test::kSiteRegion); }
    void TearDown() override {
        sessions.clear();
        holder.reset();
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::remove(test::kSiteConfig.c_str());
    }
    void useTable(const std::string &config) { holder = test::freshTable(config); }

    // A probe that bears `name`, as a program of that name that links the
    // library does: a copy of it under that file name.
    ProbeSession &copyNamed(const std::string &name) {
        // Beside the sleepers, in a directory of its own, under the same name.
        std::filesystem::create_directories(sleepers.path("linked"));
        const std::string path = sleepers.path("linked/" + name);
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(test::kProbe, path);
        sessions.push_back(std::make_unique<ProbeSession>(std::vector<std::string>{}, std::vector<std::string>{path}));
        return *sessions.back();
    }
    // A probe under its own name: a launcher, or a bystander.
    ProbeSession &other() {
        sessions.push_back(std::make_unique<ProbeSession>());
        return *sessions.back();
    }
    // Has `launcher` start a copy of the sleeper named `name` as its child,
    // as a launcher starts its command; the child's pid.
    pid_t startChild(ProbeSession &launcher, const std::string &name) {
        const std::string path = sleepers.path(name);
        if (!std::filesystem::exists(path)) std::filesystem::copy_file(test::kSleeperPath, path);
        const std::string answer = launcher.ask("child " + path);
        EXPECT_EQ(answer.rfind("child ", 0), 0u) << answer;
        const pid_t pid = std::stoi(answer.substr(6));
        EXPECT_TRUE(test::eventually([&] { return test::runsProgram(pid, path); })) << path << " did not start";
        return pid;
    }
    // The count the table holds for record `index` after `who` recounted it.
    std::string recounted(ProbeSession &who, int index = 0) {
        who.ask("refresh");
        return who.ask("exe " + std::to_string(index));
    }

    test::Sleepers sleepers;  // the directory that holds the named copies
    std::unique_ptr<ProbeSession> holder;
    std::vector<std::unique_ptr<ProbeSession>> sessions;
    const std::string job = test::uniqueName("job");
};

// A recount between a launcher's login and its command's start sees no copy
// running, yet the launcher's slot stays counted; once the command runs, the
// launcher and its command count once; once it has ended, the launcher again
// counts on its own until it logs out.
TEST_F(Admission, ARecountNeverForgetsALaunchersSlot) {
    useTable(job + " 0 1 -1 0\n");
    ProbeSession &launcher = other();
    ProbeSession &bystander = other();
    ASSERT_EQ(launcher.ask("login " + job), "login " + job + " 1");
    EXPECT_EQ(recounted(bystander), "exe 0 1") << "the launcher holds the slot before its command starts";
    EXPECT_EQ(bystander.ask("can " + job), "can " + job + " 0");
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 0") << "a second launcher passes the permit";

    const pid_t command = startChild(launcher, job);
    EXPECT_EQ(recounted(bystander), "exe 0 1") << "the launcher and its command are one copy";
    EXPECT_EQ(bystander.ask("is " + job), "is " + job + " 1");

    kill(command, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !test::runsProgram(command, sleepers.path(job)); }));
    EXPECT_EQ(recounted(bystander), "exe 0 1") << "the launcher holds the slot until it logs out";
    EXPECT_EQ(launcher.ask("logout " + job), "logout " + job + " 1");
    EXPECT_EQ(bystander.ask("exe 0"), "exe 0 0");
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 1");
}

// A copy that logs itself in and a launcher whose command ended but which
// has not yet logged out: the recount counts both, and the launcher's logout
// takes only its own slot, so no third copy passes a permit of two.
TEST_F(Admission, ALogoutAfterARecountTakesOnlyItsOwnSlot) {
    useTable(job + " 0 2 -1 0\n");
    ProbeSession &self = copyNamed(job);
    ASSERT_EQ(self.ask("login " + job), "login " + job + " 1");
    ProbeSession &launcher = other();
    ASSERT_EQ(launcher.ask("login " + job), "login " + job + " 1");
    const pid_t command = startChild(launcher, job);
    ProbeSession &bystander = other();
    EXPECT_EQ(recounted(bystander), "exe 0 2");

    kill(command, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !test::runsProgram(command, sleepers.path(job)); }));
    EXPECT_EQ(recounted(bystander), "exe 0 2") << "the launcher still holds its slot";
    EXPECT_EQ(launcher.ask("logout " + job), "logout " + job + " 1");
    EXPECT_EQ(bystander.ask("exe 0"), "exe 0 1") << "the copy that logged itself in still runs";
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 1");
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 0") << "a third copy passes a permit of two";
}

// A copy that a recount has already counted as running takes its own slot
// without counting twice; a copy started by hand beside it then fills the
// permit.
TEST_F(Admission, ACopyCountedBeforeItLogsInTakesItsSlotOnce) {
    useTable(job + " 0 2 -1 0\n");
    ProbeSession &self = copyNamed(job);
    ProbeSession &bystander = other();
    EXPECT_EQ(recounted(bystander), "exe 0 1");
    EXPECT_EQ(self.ask("login " + job), "login " + job + " 1");
    EXPECT_EQ(bystander.ask("exe 0"), "exe 0 1") << "one copy runs, and holds its slot";
    EXPECT_EQ(recounted(bystander), "exe 0 1");
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 1") << "the second of two slots";
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 0");
    EXPECT_EQ(self.ask("logout " + job), "logout " + job + " 1");
    EXPECT_EQ(self.ask("login " + job), "login " + job + " 1") << "a slot given back can be taken again";
    EXPECT_EQ(other().ask("login " + job), "login " + job + " 0");

    // At a permit of one, the only copy still gets its slot.
    sessions.clear();
    useTable(job + " 0 1 -1 0\n");
    ProbeSession &only = copyNamed(job);
    EXPECT_EQ(recounted(other()), "exe 0 1");
    EXPECT_EQ(only.ask("login " + job), "login " + job + " 1");
}

// A holder that dies stops counting at the next recount, however it died;
// one that lives keeps counting through every recount.
TEST_F(Admission, ADeadHolderCountsUntilTheNextRecountOnly) {
    useTable(job + " 0 2 -1 0\n");
    ProbeSession &dies = other();
    ProbeSession &lives = other();
    ASSERT_EQ(dies.ask("login " + job), "login " + job + " 1");
    ASSERT_EQ(lives.ask("login " + job), "login " + job + " 1");
    dies.kill();
    ProbeSession &bystander = other();
    EXPECT_EQ(bystander.ask("exe 0"), "exe 0 2");
    EXPECT_EQ(recounted(bystander), "exe 0 1");
    EXPECT_EQ(recounted(bystander), "exe 0 1");
    EXPECT_EQ(lives.ask("logout " + job), "logout " + job + " 1");
    EXPECT_EQ(recounted(bystander), "exe 0 0");
}

// Records named with a directory or with the extension that task names drop
// count their copies as every call sees them.
TEST_F(Admission, EveryCallCountsRecordsNamedWithADirectoryOrAnExtension) {
    const std::string pathJob = test::uniqueName("pathjob");
    const std::string report = test::uniqueName("report");
    const struct {
        const char *what;
        std::string record;  // as the file holds it
        std::string asked;   // the name the calls are given
        std::vector<std::string> copies;  // file names of the copies run
    } cases[] = {
        {"a directory", "c:\\apps\\" + pathJob, pathJob, {pathJob, pathJob}},
        {"an extension", report + ".exe", report + ".exe", {report, report + ".exe"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        useTable(c.record + " 3 1 -1 0\n");
        std::vector<pid_t> running;
        for (const std::string &copy : c.copies) running.push_back(sleepers.start(copy));
        ProbeSession &asker = other();
        EXPECT_EQ(asker.ask("refresh").substr(0, 8), "refresh ");
        EXPECT_EQ(asker.ask("exe 0"), "exe 0 2");
        EXPECT_EQ(asker.ask("can " + c.asked), "can " + c.asked + " 0");
        EXPECT_EQ(asker.ask("is " + c.asked), "is " + c.asked + " 1");
        EXPECT_EQ(asker.ask("must " + c.asked), "must " + c.asked + " 1");
        EXPECT_EQ(asker.ask("login " + c.asked), "login " + c.asked + " 0") << "two run at a permit of one";
        for (const pid_t pid : running) sleepers.stop(pid);
        EXPECT_EQ(asker.ask("can " + c.asked), "can " + c.asked + " 1");
        EXPECT_EQ(asker.ask("login " + c.asked), "login " + c.asked + " 1");
        EXPECT_EQ(asker.ask("is " + c.asked), "is " + c.asked + " 1") << "the holder counts";
        EXPECT_EQ(asker.ask("logout " + c.asked), "logout " + c.asked + " 1");
        EXPECT_EQ(asker.ask("is " + c.asked), "is " + c.asked + " 0");
        sessions.clear();
    }
}

}  // namespace
}  // namespace sorvik
