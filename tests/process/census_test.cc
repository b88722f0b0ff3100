// Counting real processes: copies of the sleeper under the names of
// controlled programs, seen through the test site's library.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/probe_session.h"

namespace sorvik {
namespace {

using test::probe;
using test::ProbeSession;

// Names unique to this run, so that another test run on the machine never
// adds to the counts.
const std::string kReport = test::uniqueName("report");
const std::string kIdle = test::uniqueName("idle");
const std::string k15 = test::uniqueName("fifteen_letters");      // exactly the kernel's cut
const std::string kLong = test::uniqueName("a_much_longer_program_name");  // cut by the kernel, found again
const std::string kScript = test::uniqueName("a_long_shell_script_name");  // runs under its own name

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int tasksNamed(const std::string &tasks, const std::string &name, pid_t pid = 0) {
    std::istringstream lines(tasks);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos || line.substr(space + 1) != name) continue;
        if (pid == 0 || line.substr(0, space) == std::to_string(pid)) ++found;
    }
    return found;
}

class Census : public ::testing::Test {
  protected:
    void SetUp() override {
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        test::writeFile(test::kSiteConfig, kReport + " 1 2 -1 0\n" + k15 + " 0 1 0 0\n" + kLong +
                                               " 0 3 0 0\nC:\\apps\\" + kReport + " 0 9 0 0\n" + kScript +
                                               " 0 1 0 0\n" + kIdle + " 1 1 0 0\n");
    }
    void TearDown() override {
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::remove(test::kSiteConfig.c_str());
    }
    test::Sleepers sleepers;
};

TEST_F(Census, TheTaskListNamesRealProcesses) {
    const std::string archive = test::uniqueName("archive");
    test::writeFile(test::kSiteConfig, kReport + " 0 1 0 0\n" + k15 + " 0 1 0 0\n" + kLong + " 0 1 0 0\n" +
                                           archive + ".tar 0 1 0 0\n" + kScript + " 0 1 0 0\n");
    const struct {
        std::string task;
        pid_t pid;
    } started[] = {
        {kReport, sleepers.start(kReport)},
        {k15, sleepers.start(k15)},
        {kLong, sleepers.start(kLong)},
        {archive + ".tar", sleepers.start(archive + ".tar.gz")},
        {kScript, sleepers.startScript(kScript + ".sh", "read line < \"$0.fifo\"")},
    };
    // The recount sees every process, however many run.
    const std::string counted = probe({"refresh", "dump"});
    for (const auto &s : started)
        EXPECT_TRUE(holds(counted, "|" + s.task + "|" + s.task + "|min=0|permit=1|exe=1|")) << s.task << "\n"
                                                                                            << counted;

    // The task list holds the first 500 processes only.
    const std::string tasks = probe({"tasks"});
    if (holds(tasks, "\ntasks 500\n")) GTEST_SKIP() << "more than 500 processes run; the list cannot show ours";
    for (const auto &s : started) EXPECT_EQ(tasksNamed(tasks, s.task, s.pid), 1) << s.task << "\n" << tasks;
    EXPECT_TRUE(holds(tasks, std::to_string(getpid()) + " sorvik_process_tests\n")) << "the test itself runs";
    EXPECT_FALSE(holds(tasks, " kthreadd\n")) << "kernel threads have no executable";
}

TEST_F(Census, RecountsCountRunningCopies) {
    for (int i = 0; i < 3; ++i) sleepers.start(kReport);
    sleepers.start(k15);
    const pid_t longer = sleepers.start(kLong);
    sleepers.start(kLong);

    ProbeSession client;
    EXPECT_EQ(client.ask("is " + kReport), "is " + kReport + " 1");
    EXPECT_EQ(client.ask("can " + kReport), "can " + kReport + " 0") << "3 run, 2 permitted";
    EXPECT_EQ(client.ask("must " + kReport), "must " + kReport + " 0");
    EXPECT_EQ(client.ask("can " + k15), "can " + k15 + " 0");
    EXPECT_EQ(client.ask("can " + kLong), "can " + kLong + " 1");
    EXPECT_EQ(client.ask("must " + kIdle), "must " + kIdle + " 1") << "nothing by that name runs";

    const std::string refreshed = probe({"refresh", "dump"});
    EXPECT_TRUE(holds(refreshed, "0|" + kReport + "|" + kReport + "|min=1|permit=2|exe=3|")) << refreshed;
    EXPECT_TRUE(holds(refreshed, "2|" + kLong + "|" + kLong + "|min=0|permit=3|exe=2|")) << refreshed;
    const std::string withDirectory = "3|C:\\apps\\" + kReport + "|" + kReport + "|min=0|permit=9|exe=";
    EXPECT_TRUE(holds(refreshed, withDirectory + "3|")) << "by baseName:\n" << refreshed;
    // The single-record recount counts by the same names as the recount of
    // every record.
    const std::string readded = probe({"add", "C:\\apps\\" + kReport, "0", "9", "0", "0", "dump"});
    EXPECT_TRUE(holds(readded, withDirectory + "3|")) << readded;

    sleepers.stop(longer);
    EXPECT_TRUE(holds(probe({"refresh", "dump"}), "2|" + kLong + "|" + kLong + "|min=0|permit=3|exe=1|"));
}

