// sorvikctl.exe, the test site's build, run as a person runs it against the
// test site's real table and file, with copies of the helper program
// running under the table's names; its exit statuses are Linux's.
#include <gtest/gtest.h>

#include <process.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/windows_support.h"

namespace sorvik {
namespace {

const std::string kCtl = SORVIK_TEST_SITE_CTL;
const std::string kProbe = SORVIK_PROBE;
const std::string kSiteConfig = SORVIK_TEST_SITE_CONFIG;
const std::string kRegion = SORVIK_TEST_SITE_REGION;
const std::string kOriginal = "SvkReport 1 2 -1 0\r\nviewer 0 1 0 0\r\n";

// `base` made unique to this test process, so that no other run's copies
// are counted.
std::string uniqueName(const std::string &base) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "%05x", static_cast<unsigned>(_getpid()) & 0xfffffu);
    return base + tag;
}

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What sorvikctl printed, standard error included, and its exit status.
struct Ran {
    std::string output;
    int status = -1;
};
Ran ctl(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{kCtl};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Ran ran;
    ran.output = test::runProgramWithErrors(argv, &ran.status);
    return ran;
}

std::string joined(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &word : words) out += (out.empty() ? "" : " ") + word;
    return out;
}

class Sorvikctl : public ::testing::Test {
  protected:
    void SetUp() override { wintest::writeFile(kSiteConfig, kOriginal); }
    void TearDown() override {
        copies.clear();
        std::remove(kSiteConfig.c_str());
    }
    // A running copy of the helper program as `name`.exe, until the test ends.
    void startCopy(const std::string &name) {
        const std::string path = scratch.directory + "\\" + name + ".exe";
        if (!wintest::fileExists(path)) {
            EXPECT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), path));
        }
        copies.push_back(wintest::startHolding(path, {}, nullptr));
    }

    wintest::ScratchSite scratch;  // for its directory
    std::vector<std::unique_ptr<test::ChildGuard>> copies;
};

// One command of a session at the console, in order: what it answers, what
// it prints (and must not), and what the file holds after it.
struct Step {
    std::vector<std::string> command;
    int status;
    std::string prints;
    std::string lacks;
    std::string fileHolds;
    std::string fileLacks;
};

