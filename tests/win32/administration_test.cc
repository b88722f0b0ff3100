// Administration, liveness and messages through the real sorvik.dll: the
// probe beside the test site's DLL, against running copies of the helper
// program under the table's names, with the file checked byte for byte.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/windows_support.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

// kProbe names the probe program that the sessions and one-shot probe runs start. kSiteConfig is
// the test site's table file that the fixture writes, reads back and removes.
const std::string kProbe = SORVIK_PROBE;
const std::string kSiteConfig = SORVIK_TEST_SITE_CONFIG;
// Each line holds a name and then min, permit, a and b in that order, as the dump and the saved
// lines show. SetUp writes this before every test, and several checks compare the file back to it
// byte for byte.
const std::string kOriginal = "SvkReport 1 2 -1 0\r\nviewer 0 1 0 0\r\n";

// Checks for a substring, so a check can pin one record of a dump without pinning the whole dump.
bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The files beside the test site's configuration file that a save left.
std::vector<std::string> temporariesBesideTheFile() {
    // Splits at the last backslash or slash, so either separator in the configured path yields its
    // directory.
    const size_t slash = kSiteConfig.find_last_of("\\/");
    std::vector<std::string> left;
    // Only names carrying the save's temporary marker are kept, so an empty result means no save
    // left a file behind.
    for (const std::string &name : wintest::filesIn(kSiteConfig.substr(0, slash)))
        if (name.find(".sorvik-tmp.") != std::string::npos) left.push_back(name);
    return left;
}

// What keeps the test site's file from being replaced, for as long as the
// Held lives (and, for the attribute, until a test clears it).
struct Obstacle {
    const char *what;
    std::function<wintest::Held()> obstruct;
};
// The read-only entry returns an empty Held, so its obstruction outlasts the scope and has to be
// cleared with setReadOnly(false). The sharing entry lasts only as long as the returned handle is
// held.
const Obstacle kObstacles[] = {
    {"the file is read-only",
     [] {
         EXPECT_TRUE(wintest::setReadOnly(kSiteConfig, true));
         return wintest::Held();
     }},
    {"the file is open without delete sharing", [] { return wintest::openWithoutSharing(kSiteConfig); }},
};

// The activeTime another process sees in the dump line that begins `line`.
long activeTimeIn(const std::string &dump, const std::string &line) {
    const size_t at = dump.find(line);
    EXPECT_NE(at, std::string::npos) << dump;
    // When the line is missing, the search for the field is skipped, so npos reaches the return
    // below.
    const size_t field = at == std::string::npos ? at : dump.find("|active=", at);
    // -2 stands for a missing field, so the range checks fail instead of stol throwing. The offset
    // 8 skips "|active=", and stol stops at the next '|' and reads -1 as well.
    return field == std::string::npos ? -2 : std::stol(dump.substr(field + 8));
}

class Administration : public ::testing::Test {
  protected:
    void SetUp() override { wintest::writeFile(kSiteConfig, kOriginal); }
    // The read-only attribute is cleared first, because the C runtime refuses to remove a
    // read-only file.
    void TearDown() override {
        wintest::setReadOnly(kSiteConfig, false);
        std::remove(kSiteConfig.c_str());
    }
    std::string file() const { return wintest::readFile(kSiteConfig); }
    // A running copy of the helper program as `name`.exe, until the test ends.
    test::ChildGuard *startCopy(const std::string &name) {
        // The copy is named after the table entry, so its process image name is the name that the
        // table's recount looks for.
        const std::string path = scratch.directory + "\\" + name + ".exe";
        // The executable is copied once per name, so a second copy under the same name starts the
        // existing file.
        if (!wintest::fileExists(path)) {
            EXPECT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), path));
        }
        // The guard is kept in copies, so the process keeps running until the fixture is
        // destroyed.
        copies.push_back(wintest::startHolding(path, {}, nullptr));
        return copies.back().get();
    }

    wintest::ScratchSite scratch;  // for its directory
    // This is declared after scratch, so it is destroyed first and the copies end before the
    // scratch directory is destroyed.
    std::vector<std::unique_ptr<test::ChildGuard>> copies;  // ended before their files go
};