void awaitState(pid_t pid, char state) {
    for (int i = 0; i < 500 && test::processState(pid) != state; ++i) usleep(10000);
    ASSERT_EQ(test::processState(pid), state) << "process " << pid << " never reached state " << state;
}

// What happens to programs on every production machine: upgraded while they
// run, ending their main thread early, named as Linux allows. Each is
// counted and listed under its own name, as pgrep finds it; a process that
// has ended is not.
TEST_F(Census, ProgramsInEveryStateOfLifeAreCountedUnderTheirOwnNames) {
    const std::string replaced = test::uniqueName("report_generator_replaced");  // cut by the kernel
    const std::string deleted = test::uniqueName("report_generator_deleted");
    const std::string marked = test::uniqueName("really_called") + " (deleted)";  // a file's own name
    const std::string threaded = test::uniqueName("main_thread_ended_early");
    const std::string shortThreaded = test::uniqueName("thr");
    const std::string backslashed = "evil\\" + kReport;
    const std::string ended = test::uniqueName("ended_unreaped");
    test::writeFile(test::kSiteConfig, replaced + " 0 5 0 0\n" + deleted + " 0 5 0 0\n" + threaded + " 0 5 0 0\n" +
                                           shortThreaded + " 0 5 0 0\n" + kReport + " 0 5 0 0\n" + ended +
                                           " 0 5 0 0\n");

    const pid_t replacedPid = sleepers.start(replaced);
    const std::string fresh = sleepers.path("fresh");
    std::filesystem::copy_file(sleepers.path(replaced), fresh);
    ASSERT_EQ(std::rename(fresh.c_str(), sleepers.path(replaced).c_str()), 0) << "an upgrade replaces the file";
    const pid_t deletedPid = sleepers.start(deleted);
    ASSERT_EQ(std::remove(sleepers.path(deleted).c_str()), 0);
    const pid_t markedPid = sleepers.start(marked);
    const pid_t threadedPid = sleepers.start(threaded, {"leader-exits"});
    const pid_t shortThreadedPid = sleepers.start(shortThreaded, {"leader-exits"});
    awaitState(threadedPid, 'Z');
    awaitState(shortThreadedPid, 'Z');
    const pid_t reportPid = sleepers.start(kReport);
    const pid_t backslashedPid = sleepers.start(backslashed);
    const pid_t endedPid = sleepers.start(ended);
    ASSERT_EQ(kill(endedPid, SIGKILL), 0);
    awaitState(endedPid, 'Z');

    const std::string counted = probe({"refresh", "dump"});
    const struct {
        std::string name;
        int copies;
    } counts[] = {{replaced, 1}, {deleted, 1}, {threaded, 1}, {shortThreaded, 1}, {kReport, 1}, {ended, 0}};
    for (const auto &c : counts) {
        const std::string exe = "|min=0|permit=5|exe=" + std::to_string(c.copies) + "|";
        EXPECT_TRUE(holds(counted, "|" + c.name + "|" + c.name + exe)) << c.name << "\n" << counted;
        // The single-record recount behind every question sees the same.
        EXPECT_EQ(probe({"is", c.name}), "is " + c.name + " " + std::to_string(c.copies) + "\n") << c.name;
    }

    const std::string tasks = probe({"tasks"});
    EXPECT_TRUE(holds(tasks, "\nleftovers 0, no list 0\n")) << "every field of an entry is written:\n" << tasks;
    if (holds(tasks, "\ntasks 500\n")) GTEST_SKIP() << "more than 500 processes run; the list cannot show ours";
    const struct {
        std::string name;
        pid_t pid;
    } listed[] = {{replaced, replacedPid},       {deleted, deletedPid},       {marked, markedPid},
                  {threaded, threadedPid},       {shortThreaded, shortThreadedPid}, {kReport, reportPid},
                  {backslashed, backslashedPid}};
    for (const auto &l : listed) EXPECT_EQ(tasksNamed(tasks, l.name, l.pid), 1) << l.name << "\n" << tasks;
    EXPECT_FALSE(holds(tasks, "\n" + std::to_string(endedPid) + " ")) << "an ended process is not listed\n" << tasks;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A user id unique to the run that no account holds, for a probe run as
// another user: group 0 lets it use the test site's objects, which are
// root's and open to their group.
unsigned otherUser() { return 1900000000u + static_cast<unsigned>(getpid() % 50000) * 8 + 5; }

// The command line that runs the probe (then `commands`) in a mount
// namespace of its own, after `prepare` ran there as root, as `runner`.
std::vector<std::string> inOwnMounts(const std::string &prepare, const std::string &runner = "") {
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
            prepare + " && exec " + runner + " \"$0\" \"$@\"", test::kProbe};
}
std::string asOtherUser() {
    const std::string uid = std::to_string(otherUser());
    return "/usr/bin/setpriv --reuid=" + uid + " --regid=0 --clear-groups";
}
// A proc file system hiding processes by `hidepid`, whose gid= group (the
// one that sees everything) is one the other user is not in: without gid=
// the kernel takes root's group, which that user is.
std::string hidingProc(const std::string &hidepid) {
    return "mount -t proc -o hidepid=" + hidepid + ",gid=" + std::to_string(otherUser() + 1) + " proc /proc";
}