TEST_F(Sorvikctl, ChangesQuestionsAndListingsRoundTripThroughTheTableAndTheFile) {
    const std::string copyName = uniqueName("ctlcopy");
    wintest::writeFile(kSiteConfig, kOriginal + copyName + " 0 1 0 0\r\n");
    startCopy(copyName);  // one copy, at the permit of 1
    const Step steps[] = {
        {{"list"}, 0, copyName, "", "", ""},
        {{"can-execute", copyName}, 1, "", "", "", ""},
        {{"is-executing", copyName}, 0, "", "", "", ""},
        {{"can-execute", "viewer"}, 0, "", "", "", ""},
        {{"must-reexecute", "SvkReport"}, 0, "", "", "", ""},
        {{"add", "newcomer", "0", "2", "7", "8"}, 0, "", "", "newcomer", ""},
        {{"list", "--json"}, 0, "\"name\": \"newcomer\", \"baseName\": \"newcomer\", \"min\": 0, \"permit\": 2", "", "",
         ""},
        {{"modify", "newcomer", "1", "3"}, 0, "", "", "newcomer    1\t3   7   8", ""},
        {{"list", "--json"}, 0, "\"min\": 1, \"permit\": 3, \"running\": 0", "", "", ""},
        {{"modify", copyName, "0", "0"}, 1, "", "", copyName + "    0\t1", ""},
        {{"delete", copyName}, 1, "", "", copyName, ""},
        {{"delete", "newcomer"}, 0, "", "", "", "newcomer"},
        {{"delete", "newcomer"}, 2, "", "", "", ""},
        {{"modify", "absent", "0", "1"}, 2, "", "", "", "absent"},
        // Windows lists a process by its executable's name less ".exe".
        {{"controlled", "--json"}, 0, "\"name\": \"" + copyName + "\", \"title\"", "sorvik_windows_tests", "", ""},
        {{"tasks"}, 0, " " + copyName, "", "", ""},
        {{"tasks"}, 0, "sorvik_windows_tests", "", "", ""},
        {{"metrics"}, 0, "sorvik_running_copies{name=\"" + copyName + "\",index=\"2\"} 1\n", "newcomer", "", ""},
        {{"metrics"}, 0, "sorvik_records 3\n", "", "", ""},
        {{"watch", "--count", "1"}, 0, copyName, "", "", ""},
        {{"add"}, 64, "Try 'sorvikctl add --help'", "", "", ""},
        {{"frobnicate"}, 64, "unknown command 'frobnicate'", "", "", ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(joined(step.command));
        const Ran ran = ctl(step.command);
        EXPECT_EQ(ran.status, step.status) << ran.output;
        if (!step.prints.empty()) {
            EXPECT_TRUE(holds(ran.output, step.prints)) << ran.output;
        }
        if (!step.lacks.empty()) {
            EXPECT_FALSE(holds(ran.output, step.lacks)) << ran.output;
        }
        const std::string file = wintest::readFile(kSiteConfig);
        if (!step.fileHolds.empty()) {
            EXPECT_TRUE(holds(file, step.fileHolds)) << file;
        }
        if (!step.fileLacks.empty()) {
            EXPECT_FALSE(holds(file, step.fileLacks)) << file;
        }
    }
}

// --output replaces the file whole, as the textfile collector wants it. A
// reader holding the file for a moment (the collector, a scanner) is waited
// out; one that holds on leaves the old file as it was, and says so.
TEST_F(Sorvikctl, MetricsReplaceAnOutputFileWhole) {
    const std::string output = scratch.directory + "\\sorvik.prom";
    wintest::writeFile(output, "old contents that are much longer than nothing at all\n");
    Ran ran = ctl({"metrics", "--output", output});
    EXPECT_EQ(ran.status, 0) << ran.output;
    std::string written = wintest::readFile(output);
    EXPECT_TRUE(holds(written, "sorvik_records 2\n")) << written;
    EXPECT_FALSE(holds(written, "old contents")) << written;

    EXPECT_EQ(ctl({"add", "newcomer", "0", "2"}).status, 0);
    {
        wintest::Held reader = wintest::openSharing(output, 7);  // read, write and delete sharing
        ASSERT_TRUE(reader.valid());
        const wintest::LetGoLater letGo(&reader, std::chrono::milliseconds(300));
        ran = ctl({"metrics", "--output", output});
        EXPECT_EQ(ran.status, 0) << ran.output;
    }
    written = wintest::readFile(output);
    EXPECT_TRUE(holds(written, "sorvik_records 3\n")) << written;

    EXPECT_EQ(ctl({"delete", "newcomer"}).status, 0);
    {
        const wintest::Held reader = wintest::openSharing(output, 7);
        ASSERT_TRUE(reader.valid());
        ran = ctl({"metrics", "--output", output});
        EXPECT_EQ(ran.status, 1) << ran.output;
        EXPECT_TRUE(holds(ran.output, "could not be written")) << ran.output;
    }
    written = wintest::readFile(output);
    EXPECT_TRUE(holds(written, "sorvik_records 3\n")) << "left as it was:\n" << written;
    int outputs = 0;
    for (const std::string &name : wintest::filesIn(scratch.directory)) outputs += holds(name, "sorvik.prom") ? 1 : 0;
    EXPECT_EQ(outputs, 1) << "no temporary left beside it";
    ran = ctl({"metrics", "--output", scratch.directory + "\\absent\\sorvik.prom"});
    EXPECT_EQ(ran.status, 1) << ran.output;
}

// Another process keeps the table alive, so that the file's edit reaches it
// only through the reload.
TEST_F(Sorvikctl, ReloadTakesAnEditedFileIntoTheTableAndSaysWhatItCannotRead) {
    wintest::Session program(kProbe);
    wintest::writeFile(kSiteConfig, kOriginal + "edited 0 4 0 0\r\n");
    Ran ran = ctl({"list"});
    EXPECT_EQ(ran.status, 0);
    EXPECT_TRUE(holds(ran.output, "was changed since the table last read or wrote it")) << ran.output;
    EXPECT_FALSE(holds(ran.output, "edited ")) << ran.output;
    ran = ctl({"reload"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    ran = ctl({"list", "--json"});
    EXPECT_TRUE(holds(ran.output, "\"name\": \"edited\", \"baseName\": \"edited\", \"min\": 0, \"permit\": 4"))
        << ran.output;
    EXPECT_FALSE(holds(ran.output, "was changed since")) << ran.output;

    // A file the reader stops in: nothing changes, and the line is named
    // from the journal the table keeps.
    wintest::writeFile(kSiteConfig, kOriginal + "broken 0 x 0 0\r\n");
    ran = ctl({"reload"});
    EXPECT_EQ(ran.status, 3) << ran.output;
    EXPECT_TRUE(holds(ran.output, "line 3")) << ran.output;
    EXPECT_TRUE(holds(ctl({"list"}).output, "edited")) << "the table kept what it held";
}

// A file held open with share mode 0 at the first load, past the retries:
// the table starts without the file's records and refuses every save, and
// the tool says why instead of showing an empty table as if that were all.
TEST_F(Sorvikctl, AFileHeldOpenAtTheLoadIsNamedAsTheReasonSavesAreRefused) {
    wintest::Held held = wintest::openSharing(kSiteConfig, 0);
    ASSERT_TRUE(held.valid());
    wintest::Session program(kProbe);  // the first load, which meets the held file
    Ran ran = ctl({"add", "newcomer", "0", "2"});
    EXPECT_EQ(ran.status, 3) << ran.output;
    EXPECT_TRUE(holds(ran.output, "another program held it open without sharing it")) << ran.output;
    ran = ctl({"list"});
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_TRUE(holds(ran.output, "the table could not be read from " + kSiteConfig)) << ran.output;
    EXPECT_TRUE(holds(ran.output, "another program held it open without sharing it")) << ran.output;
    EXPECT_TRUE(holds(ran.output, "refused saving (result 3)")) << ran.output;
    held = wintest::Held();
}

// An object of the region's name that another program made keeps the tool
// from the table: it exits 69 and says that the object is still held, which
// on Windows means nothing can be removed; only its holder's end clears it.
TEST_F(Sorvikctl, AnObjectInTheRegionsWayIsNamedWithWhoHoldsIt) {
    {
        const wintest::Held squatter = wintest::namedMapping(kRegion, 4096);
        ASSERT_TRUE(squatter.valid());
        const Ran ran = ctl({"list"});
        EXPECT_EQ(ran.status, 69) << ran.output;
        // Whose it is depends on how the system judges a default descriptor;
        // either way it is named and left to its holder.
        EXPECT_TRUE(holds(ran.output, "an object of the table's name (" + kRegion + ", ")) << ran.output;
        EXPECT_TRUE(holds(ran.output, "a process still holds it")) << ran.output;
    }
    const Ran ran = ctl({"list"});
    EXPECT_EQ(ran.status, 0) << "gone with its last handle:\n" << ran.output;
}

// run takes a slot of the record and holds it by its login while its
// command runs, whatever the command's own name, and gives it back when the
// command ends, with the command's status; at the permit it refuses with
// 250 (or the status asked for) and starts nothing.
TEST_F(Sorvikctl, RunHoldsASlotWhileItsCommandRunsAndIsRefusedAtThePermit) {
    const std::string job = uniqueName("runjob");
    wintest::writeFile(kSiteConfig, kOriginal + job + " 0 1 0 0\r\n");
    const std::string other = scratch.directory + "\\" + uniqueName("runcmd") + ".exe";
    ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), other));

    Ran ran = ctl({"run", job, "--", other, "exit", "7"});
    EXPECT_EQ(ran.status, 7) << "the command's own status:\n" << ran.output;
    EXPECT_TRUE(holds(ran.output, "the command's process is named")) << "it does not count as a copy:\n"
                                                                      << ran.output;

    test::ChildGuard launcher(test::startChildWithErrors({kCtl, "run", job, "--", other, "hold"}));
    std::string line;
    while (test::readLine(launcher, &line) && line != "holding") {
    }
    ASSERT_EQ(line, "holding");
    EXPECT_EQ(ctl({"can-execute", job}).status, 1) << "the launcher's slot is taken";
    EXPECT_TRUE(holds(ctl({"list", "--json"}).output, "\"name\": \"" + job + "\", \"baseName\": \"" + job +
                                                           "\", \"min\": 0, \"permit\": 1, \"running\": 1"));
    ran = ctl({"run", job, "--", other, "exit", "0"});
    EXPECT_EQ(ran.status, 250) << ran.output;
    EXPECT_TRUE(holds(ran.output, "refused: 1 copy of " + job + " runs, 1 permitted")) << ran.output;
    EXPECT_EQ(ctl({"run", "--refused-status", "9", job, "--", other, "exit", "0"}).status, 9);
    ran = ctl({"run", "--wait=0.5", job, "--", other, "exit", "0"});
    EXPECT_EQ(ran.status, 250) << ran.output;
    EXPECT_TRUE(holds(ran.output, "gave up after 0.5s")) << ran.output;

    // A launcher that waits takes the slot once the first gives it back.
    test::ChildGuard waiting(test::startChildWithErrors({kCtl, "run", "--wait", job, "--", other, "exit", "5"}));
    test::closeInput(&launcher);
    EXPECT_EQ(test::waitChild(&launcher), 0);
    EXPECT_EQ(test::waitChild(&waiting), 5) << "it ran its command once the slot was free";
    EXPECT_EQ(ctl({"can-execute", job}).status, 0) << "the slot was given back";
    EXPECT_EQ(ctl({"run", job, "--", scratch.directory + "\\absent.exe"}).status, 127);
}