TEST_F(Administration, ChangesAreRefusedWhileCopiesRunThatContradictThem) {
    startCopy("SvkReport");
    test::ChildGuard *second = startCopy("SvkReport");
    wintest::Session admin(kProbe);
    // With two copies running, a permit of 1 is answered 1 and nothing is written.
    EXPECT_EQ(admin.ask("modify SvkReport 0 1"), "modify SvkReport 1");
    EXPECT_EQ(file(), kOriginal) << "a refusal writes nothing";
    // The name matches regardless of case. The save rewrites every line as name, four spaces, min,
    // tab, permit, then three spaces before a and before b.
    EXPECT_EQ(admin.ask("modify svkreport 0 2"), "modify svkreport 0") << "equal to the running copies is allowed";
    EXPECT_EQ(file(), "SvkReport    0\t2   -1   0\r\nviewer    0\t1   0   0\r\n");
    // An add on an existing name is checked against the running copies the same way as a modify.
    EXPECT_EQ(admin.ask("add SvkReport 1 1 5 6"), "add SvkReport 1");
    // A delete is refused while any copy runs under the name.
    EXPECT_EQ(admin.ask("delete SvkReport"), "delete SvkReport 1");
    EXPECT_EQ(file(), "SvkReport    0\t2   -1   0\r\nviewer    0\t1   0   0\r\n");

    // Closing the copy's input lets it exit with status 0, which leaves one SvkReport running.
    test::closeInput(second);
    EXPECT_EQ(test::waitChild(second), 0);
    // Permit 1 now equals the one running copy, so this add updates the existing record.
    EXPECT_EQ(admin.ask("add SVKREPORT 1 1 5 6"), "add SVKREPORT 0");
    EXPECT_EQ(file(), "SvkReport    1\t1   5   6\r\nviewer    0\t1   0   0\r\n") << "the stored name keeps its case";
    EXPECT_EQ(admin.ask("delete SvkReport"), "delete SvkReport 1") << "one copy still runs";
    EXPECT_EQ(admin.ask("delete viewer"), "delete viewer 0");
    EXPECT_EQ(file(), "SvkReport    1\t1   5   6\r\n");
    // A second delete of the same name answers 2, the same answer given for a name no record
    // holds.
    EXPECT_EQ(admin.ask("delete viewer"), "delete viewer 2");
    EXPECT_EQ(admin.ask("add newcomer 0 3 -1 0"), "add newcomer 0");
    EXPECT_EQ(file(), "SvkReport    1\t1   5   6\r\nnewcomer    0\t3   -1   0\r\n");

    // Every process sees the changes at once, the last recount included.
    const std::string seen = wintest::probe(kProbe, {"dump"});
    // Once viewer is deleted, newcomer takes index 1. exe=1 is the one copy still running.
    EXPECT_TRUE(holds(seen, "count 2\n0|SvkReport|SvkReport|min=1|permit=1|exe=1|active=0|a=5|b=6|preset=100|"))
        << seen;
    EXPECT_TRUE(holds(seen, "1|newcomer|newcomer|min=0|permit=3|exe=0|active=0|a=-1|b=0|preset=100|")) << seen;
}

TEST_F(Administration, ChangesWithoutATargetOrWithoutRoomChangeNothing) {
    std::string full;
    // SORVIK_MAX_RECORDS lines fill the table. The case below expects count 350 from another
    // process.
    for (int i = 0; i < SORVIK_MAX_RECORDS; ++i) full += "svk" + std::to_string(i) + " 0 1 0 0\r\n";
    // A 100-character name, which the add must refuse with answer 2.
    const std::string tooLong(100, 'n');
    struct Case {
        const char *what;
        std::string config;
        std::string command;
        std::string answer;
        std::string count;  // the table's size after it, as another process sees it
    } cases[] = {
        {"modify of a name no record has", kOriginal, "modify absent 0 1", "modify absent 2", "count 2\n"},
        {"delete of a name no record has", kOriginal, "delete absent", "delete absent 2", "count 2\n"},
        {"a new name on a full table", full, "add newcomer 0 1 -1 0", "add newcomer 2", "count 350\n"},
        {"a name too long to store", kOriginal, "add " + tooLong + " 0 1 -1 0", "add " + tooLong + " 2", "count 2\n"},
    };
    // Each case writes its own file before opening a new session, so no case sees another case's
    // changes.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wintest::writeFile(kSiteConfig, c.config);
        wintest::Session admin(kProbe);
        EXPECT_EQ(admin.ask(c.command), c.answer);
        const std::string seen = wintest::probe(kProbe, {"dump"});
        // The output is trimmed to 200 characters because a full table's dump is long.
        EXPECT_TRUE(holds(seen, c.count)) << seen.substr(0, 200);
        EXPECT_FALSE(holds(seen, "newcomer")) << seen.substr(0, 200);
        EXPECT_EQ(file(), c.config) << "the file is not written";
    }
}

