// The real sorvik.dll in separate Windows processes: probe programs beside
// the test site's DLL and beside the production one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/windows_support.h"
#include "table/config_file.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kProbe = SORVIK_PROBE;
const std::string kSiteProbe = SORVIK_SITE_PROBE;
const std::string kCensusClient = SORVIK_CENSUS_CLIENT;
const std::string kSiteConfig = SORVIK_TEST_SITE_CONFIG;
const std::string kSiteRegion = SORVIK_TEST_SITE_REGION;
const std::string kProductionConfig = "c:\\kelm\\Sorvik.sys";
constexpr int kDllInitFailed = static_cast<int>(0xC0000142u);  // STATUS_DLL_INIT_FAILED

class Library : public ::testing::Test {
  protected:
    void SetUp() override { wintest::writeFile(kSiteConfig, "viewer 1 2 -1 0\r\nd:\\tools\\editor 0 3 5 7\r\n"); }
    void TearDown() override { std::remove(kSiteConfig.c_str()); }
};

TEST_F(Library, LoadsTheFileAndReadsRecordsByIndex) {
    const std::string out = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(out.find("count 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("0|viewer|viewer|min=1|permit=2|exe=0|active=0|a=-1|b=0|preset=100|msg=|"), std::string::npos)
        << out;
    EXPECT_NE(out.find("1|d:\\tools\\editor|editor|min=0|permit=3|exe=0|active=0|a=5|b=7|preset=100|msg=|"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("|host=0.0.0.0\n"), std::string::npos) << "the probe never started Winsock:\n" << out;
}

TEST_F(Library, ASecondProcessSeesTheFirstOnesTable) {
    auto first = wintest::startHolding(kProbe, {"message", "1", "from the first"}, nullptr);
    wintest::writeFile(kSiteConfig, "replaced 0 0 0 0\r\n");
    const std::string out = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(out.find("count 2\n"), std::string::npos) << "the file is not read again:\n" << out;
    EXPECT_NE(out.find("msg=from the first|"), std::string::npos) << out;
}

TEST_F(Library, TheNextLoadAfterEveryoneLeftReadsTheFileAgain) {
    wintest::probe(kProbe, {"message", "0", "gone soon", "dump"});
    wintest::writeFile(kSiteConfig, "replaced 4 5 6 7\r\n");
    const std::string out = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(out.find("count 1\n0|replaced|replaced|min=4|permit=5|exe=0|active=0|a=6|b=7|preset=100|msg=|"),
              std::string::npos)
        << out;
}

TEST_F(Library, TheNextLoadAfterTheOnlyHolderWasKilledReadsTheFileAgain) {
    {
        auto holder = wintest::startHolding(kProbe, {"message", "0", "killed"}, nullptr);
        EXPECT_NE(wintest::probe(kProbe, {"dump"}).find("msg=killed|"), std::string::npos);
        wintest::writeFile(kSiteConfig, "replaced 4 5 6 7\r\n");
        test::killChild(holder.get());
    }
    const std::string out = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(out.find("count 1\n0|replaced|"), std::string::npos) << out;
    EXPECT_EQ(out.find("killed"), std::string::npos) << out;
}

// The first load meets the file held by a program that shares it with
// nobody, as a backup tool or a scanner may: a hold of a moment is waited
// out; one that lasts leaves the table without the file's records and its
// saves refused (EACCES), until a later call finds the file free and takes
// it in, what was added meanwhile included, which the next save writes.
TEST_F(Library, AFileHeldAtTheFirstLoadIsWaitedOutOrTakenInByALaterCall) {
    wintest::writeFile(kSiteConfig, "viewer 0 1 0 0\r\n");
    {
        wintest::Held held = wintest::openSharing(kSiteConfig, 0);
        ASSERT_TRUE(held.valid());
        const wintest::LetGoLater letGo(&held, milliseconds(300));
        EXPECT_NE(wintest::probe(kProbe, {"dump"}).find("count 1\n0|viewer|viewer|min=0|permit=1|"),
                  std::string::npos);
    }

    wintest::Held held = wintest::openSharing(kSiteConfig, 0);
    ASSERT_TRUE(held.valid());
    wintest::Session program(kProbe);
    wintest::Session other(kProbe);
    EXPECT_EQ(program.ask("exe 0"), "exe 0 -1") << "none of the file's records";
    EXPECT_EQ(program.ask("add newcomer 0 2 -1 0"), "add newcomer 3");
    EXPECT_EQ(program.ask("errno"), "errno " + std::to_string(EACCES));
    held = wintest::Held();

    // A call at most a steady second later reads the file again.
    std::string answer;
    for (int tries = 0; tries < 100 && (answer = program.ask("exe 1")) != "exe 1 0"; ++tries)
        std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(answer, "exe 1 0");
    const std::string seen = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(seen.find("count 2\n0|viewer|viewer|min=0|permit=1|"), std::string::npos) << seen;
    EXPECT_NE(seen.find("1|newcomer|newcomer|min=0|permit=2|"), std::string::npos) << seen;
    EXPECT_EQ(program.ask("login viewer"), "login viewer 1");
    EXPECT_EQ(other.ask("login viewer"), "login viewer 0") << "the file's permit holds";
    EXPECT_EQ(program.ask("modify newcomer 0 3"), "modify newcomer 0");
    EXPECT_EQ(wintest::readFile(kSiteConfig), "viewer    0\t1   0   0\r\nnewcomer    0\t3   -1   0\r\n");
    EXPECT_EQ(program.ask("logout viewer"), "logout viewer 1");
}

TEST_F(Library, LoadsAndUnloadsInARunningProcess) {
    wintest::LoadedLibrary dll(SORVIK_TEST_SITE_DLL);
    ASSERT_TRUE(dll.loaded());
    using Count = int32_t(SORVIK_CALL *)(void);
    using RecordAt = ProStru *(SORVIK_CALL *)(int32_t);
    const auto count = reinterpret_cast<Count>(dll.find("GetControllableProcessNum"));
    const auto recordAt = reinterpret_cast<RecordAt>(dll.find("GetProcessStruAt"));
    ASSERT_NE(count, nullptr) << "found by its undecorated name";
    ASSERT_NE(recordAt, nullptr);
    EXPECT_EQ(count(), 2);
    std::strcpy(recordAt(0)->message, "loaded here");
    std::thread([&] { EXPECT_EQ(count(), 2); }).join();  // a thread's start and end change nothing
    EXPECT_NE(wintest::probe(kProbe, {"dump"}).find("msg=loaded here|"), std::string::npos) << "one table for all";

    dll.unload();
    wintest::writeFile(kSiteConfig, "replaced 4 5 6 7\r\n");
    const std::string out = wintest::probe(kProbe, {"dump"});
    EXPECT_NE(out.find("count 1\n0|replaced|"), std::string::npos) << "the unload let the region go:\n" << out;
    EXPECT_EQ(out.find("loaded here"), std::string::npos) << out;
}

TEST_F(Library, AProcessKilledHoldingTheLockDoesNotBlockTheNextCaller) {
    // The helper takes the lock exactly as the DLL's calls do, through a
    // client of its own on the test site's region, and is killed inside it.
    std::string printed;
    auto holder = wintest::startHolding(wintest::besideThisProgram(SORVIK_HELPER),
                                        {"attach", kSiteRegion, kSiteConfig, "lock"}, &printed);
    ASSERT_EQ(printed, "attached\nlocked\n");
    test::ChildGuard waiting(test::startChild({kProbe, "dump"}));
    ASSERT_GT(waiting.pid, 0);
    test::closeInput(&waiting);
    std::string line;
    EXPECT_FALSE(test::readLine(waiting, &line, milliseconds(500))) << "the lock is really held, so the call waits: " << line;

    test::killChild(holder.get());
    const std::string out = test::readAll(waiting, seconds(10));
    EXPECT_EQ(test::waitChild(&waiting), 0) << "the same call goes on once the holder is gone";
    EXPECT_NE(out.find("count 2\n"), std::string::npos) << out;
}

TEST_F(Library, AProcessEndingWhileAThreadIsInACallLeavesTheLockToTheNext) {
    // Windows stops the other threads wherever they are before it tells the
    // DLL that the process ends; the DLL must release nothing then, and a
    // lock such a thread held is abandoned to the next caller.
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(wintest::probe(kProbe, {"busy", "msg", "viewer", "ending"}), "busy\nmsg viewer 1\n") << "round " << round;
        int status = -2;
        const std::string out = test::runProgram({kProbe, "dump"}, &status, seconds(10));
        ASSERT_EQ(status, 0) << "round " << round << ": the next process's call did not return:\n" << out;
        EXPECT_NE(out.find("count 2\n"), std::string::npos) << out;
    }
}

// Another process of the session makes objects under the region's names
// first, or holds the attach: a program that links the DLL still starts,
// with the answers of a library that has no table, instead of failing to
// start (STATUS_DLL_INIT_FAILED) or waiting in the loader for ever.
TEST_F(Library, NoOtherProcessCanFailOrHangAProgramsStart) {
    struct Case {
        const char *what;
        std::function<wintest::Held()> squat;
    } cases[] = {
        {"a mutex under the region's name", [] { return wintest::namedMutex(kSiteRegion); }},
        {"a 4 KiB mapping under the region's name", [] { return wintest::namedMapping(kSiteRegion, 4096); }},
        {"the attach's mutex held", [] { return wintest::heldMutex(kSiteRegion + ".attach"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int status = 0;
        std::string out;
        {
            const wintest::Held squatter = c.squat();
            ASSERT_TRUE(squatter.valid());
            out = test::runProgram({kProbe, "dump", "add", "SvkSquatted", "0", "1", "0", "0", "errno"}, &status,
                                   seconds(30));
        }
        EXPECT_EQ(status, 0) << "not " << kDllInitFailed << ": " << out;
        EXPECT_NE(out.find("count 0\nadd SvkSquatted 2\nerrno "), std::string::npos) << out;
        EXPECT_EQ(out.find("errno 0\n"), std::string::npos) << "a reason is told: " << out;
        // Once the squatter is gone, the next program gets the table.
        EXPECT_NE(wintest::probe(kProbe, {"dump"}).find("count 2\n"), std::string::npos);
    }
}

TEST_F(Library, CountsTheRunningCopiesOfAProgram) {
    wintest::writeFile(kSiteConfig, "SvkCounted 3 2 -1 0\r\n");
    wintest::ScratchSite scratch;
    const std::string copy = scratch.directory + "\\SvkCounted.exe";
    ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), copy));
    auto first = wintest::startHolding(copy, {}, nullptr);
    auto second = wintest::startHolding(copy, {}, nullptr);

    std::string out = wintest::probe(kCensusClient, {"tasks", "can-execute", "SvkCounted", "is-executing", "svkcounted",
                                            "must-re-execute", "SvkCounted", "exe", "0"});
    for (const auto *copyRunning : {first.get(), second.get()})
        EXPECT_NE(out.find("task " + std::to_string(copyRunning->pid) + " SvkCounted\n"), std::string::npos)
            << out;
    EXPECT_NE(out.find("can-execute 0\nis-executing 1\nmust-re-execute 1\nexe 2\n"), std::string::npos)
        << "two of at most two run, fewer than three:\n" << out;

    test::killChild(second.get());
    out = wintest::probe(kCensusClient, {"can-execute", "SvkCounted", "exe", "0"});
    EXPECT_EQ(out, "can-execute 1\nexe 1\n");
}

TEST(ProductionSite, ReadsAndWritesTheFileAtItsFixedPath) {
    ASSERT_TRUE(wintest::makeDirectory("c:\\kelm"));
    const std::string text = "viewer    1\t2   -1   0\r\nd:\\tools\\editor    0\t3   5   7\r\n";
    auto table = std::make_unique<ProTable>();
    const uint8_t host[4] = {0, 0, 0, 0};
    fillDefaults(table.get(), host);
    parseConfig(text.data(), text.size(), table.get());
    ASSERT_TRUE(saveTable(platform::kSystem, kProductionConfig.c_str(), *table));
    EXPECT_EQ(wintest::readFile(kProductionConfig), text) << "byte for byte, CR LF";

    const std::string out = wintest::probe(kSiteProbe, {"dump"});
    EXPECT_NE(out.find("count 2\n0|viewer|viewer|min=1|permit=2|"), std::string::npos) << out;
    EXPECT_NE(out.find("1|d:\\tools\\editor|editor|min=0|permit=3|exe=0|active=0|a=5|b=7|"), std::string::npos)
        << out;
    std::remove(kProductionConfig.c_str());
}

}  // namespace
}  // namespace sorvik