// The command's whole tree lives in a job that ends with the launcher: a
// launcher killed outright leaves no copy running beyond its slot.
TEST_F(Sorvikctl, RunsCommandEndsWithTheLauncher) {
    const std::string job = uniqueName("treejob");
    wintest::writeFile(kSiteConfig, kOriginal + job + " 0 1 0 0\r\n");
    const std::string copy = scratch.directory + "\\" + job + ".exe";
    ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), copy));
    test::ChildGuard launcher(test::startChildWithErrors({kCtl, "run", job, "--", copy, "hold"}));
    std::string line;
    while (test::readLine(launcher, &line) && line != "holding") {
    }
    ASSERT_EQ(line, "holding");
    ASSERT_TRUE(holds(ctl({"controlled"}).output, " " + job));
    // The command's input stays open: only the job can end it.
    ASSERT_TRUE(wintest::terminateOnly(launcher));
    bool gone = false;
    for (int tries = 0; tries < 100 && !gone; ++tries) {
        gone = !holds(ctl({"controlled"}).output, " " + job);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << ctl({"controlled"}).output;
    EXPECT_EQ(ctl({"can-execute", job}).status, 0) << "the recount frees the slot of a launcher killed";
}

// How many processes named `name` run, as the tool lists them.
int copiesRunning(const std::string &name) {
    const std::string listed = ctl({"tasks"}).output;
    int n = 0;
    for (size_t at = listed.find(" " + name); at != std::string::npos; at = listed.find(" " + name, at + 1)) {
        const size_t end = at + 1 + name.size();
        if (end == listed.size() || listed[end] == ' ' || listed[end] == '\r' || listed[end] == '\n') ++n;
    }
    return n;
}