// What a process cannot see it cannot count: one whose walk of /proc fails
// (no descriptor, no memory, no /proc, other users' processes closed to
// it) or misses processes (other users' under hidepid=2) never lowers a
// count that a whole view made, so it never admits a copy past the permit,
// and neither does any other process afterwards.
TEST_F(Census, AViewThatCannotSeeEveryProcessNeverLowersACount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mounts and other users";
    const std::string name = test::uniqueName("guarded");
    test::writeFile(test::kSiteConfig, name + " 1 2 0 0\n");
    sleepers.start(name);
    sleepers.start(name);
    ProbeSession host;  // sees every process, and keeps the table
    ASSERT_EQ(host.ask("refresh").rfind("refresh ", 0), 0u);
    ASSERT_EQ(host.ask("exe 0"), "exe 0 2") << "two copies run, as many as the permit allows";

    const struct {
        const char *what;
        std::vector<std::string> launch;  // the test site's probe when empty
        std::vector<std::string> first;   // its commands before any question
        // A sanitizer's runtime needs /proc, descriptors and far more
        // address space than these leave, before and after the program.
        bool underSanitizers;
    } cases[] = {
        {"no descriptor for /proc", {}, {"limit", "nofile", "3"}, false},
        {"no descriptor for a process's stat", {}, {"limit", "nofile", "4"}, false},
        {"no address space", {}, {"limit", "as", "1024"}, false},
        {"an empty file system mounted over /proc", inOwnMounts("mount -t tmpfs none /proc"), {}, false},
        {"no /proc mounted", inOwnMounts("umount -l /proc"), {}, false},
        {"hidepid=1, another user", inOwnMounts(hidingProc("1"), asOtherUser()), {}, true},
        {"hidepid=2, another user", inOwnMounts(hidingProc("2"), asOtherUser()), {}, true},
        {"hidepid=invisible, another user", inOwnMounts(hidingProc("invisible"), asOtherUser()), {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (kSanitized && !c.underSanitizers) continue;
        // Each case on a table as the host left it, also after a case
        // that failed.
        ASSERT_EQ(host.ask("add " + name + " 1 2 0 0"), "add " + name + " 0");
        ASSERT_EQ(host.ask("refresh").rfind("refresh ", 0), 0u);
        ASSERT_EQ(host.ask("exe 0"), "exe 0 2");
        {
            ProbeSession limited(c.first, c.launch);
            if (!c.first.empty()) {
                ASSERT_EQ(limited.started(), "limit 0\n");
            }
            EXPECT_EQ(limited.ask("exe 0"), "exe 0 2") << "it shares the host's table";
            EXPECT_EQ(limited.ask("can " + name), "can " + name + " 0");
            EXPECT_EQ(limited.ask("must " + name), "must " + name + " 0");
            EXPECT_EQ(limited.ask("is " + name), "is " + name + " 1");
            limited.ask("refresh");
            EXPECT_EQ(limited.ask("delete " + name), "delete " + name + " 1") << "copies may run";
            EXPECT_EQ(limited.ask("exe 0"), "exe 0 2") << "the count it cannot see through stands";
        }
        EXPECT_EQ(host.ask("exe 0"), "exe 0 2");
        EXPECT_EQ(probe({"login", name}), "login " + name + " 0\n") << "no slot past the permit";
    }
}

// How much a walk shows is learnt with the walk: /proc remounted with
// hidepid after a process first counted, as an administrator may harden a
// running machine, hides other users' processes from its next walk, which
// therefore never lowers a count.
TEST_F(Census, AProcRemountedWithHidepidAfterAProcessFirstCountedIsSeenByItsNextWalk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mounts and other users";
    const std::string name = test::uniqueName("guarded");
    test::writeFile(test::kSiteConfig, name + " 1 2 0 0\n");
    sleepers.start(name);
    sleepers.start(name);
    ProbeSession host;
    ASSERT_EQ(host.ask("refresh").rfind("refresh ", 0), 0u);
    ASSERT_EQ(host.ask("exe 0"), "exe 0 2");
    // A proc file system of the other user's mount namespace alone, so that
    // the remount hides nothing from the rest of the machine.
    ProbeSession limited({}, inOwnMounts("mount -t proc proc /proc", asOtherUser()));
    ASSERT_EQ(limited.ask("can " + name), "can " + name + " 0") << "it sees both copies at first";
    const std::string remount = "/usr/bin/nsenter -t " + std::to_string(limited.pid()) +
                                " -m mount -o remount,hidepid=2,gid=" + std::to_string(otherUser() + 1) + " /proc";
    ASSERT_EQ(std::system(remount.c_str()), 0) << remount;
    EXPECT_EQ(limited.ask("is " + name), "is " + name + " 1");
    EXPECT_EQ(limited.ask("can " + name), "can " + name + " 0");
    EXPECT_EQ(limited.ask("must " + name), "must " + name + " 0");
    limited.ask("refresh");
    EXPECT_EQ(limited.ask("exe 0"), "exe 0 2") << "the count it cannot see through stands";
    EXPECT_EQ(host.ask("exe 0"), "exe 0 2");
    EXPECT_EQ(probe({"login", name}), "login " + name + " 0\n") << "no slot past the permit";
}

// A container's own /proc shows none of the host's processes; while a host
// process shares the table, a count made inside never lowers the host's.
TEST_F(Census, AContainersOwnProcNeverLowersACountWhileTheHostShares) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a PID namespace";
    const std::string name = test::uniqueName("guarded");
    test::writeFile(test::kSiteConfig, name + " 1 2 0 0\n");
    sleepers.start(name);
    sleepers.start(name);
    ProbeSession host;
    host.ask("refresh");
    ASSERT_EQ(host.ask("exe 0"), "exe 0 2");
    {
        ProbeSession contained({}, {"/usr/bin/unshare", "-p", "-f", "-m", "--mount-proc", test::kProbe});
        EXPECT_EQ(contained.ask("can " + name), "can " + name + " 0");
        EXPECT_EQ(contained.ask("must " + name), "must " + name + " 0");
        contained.ask("refresh");
        EXPECT_EQ(contained.ask("exe 0"), "exe 0 2");
    }
    EXPECT_EQ(probe({"login", name}), "login " + name + " 0\n");
}

TEST_F(Census, TwoClientsShareOnePermit) {
    ProbeSession first, second;
    EXPECT_EQ(first.ask("login " + k15), "login " + k15 + " 1");
    EXPECT_EQ(second.ask("login " + k15), "login " + k15 + " 0") << "the one slot is taken";
    EXPECT_EQ(second.ask("logout " + k15), "logout " + k15 + " 0") << "the second holds none";
    EXPECT_EQ(first.ask("logout " + k15), "logout " + k15 + " 1");
    EXPECT_EQ(second.ask("login " + k15), "login " + k15 + " 1");
    EXPECT_EQ(first.ask("login " + k15), "login " + k15 + " 0");
    second.kill();
    EXPECT_EQ(first.ask("login " + k15), "login " + k15 + " 0") << "a dead holder's slot stays counted";
    EXPECT_EQ(first.ask("can " + k15), "can " + k15 + " 1") << "until the record is recounted";
    EXPECT_EQ(first.ask("login " + k15), "login " + k15 + " 1");
}

}  // namespace
}  // namespace sorvik