TEST_F(Administration, AFullTableStillUpdatesTheRecordsItHolds) {
    std::string full, saved;
    for (int i = 0; i < SORVIK_MAX_RECORDS; ++i) {
        const std::string name = "svk" + std::to_string(i);
        full += name + " 0 1 0 0\r\n";
        // Every record is saved in the rewritten layout, and only svk7 carries the new values.
        saved += name + (i == 7 ? "    2\t4   8   9\r\n" : "    0\t1   0   0\r\n");
    }
    wintest::writeFile(kSiteConfig, full);
    wintest::Session admin(kProbe);
    // SVK7 matches svk7 regardless of case, so the add updates that record instead of needing a
    // free slot. The file keeps the stored lower-case name.
    EXPECT_EQ(admin.ask("add SVK7 2 4 8 9"), "add SVK7 0");
    EXPECT_EQ(file(), saved);
}

TEST_F(Administration, ASaveThatFailsKeepsTheChangeAndTheOldFile) {
    for (const Obstacle &c : kObstacles) {
        SCOPED_TRACE(c.what);
        wintest::writeFile(kSiteConfig, kOriginal);
        wintest::Session admin(kProbe);
        {
            const wintest::Held obstacle = c.obstruct();
            // Answer 3 means the table changed but the save failed. The add that follows fails the
            // same way.
            EXPECT_EQ(admin.ask("modify viewer 0 4"), "modify viewer 3");
            EXPECT_EQ(admin.ask("add newcomer 0 2 -1 0"), "add newcomer 3");
            const std::string seen = wintest::probe(kProbe, {"dump"});
            EXPECT_TRUE(holds(seen, "count 3\n")) << seen;
            EXPECT_TRUE(holds(seen, "1|viewer|viewer|min=0|permit=4|")) << "the change stays in the table:\n" << seen;
            EXPECT_TRUE(holds(seen, "2|newcomer|newcomer|min=0|permit=2|")) << seen;
            EXPECT_EQ(file(), kOriginal) << "the old file is intact";
            EXPECT_EQ(temporariesBesideTheFile(), std::vector<std::string>{}) << "no new file left beside it";
        }
        // This clears the read-only attribute, which outlives the scope. For the sharing obstacle,
        // the handle was already released when the scope ended.
        wintest::setReadOnly(kSiteConfig, false);
        // SvkReport has no running copies here, so the delete is allowed. Its save also writes the
        // viewer and newcomer changes from the failed saves.
        EXPECT_EQ(admin.ask("delete SvkReport"), "delete SvkReport 0");
        EXPECT_EQ(file(), "viewer    0\t4   0   0\r\nnewcomer    0\t2   -1   0\r\n")
            << "the next save takes the earlier changes along";
    }
}