// Waits, a bounded while, until `want` copies of `name` run; how many did
// at the end.
int awaitCopies(const std::string &name, int want) {
    int n = -1;
    for (int tries = 0; tries < 150 && (n = copiesRunning(name)) != want; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return n;
}

// keep starts copies up to the record's minimum, each holding a slot,
// refuses a second keep of the name, ends its newest copy when a copy
// started otherwise takes the count above the permit (--enforce), leaving
// that one alone, and takes its own copies with it when it ends.
TEST_F(Sorvikctl, KeepStartsCopiesUpToTheMinimumAndEndsThoseAboveThePermit) {
    const std::string job = uniqueName("keepjob");
    wintest::writeFile(kSiteConfig, kOriginal + job + " 2 2 0 0\r\n");
    const std::string copy = scratch.directory + "\\" + job + ".exe";
    ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), copy));
    test::ChildGuard keep(
        test::startChildWithErrors({kCtl, "keep", "--enforce", "--grace", "1", "--backoff", "1:1", job, "--", copy,
                                    "hold"}));
    EXPECT_EQ(awaitCopies(job, 2), 2) << "the minimum";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(copiesRunning(job), 2) << "no more than the minimum";
    EXPECT_TRUE(holds(ctl({"list", "--json"}).output, "\"permit\": 2, \"running\": 2"));
    const Ran second = ctl({"keep", job, "--", copy, "hold"});
    EXPECT_EQ(second.status, 75) << second.output;

    startCopy(job);  // a third, above the permit
    EXPECT_EQ(awaitCopies(job, 2), 2) << "keep's newest ended";
    EXPECT_EQ(ctl({"can-execute", job}).status, 1);
    EXPECT_TRUE(holds(ctl({"tasks"}).output, std::to_string(copies.back()->pid) + " ")) << "the copy not keep's";

    ASSERT_TRUE(wintest::terminateOnly(keep));  // its copies' input stays open
    EXPECT_EQ(awaitCopies(job, 1), 1) << "keep's copies end with it, the other one runs on";
}

}  // namespace
}  // namespace sorvik
