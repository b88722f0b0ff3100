// GetControllableTaskList through the real sorvik.dll: the probe lists the
// copies of the helper program that run under the table's names, with the
// windows they hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/windows_support.h"

namespace sorvik {
namespace {

const std::string kProbe = SORVIK_PROBE;
const std::string kSiteConfig = SORVIK_TEST_SITE_CONFIG;

// A copy of the helper program running as `name`.exe, with the windows it
// was told to make, in the order it made them.
struct Copy {
    std::unique_ptr<test::ChildGuard> child;
    std::vector<uint32_t> windows;

    std::string entry(const std::string &taskName, uint32_t window, const std::string &title) const {
        return std::to_string(child->pid) + "|" + taskName + "|" + std::to_string(window) + "|" + title;
    }
};

Copy startCopy(const std::string &directory, const std::string &name, const std::vector<std::string> &commands) {
    const std::string path = directory + "\\" + name + ".exe";
    EXPECT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), path)) << path;
    Copy copy;
    std::string printed;
    // The first window of a fresh Wine prefix waits for its desktop to start.
    copy.child = wintest::startHolding(path, commands, &printed, std::chrono::seconds(60));
    std::istringstream said(printed);
    for (std::string word, value; said >> word >> value;)
        if (word == "window") copy.windows.push_back(static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
    return copy;
}

class ControllableTaskList : public ::testing::Test {
  protected:
    void SetUp() override {
        wintest::writeFile(kSiteConfig, "C:\\apps\\SvkReport 0 5 0 0\r\nSvkViewer 0 1 0 0\r\nSvk_tool 0 1 0 0\r\n"
                                        "SvkAbsent 0 1 0 0\r\n");
    }
    void TearDown() override { std::remove(kSiteConfig.c_str()); }
    // Two directories, since file names differing only in case name one file.
    wintest::ScratchSite scratch, otherScratch;
};

TEST_F(ControllableTaskList, ListsTheTablesRunningProgramsSortedWithTheirWindows) {
    // Started out of order, so that the list is sorted by the call.
    const Copy viewer = startCopy(scratch.directory, "SvkViewer", {"hidden", "Hidden title", "window", ""});
    const Copy report = startCopy(scratch.directory, "SvkReport", {"window", "Quarterly", "hidden", "Draft"});
    const Copy tool = startCopy(scratch.directory, "Svk_tool", {"window", "Tools"});
    const Copy upper = startCopy(otherScratch.directory, "SVKREPORT", {"hidden", "Draft only"});
    const Copy stranger = startCopy(scratch.directory, "SvkStranger", {"window", "Nope"});
    ASSERT_EQ(viewer.windows.size(), 2u);
    ASSERT_EQ(report.windows.size(), 2u);
    ASSERT_EQ(tool.windows.size(), 1u);
    ASSERT_EQ(upper.windows.size(), 1u);
    ASSERT_EQ(stranger.windows.size(), 1u);

    // The probe fills its array with 'x' before the call.
    int status = -2;
    const std::vector<std::string> out = test::lines(test::runProgram({kProbe, "controlled"}, &status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.size(), 5u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[0], "controlled 4") << "the stranger matches no record, and no SvkAbsent runs";
    EXPECT_EQ(out[1], tool.entry("Svk_tool", tool.windows[0], "Tools")) << "'_' sorts below the letters";
    // The two SvkReport entries compare equal and keep the snapshot's order.
    EXPECT_EQ(std::set<std::string>(out.begin() + 2, out.begin() + 4),
              (std::set<std::string>{report.entry("SvkReport", report.windows[0], "Quarterly"),
                                     upper.entry("SVKREPORT", 0, "")}))
        << "a record's base name matches whatever the case; an invisible window is not given";
    EXPECT_EQ(out[4], viewer.entry("SvkViewer", viewer.windows[1], ""))
        << "the visible window, and no title where no visible window has one";
}

// A program with several visible windows is listed with one of them and
// that window's own title: the last with a title, else the last.
TEST_F(ControllableTaskList, GivesAWindowWithItsOwnTitle) {
    const Copy viewer = startCopy(scratch.directory, "SvkViewer", {"window", "Main", "window", ""});
    const Copy tool = startCopy(scratch.directory, "Svk_tool", {"window", "", "window", "Tools", "window", ""});
    ASSERT_EQ(viewer.windows.size(), 2u);
    ASSERT_EQ(tool.windows.size(), 3u);
    int status = -2;
    const std::vector<std::string> out = test::lines(test::runProgram({kProbe, "controlled"}, &status));
    EXPECT_EQ(status, 0);
    ASSERT_EQ(out.size(), 3u) << ::testing::PrintToString(out);
    EXPECT_EQ(out[1], tool.entry("Svk_tool", tool.windows[1], "Tools"));
    EXPECT_EQ(out[2], viewer.entry("SvkViewer", viewer.windows[0], "Main"));
}

// Names and titles outside ASCII, as Windows shows them: a record counts
// its program whether the file holds the name in UTF-8 or in the ANSI code
// page; names that code page cannot hold never read alike; names and titles
// reach the list in UTF-8.
TEST_F(ControllableTaskList, NamesAndTitlesOutsideAsciiAreAsWindowsShowsThem) {
    const std::string pruefung = "Pr\xc3\xbc" "fung";                                 // Prüfung
    const std::string report = "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82";          // отчёт
    const std::string other = "\xd0\xb0\xd0\xb1\xd0\xb2\xd0\xb3\xd0\xb4";           // абвгд, as long
    const std::string title = "\xd0\x9a\xd0\xb2\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0\xd0\xbb \xc3\xa9t\xc3\xa9";
    const Copy first = startCopy(scratch.directory, pruefung, {"window", title});
    const Copy second = startCopy(scratch.directory, report, {"window", report});
    ASSERT_EQ(first.windows.size(), 1u);
    ASSERT_EQ(second.windows.size(), 1u);

    wintest::writeFile(kSiteConfig, pruefung + " 0 1 0 0\r\n" + report + " 0 1 0 0\r\n" + other + " 0 1 0 0\r\n");
    int status = -2;
    std::vector<std::string> out =
        test::lines(test::runProgram({kProbe, "refresh", "exe", "0", "exe", "1", "exe", "2", "controlled"}, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<std::string>(out.begin() + (out.empty() ? 0 : 1), out.end()),
              (std::vector<std::string>{"exe 0 1", "exe 1 1", "exe 2 0", "controlled 2",
                                        first.entry(pruefung, first.windows[0], title),
                                        second.entry(report, second.windows[0], report)}));

    std::string ansi;
    if (!wintest::ansiOf(pruefung, &ansi)) {
        std::printf("the ANSI code page here lacks a letter of the name: the ANSI file is not tried\n");
        return;
    }
    wintest::writeFile(kSiteConfig, ansi + " 0 1 0 0\r\n");
    out = test::lines(test::runProgram({kProbe, "refresh", "exe", "0", "controlled"}, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<std::string>(out.begin() + (out.empty() ? 0 : 1), out.end()),
              (std::vector<std::string>{"exe 0 1", "controlled 1", first.entry(pruefung, first.windows[0], title)}))
        << "the list gives the name as Windows shows it";
}

TEST_F(ControllableTaskList, IsEmptyWhenNoneOfTheTablesProgramsRuns) {
    const Copy stranger = startCopy(scratch.directory, "SvkStranger", {"window", "Nope"});
    ASSERT_EQ(stranger.windows.size(), 1u);
    int status = -2;
    EXPECT_EQ(test::runProgram({kProbe, "controlled"}, &status), "controlled 0\n");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace sorvik