// A program that holds the file for a moment, as a scanner does, delays a
// save but does not fail it, whatever it shares.
TEST_F(Administration, ASaveWaitsOutAProgramThatHoldsTheFileForAMoment) {
    // These are Windows share-mode bits: none, read only, and read, write and delete together.
    const unsigned long sharings[] = {0, 1 /* FILE_SHARE_READ */, 1 | 2 | 4 /* and write, and delete */};
    // permit is incremented before each round, giving 3, 4 and 5, so each round's file shows that
    // round's save.
    int32_t permit = 2;
    for (const unsigned long sharing : sharings) {
        SCOPED_TRACE("sharing " + std::to_string(sharing));
        wintest::Session admin(kProbe);
        ++permit;
        {
            wintest::Held held = wintest::openSharing(kSiteConfig, sharing);
            ASSERT_TRUE(held.valid());
            // The handle is let go 300 ms later. The modify must still answer 0, and the file must
            // hold the new permit once the scope ends.
            const wintest::LetGoLater letGo(&held, std::chrono::milliseconds(300));
            EXPECT_EQ(admin.ask("modify viewer 0 " + std::to_string(permit)), "modify viewer 0");
        }
        EXPECT_EQ(file(), "SvkReport    1\t2   -1   0\r\nviewer    0\t" + std::to_string(permit) + "   0   0\r\n");
        EXPECT_EQ(temporariesBesideTheFile(), std::vector<std::string>{});
    }
}

TEST_F(Administration, ASaveThatFailsTellsWhyInTheCallersErrno) {
    // The DLL loaded into this process, which shares its C runtime's errno.
    for (const Obstacle &c : kObstacles) {
        SCOPED_TRACE(c.what);
        wintest::writeFile(kSiteConfig, kOriginal);
        wintest::LoadedLibrary dll(SORVIK_TEST_SITE_DLL);
        ASSERT_TRUE(dll.loaded());
        using Modify = int32_t(SORVIK_CALL *)(const char *, int32_t, int32_t);
        const auto modify = reinterpret_cast<Modify>(dll.find("ModifyOneProcess"));
        ASSERT_NE(modify, nullptr);
        {
            const wintest::Held obstacle = c.obstruct();
            // errno is cleared, so the EACCES checked below can only have been set during this
            // call.
            errno = 0;
            EXPECT_EQ(modify("viewer", 0, 4), 3);
            EXPECT_EQ(errno, EACCES) << "the C runtime's number for a file that may not be replaced";
        }
        // The attribute is cleared so the next call's save can replace the file.
        wintest::setReadOnly(kSiteConfig, false);
        errno = 0;
        EXPECT_EQ(modify("viewer", 0, 5), 0);
        EXPECT_EQ(file(), "SvkReport    1\t2   -1   0\r\nviewer    0\t5   0   0\r\n");
    }
}

// The file edited in place while a program holds the table, as an editor
// that rewrites it does: no save writes over it, the reload takes it in with
// running programs keeping their slots, and a save over it is made only when
// asked for.
TEST_F(Administration, AnEditedFileIsNeverSavedOverUntilReloadedOrSavedOverWhenAsked) {
    wintest::Session program(kProbe);
    wintest::Session admin(kProbe);
    // The program session holds viewer's slot, which later shows as exe=1 and must survive the
    // reload.
    EXPECT_EQ(program.ask("login viewer"), "login viewer 1");
    const std::string edited = "SvkReport 1 5 -1 0\r\nviewer 0 2 0 0\r\nbyhand 0 1 0 0\r\n";
    wintest::writeFile(kSiteConfig, edited);
    // The file differs from what the table loaded, so the add answers 3 and errno reports
    // SORVIK_FILE_CHANGED instead of the edit being overwritten.
    EXPECT_EQ(admin.ask("add newcomer 0 1 0 0"), "add newcomer 3");
    EXPECT_EQ(admin.ask("errno"), "errno " + std::to_string(SORVIK_FILE_CHANGED));
    EXPECT_EQ(file(), edited);

    // The reload takes in byhand and the new values, and drops newcomer because the edited file
    // lacks it.
    EXPECT_EQ(admin.ask("reload"), "reload 0");
    const std::string seen = wintest::probe(kProbe, {"dump"});
    EXPECT_TRUE(holds(seen, "count 3\n0|SvkReport|SvkReport|min=1|permit=5|")) << seen;
    EXPECT_TRUE(holds(seen, "1|viewer|viewer|min=0|permit=2|exe=1|")) << "the slot is kept:\n" << seen;
    EXPECT_FALSE(holds(seen, "newcomer")) << "the change the file lacks went with the reload:\n" << seen;
    EXPECT_EQ(file(), edited) << "a reload writes nothing";
    // After the reload the table matches the file again, so this save goes through and appends
    // newcomer.
    EXPECT_EQ(admin.ask("add newcomer 0 1 0 0"), "add newcomer 0");
    EXPECT_EQ(file(), "SvkReport    1\t5   -1   0\r\nviewer    0\t2   0   0\r\nbyhand    0\t1   0   0\r\n"
                      "newcomer    0\t1   0   0\r\n");

    wintest::writeFile(kSiteConfig, "SvkReport 1 9 -1 0\r\n");
    // The file was replaced behind the table again, so the delete's save is refused with 3.
    EXPECT_EQ(admin.ask("delete byhand"), "delete byhand 3");
    // An explicit save writes the table over the edited file: three records, with byhand gone.
    EXPECT_EQ(admin.ask("save"), "save 0");
    EXPECT_EQ(file(), "SvkReport    1\t5   -1   0\r\nviewer    0\t2   0   0\r\nnewcomer    0\t1   0   0\r\n");
    EXPECT_EQ(program.ask("logout viewer"), "logout viewer 1");
}

TEST_F(Administration, LivenessAndMessagesReachEveryProcess) {
    wintest::Session program(kProbe);
    const long before = static_cast<long>(std::time(nullptr));
    EXPECT_EQ(program.ask("active VIEWER"), "active VIEWER 1") << "names match whatever the case of their letters";
    EXPECT_EQ(program.ask("msg viewer all_is_well"), "msg viewer 1");
    // The stored message keeps only the first 19 characters, "nineteen_characters".
    EXPECT_EQ(program.ask("msg SvkReport nineteen_characters_and_more"), "msg SvkReport 1");
    // This and the next two calls answer 1 even for a name no record holds.
    EXPECT_EQ(program.ask("active absent"), "active absent 1") << "a name no record holds changes nothing";
    EXPECT_EQ(program.ask("msg absent text"), "msg absent 1");
    EXPECT_EQ(program.ask("reset absent"), "reset absent 1");

    std::string seen = wintest::probe(kProbe, {"dump"});
    const long stamped = activeTimeIn(seen, "1|viewer|viewer|min=0|permit=1|exe=0|");
    EXPECT_GE(stamped, before);
    // The stamp must lie within 5 seconds of the time taken before the report.
    EXPECT_LE(stamped, before + 5);
    EXPECT_TRUE(holds(seen, "|msg=all_is_well|")) << seen;
    EXPECT_TRUE(holds(seen, "0|SvkReport|SvkReport|min=1|permit=2|exe=0|active=0|a=-1|b=0|preset=100|"
                            "msg=nineteen_characters|"))
        << "the first 19 characters:\n" << seen;

    EXPECT_EQ(program.ask("login viewer"), "login viewer 1");
    EXPECT_TRUE(holds(wintest::probe(kProbe, {"dump"}), "1|viewer|viewer|min=0|permit=1|exe=1|"));
    // The reset comes from a separate probe process, so its effect must reach every process
    // sharing the table.
    EXPECT_EQ(wintest::probe(kProbe, {"reset", "viewer"}), "reset viewer 1\n");
    seen = wintest::probe(kProbe, {"dump"});
    // The reset clears exe, sets active to -1 and empties only this record's message.
    EXPECT_TRUE(holds(seen, "1|viewer|viewer|min=0|permit=1|exe=0|active=-1|a=0|b=0|preset=100|msg=|")) << seen;
    EXPECT_TRUE(holds(seen, "|msg=nineteen_characters|")) << "another record keeps its message:\n" << seen;
    // The reset already released the slot, so the logout finds nothing and answers 0.
    EXPECT_EQ(program.ask("logout viewer"), "logout viewer 0") << "the reset took the slot's copy";
    EXPECT_EQ(program.ask("active viewer"), "active viewer 1");
    EXPECT_GE(activeTimeIn(wintest::probe(kProbe, {"dump"}), "1|viewer|viewer|"), before) << "a report after a reset stamps again";
    // Liveness, messages and logins change only the shared table and never the file.
    EXPECT_EQ(file(), kOriginal) << "run-time state never reaches the file";
}

}  // namespace
}  // namespace sorvik
