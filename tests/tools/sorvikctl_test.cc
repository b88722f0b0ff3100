// sorvikctl end to end: the tool built for the test site, run as a separate
// program against running copies of controlled programs, its words, its
// JSON and its exit statuses checked.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/liveness.h"
#include "support/child_process.h"
#include "support/json_reader.h"
#include "support/pattern.h"
#include "support/probe_session.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

using test::ProbeSession;
using test::uniqueName;

const std::string kCtl = SORVIKCTL;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The command line, each argument quoted, for messages.
std::string commandLine(const std::vector<std::string> &args) {
    std::string line = "sorvikctl";
    for (const std::string &a : args) line += " '" + a + "'";
    return line;
}

// sorvikctl with `args`, its standard streams as given. LD_LIBRARY_PATH is
// cleared so that the tool loads the test site's library it was linked with
// and no other.
test::Program sorvikctl(const std::vector<std::string> &args) {
    test::Program tool{{kCtl}};
    tool.argv.insert(tool.argv.end(), args.begin(), args.end());
    tool.unset = {"LD_LIBRARY_PATH"};
    return tool;
}

// Runs sorvikctl with `args` to its end, at most a minute.
Outcome ctl(const std::vector<std::string> &args) {
    char pattern[] = "/tmp/sorvikctl-test-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    const std::string outPath = directory + "/out", errPath = directory + "/err";
    test::Program tool = sorvikctl(args);
    tool.out = test::Stream::file(outPath);
    tool.err = test::Stream::file(errPath);
    test::Child child = test::startProgram(tool);
    close(child.fromChild);
    const int status = test::awaitExit(child.pid, std::chrono::minutes(1), commandLine(args));
    Outcome outcome{status, test::readFile(outPath), test::readFile(errPath)};
    std::filesystem::remove_all(directory);
    return outcome;
}

std::string describe(const std::vector<std::string> &args, const Outcome &o) {
    return commandLine(args) + "\nstatus " + std::to_string(o.status) + "\nstdout:\n" + o.out + "stderr:\n" + o.err;
}

class Sorvikctl : public ::testing::Test {
  protected:
    void SetUp() override {
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        writeConfig(report + " 1 2 -1 0\n" + viewer + " 0 1 0 0\n");
    }
    void TearDown() override {
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::filesystem::remove_all(test::kSiteConfig);
    }
    static void writeConfig(const std::string &text) { test::writeFile(test::kSiteConfig, text); }
    static std::string config() { return test::readFile(test::kSiteConfig); }

    const std::string report = uniqueName("report");
    const std::string viewer = uniqueName("viewer");
    test::Sleepers sleepers;
};

TEST_F(Sorvikctl, ListShowsTheTableWithRecountedCopiesAndLivenessAges) {
    // Sleepers first: a child started later would inherit the holder's input and keep it from ending.
    sleepers.start(report);
    {
        ProbeSession holder({"active", viewer, "msg", viewer, "all_is_well"});
        const Outcome o = ctl({"list"});
        ASSERT_EQ(o.status, 0) << describe({"list"}, o);
        EXPECT_EQ(o.err, "");
        // Columns are as wide as the widest cell; only the age depends on the clock.
        const std::string expected = "#  name         min  permit  running  active   A  B  message\n"
                                     "0  " + report + "    1       2        1  never   -1  0\n"
                                     "1  " + viewer + "    0       1        0  [0-9]s ago   0  0  all_is_well\n";
        EXPECT_TRUE(test::matchesWhole(o.out, expected)) << o.out;

        EXPECT_EQ(ctl({"reset", viewer}).status, 0);
        const std::string afterReset = ctl({"list"}).out;
        EXPECT_NE(afterReset.find("1  " + viewer + "    0       1        0  reset    0  0\n"), std::string::npos)
            << afterReset;
    }
    writeConfig("");
    test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
    EXPECT_EQ(ctl({"list"}).out, "the table holds no records\n");
}

TEST_F(Sorvikctl, ListJsonParsesBackWithEveryField) {
    sleepers.start(viewer);
    ProbeSession holder({"active", report});
    const std::string awkward = "say \"hi\"\\\tnow";
    ASSERT_EQ(ctl({"msg", viewer, awkward}).status, 0);
    const long before = static_cast<long>(std::time(nullptr));
    const Outcome o = ctl({"list", "--json"});
    ASSERT_EQ(o.status, 0) << describe({"list", "--json"}, o);
    const auto document = test::parseJson(o.out);
    ASSERT_TRUE(document) << "not JSON:\n" << o.out;
    const test::JsonValue &records = (*document)["records"];
    ASSERT_EQ(records.items.size(), 2u) << o.out;

    const test::JsonValue &first = records[0];
    EXPECT_EQ(first["index"].numeric, 0);
    EXPECT_EQ(first["name"].text, report);
    EXPECT_EQ(first["baseName"].text, report);
    EXPECT_EQ(first["min"].numeric, 1);
    EXPECT_EQ(first["permit"].numeric, 2);
    EXPECT_EQ(first["running"].numeric, 0);
    EXPECT_LE(first["activeTime"].numeric, before);
    EXPECT_GE(first["activeTime"].numeric, before - 60);
    EXPECT_TRUE(test::matchesWhole(first["active"].text, "[0-9]+s ago")) << first["active"].text;
    EXPECT_EQ(first["userParamA"].numeric, -1);
    EXPECT_EQ(first["userParamB"].numeric, 0);

    const test::JsonValue &second = records[1];
    EXPECT_EQ(second["name"].text, viewer);
    EXPECT_EQ(second["running"].numeric, 1) << "the sleeper is counted";
    EXPECT_EQ(second["activeTime"].numeric, 0);
    EXPECT_EQ(second["active"].text, "never");
    EXPECT_EQ(second["message"].text, awkward);
}

// The steps run in order on one table, with two copies of `report` running.
TEST_F(Sorvikctl, AdministrationAnswersInWordsWithTheResultCodeAsExitStatus) {
    sleepers.start(report);
    sleepers.start(report);
    const std::string nothing = uniqueName("nothing");
    const std::string newcomer = uniqueName("newcomer");
    const std::string longName(100, 'x');
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string twoRun = "refused: 2 copies of " + report + " are running";
    const std::vector<Step> steps{
        {{"modify", report, "0", "1"}, 1, "", twoRun + ", more than the 1 permitted\n"},
        {{"modify", report, "0", "-1"}, 1, "", twoRun + ", and none is permitted\n"},
        {{"modify", viewer, "0", "-1"}, 0, "changed " + viewer + ": min 0, permit -1\n", ""},
        {{"modify", report, "0", "2"}, 0, "changed " + report + ": min 0, permit 2\n", ""},
        {{"add", report, "1", "1", "5", "6"}, 1, "", twoRun + ", more than the 1 permitted\n"},
        {{"delete", report}, 1, "", twoRun + "\n"},
        {{"delete", nothing}, 2, "", "no record named " + nothing + "\n"},
        {{"modify", nothing, "0", "1"}, 2, "", "no record named " + nothing + "\n"},
        {{"add", "two words", "0", "1"}, 2, "", "the name cannot be stored: it holds white space\n"},
        {{"add", "", "0", "1"}, 2, "", "the name cannot be stored: it is empty\n"},
        {{"add", "tools\\", "0", "1"},
         2,
         "",
         "the name cannot be stored: it ends in a backslash, so its base name would be empty\n"},
        {{"add", longName, "0", "1"}, 2, "", "the name cannot be stored: it is 100 characters long, over 99\n"},
        {{"add", newcomer, "0", "3"}, 0, "added " + newcomer + ": min 0, permit 3, A -1, B 0\n", ""},
        {{"add", newcomer, "1", "4", "7", "-8"}, 0, "updated " + newcomer + ": min 1, permit 4, A 7, B -8\n", ""},
        {{"delete", viewer}, 0, "deleted " + viewer + "\n", ""},
    };
    for (const Step &step : steps) {
        const Outcome o = ctl(step.args);
        EXPECT_EQ(o.status, step.status) << describe(step.args, o);
        EXPECT_EQ(o.out, step.out) << describe(step.args, o);
        EXPECT_EQ(o.err, step.err) << describe(step.args, o);
    }
    EXPECT_EQ(config(), report + "    0\t2   -1   0\r\n" + newcomer + "    1\t4   7   -8\r\n");
}

TEST_F(Sorvikctl, AdditionToAFullTableIsRefusedAsFull) {
    std::string full;
    for (int i = 0; i < 350; ++i) full += "p" + std::to_string(i) + " 0 1 0 0\n";
    writeConfig(full);
    const Outcome o = ctl({"add", uniqueName("extra"), "0", "1"});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "the table is full (350 records)\n");
    EXPECT_EQ(config(), full);
}

TEST_F(Sorvikctl, AChangeThatCannotBeSavedSaysWhyAndStaysInTheTable) {
    // Root may write anywhere; a link to a file in a directory that is not
    // there stops the save all the same (and reads as no file at all).
    std::filesystem::remove(test::kSiteConfig);
    std::filesystem::create_symlink(test::kSiteConfig + ".gone/Sorvik.sys", test::kSiteConfig);
    ProbeSession holder;
    const std::string name = uniqueName("unsaved");
    const Outcome o = ctl({"add", name, "0", "1"});
    EXPECT_EQ(o.status, 3) << describe({"add", name}, o);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "added, but " + test::kSiteConfig +
                         " could not be written: No such file or directory; the change is in the shared table and will be "
                         "saved with the next change that can be written\n");
    EXPECT_NE(ctl({"list"}).out.find("0  " + name + "    0       1"), std::string::npos) << ctl({"list"}).out;
    EXPECT_EQ(ctl({"delete", name}).err.rfind("deleted, but ", 0), 0u);
}

// sorvikctl run as a program, bounded in time, its two outputs as one.
Outcome ctlWithin(const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                  kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.out = test::runProgram(argv, &o.status, std::chrono::seconds(10));
    return o;
}

TEST_F(Sorvikctl, ATableLoadedWithoutItsFileSaysSoAndNeverSaves) {
    // A file that can be read now, but could not be by the process that
    // loaded the table: it had no descriptor left for it (six: the standard
    // three and the run directory and the region's two objects). Whatever
    // else the test was handed open is closed first, so that the six are
    // the lowest.
    const std::vector<std::string> shortOfDescriptors{
        "/bin/bash", "-c",
        "for fd in /proc/$$/fd/*; do fd=${fd##*/}; [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\" 2>/dev/null; done; "
        "exec /usr/bin/prlimit --nofile=6 \"$0\" \"$@\"",
        test::kProbe};
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::string reason;
        std::vector<std::string> loader;  // the first process to load the library, the probe when empty
    } cases[] = {
        {"a FIFO", [] { ASSERT_EQ(mkfifo(test::kSiteConfig.c_str(), 0600), 0); },
         "it is not a regular file (a FIFO, a device or a socket)", {}},
        {"a directory", [] { std::filesystem::create_directory(test::kSiteConfig); }, "it is a directory", {}},
        {"no descriptor left in the loader", [] { test::writeFile(test::kSiteConfig, "kept 0 1 0 0\n"); },
         std::string(std::strerror(EMFILE)) + " in the process that loaded the table", shortOfDescriptors},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer's runtime needs descriptors of its own, before and
        // after the program.
        if (!c.loader.empty()) continue;
#endif
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::filesystem::remove_all(test::kSiteConfig);
        c.arrange();
        // Read only when it is a file: a FIFO would wait for a writer.
        const std::string before = c.loader.empty() ? std::string() : test::readFile(test::kSiteConfig);
        const Outcome help = ctlWithin({"--help"});
        EXPECT_EQ(help.status, 0) << "sorvikctl --help did not end:\n" << help.out;
        {
            ProbeSession holder({}, c.loader);  // keeps the table that was loaded without the file
            const Outcome list = ctlWithin({"list"});
            EXPECT_EQ(list.status, 0) << list.out;
            EXPECT_EQ(list.out.rfind("the table could not be read from " + test::kSiteConfig + ": " + c.reason +
                                         ". A table loaded while it could not be read lacks its records",
                                     0),
                      0u)
                << list.out;
            const std::string name = uniqueName("unsaved");
            const Outcome add = ctlWithin({"add", name, "0", "1"});
            EXPECT_EQ(add.status, 3) << add.out;
            EXPECT_EQ(add.out.rfind("added in the shared table, but " + test::kSiteConfig + " was not saved: " +
                                        c.reason + " (",
                                    0),
                      0u)
                << add.out;
        }
        struct stat st;
        ASSERT_EQ(lstat(test::kSiteConfig.c_str(), &st), 0);
        if (c.loader.empty())
            EXPECT_FALSE(S_ISREG(st.st_mode)) << "the save replaced what was there";
        else
            EXPECT_EQ(test::readFile(test::kSiteConfig), before) << "the save replaced the file's records";
    }
    std::filesystem::remove_all(test::kSiteConfig);
}

// A table loaded from the start of its file names the first line it did not
// read, and why; no change is saved over what it lacks.
TEST_F(Sorvikctl, ATableLoadedWithoutTheEndOfItsFileNamesTheLineAndNeverSaves) {
    std::string fourHundred;
    for (int i = 0; i < 400; ++i) fourHundred += viewer + std::to_string(i) + " 0 1 2 3\n";
    const std::string records = report + " 1 2 -1 0\n" + viewer + " 0 1 0 0\n";
    struct Case {
        const char *what;
        std::string file;
        std::string where;
        std::string updated;  // a record the table holds, changed instead of adding one
    } cases[] = {
        {"a comment first", "# kept by hand\n" + records,
         "line 1: \"kept\" stands where the minimum belongs, and is not a whole number", ""},
        {"a letter in a number on line 3", records + "third 1 x2 3 4\nfourth 1 2 3 4\n",
         "line 3: \"x2\" stands where the permit belongs, and is not a whole number", ""},
        {"an entry cut short", records + "third 1\n",
         "line 3: the file ends in the entry \"third\", before its fourth value", ""},
        {"a number beyond 32 bits", records + "third 1 99999999999999999999 3 4\n",
         "line 3: \"99999999999999999999\" stands where the permit belongs, and lies beyond -2147483648 to "
         "2147483647",
         ""},
        {"digits and letters where B may stand", records + "third 1 2 3 7view 4 5 6 8\n",
         "line 3: \"7view\" stands where the number B may stand, and is not a whole number", ""},
        {"400 entries", fourHundred,
         "line 351: the entry \"" + viewer + "350\" comes after the 350th, and the table has no more slots",
         viewer + "0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        writeConfig(c.file);
        ProbeSession holder;  // keeps the table that was loaded from part of the file
        const Outcome list = ctl({"list"});
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_EQ(list.err, "the table was loaded without the end of " + test::kSiteConfig +
                                ", which was read only up to " + c.where +
                                ". Every change is refused saving (result 3), so that the file keeps what the table "
                                "lacks, until the file is mended and read again with `sorvikctl reload`\n");
        const std::string name = c.updated.empty() ? uniqueName("unsaved") : c.updated;
        const Outcome add = ctl({"add", name, "0", "1"});
        EXPECT_EQ(add.status, 3) << add.err;
        EXPECT_EQ(add.err, (c.updated.empty() ? "added" : "updated") + std::string(" in the shared table, but ") +
                               test::kSiteConfig +
                               " was not saved: the table was loaded without the end of the file, which was read "
                               "only up to " + c.where + ". No change is saved to it until the file is mended and "
                               "read again with `sorvikctl reload`\n");
        EXPECT_EQ(config(), c.file);
        // Mended and reloaded, the file is the table's again.
        writeConfig(records);
        EXPECT_EQ(ctl({"reload"}).status, 0);
        EXPECT_EQ(ctl({"list"}).err, "");
        EXPECT_EQ(ctl({"add", name, "0", "1"}).status, 0);
        EXPECT_EQ(config(), report + "    1\t2   -1   0\r\n" + viewer + "    0\t1   0   0\r\n" + name +
                                "    0\t1   -1   0\r\n");
    }
}

// The file edited by hand while a program holds the table, as
// administrators edit it: `sorvikctl list` says that the table lacks the
// edit, and a change is refused saving rather than written over it.
TEST_F(Sorvikctl, AFileEditedWhileTheTableIsInUseIsNamedAndNeverSavedOver) {
    const std::string added = uniqueName("byhand");
    const struct {
        const char *what;
        std::string script;
    } edits[] = {
        {"sed -i", "sed -i 's/ 1 2 -1 0$/ 1 3 -1 0/' \"$1\""},
        {"an append", "printf '%s 0 1 0 0\\n' " + added + " >> \"$1\""},
        {"a write and rename", "sed 's/ 0 1 0 0$/ 0 4 0 0/' \"$1\" > \"$1.new\" && mv \"$1.new\" \"$1\""},
    };
    const std::string changed = test::kSiteConfig +
                                " was changed since the table last read or wrote it, and the table does not hold "
                                "that change: `sorvikctl reload` takes the file's records into the table, running "
                                "programs keeping their counts; `sorvikctl save` writes the table over the file\n";
    for (const auto &e : edits) {
        SCOPED_TRACE(e.what);
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        writeConfig(report + " 1 2 -1 0\n" + viewer + " 0 1 0 0\n");
        ProbeSession holder;
        EXPECT_EQ(ctl({"list"}).err, "");
        int status = -1;
        test::runProgram({"/bin/sh", "-c", e.script, "sh", test::kSiteConfig}, &status);
        ASSERT_EQ(status, 0);
        const std::string edited = config();

        const Outcome list = ctl({"list"});
        EXPECT_EQ(list.status, 0);
        EXPECT_EQ(list.err, changed);
        const std::string name = uniqueName("later");
        const Outcome add = ctl({"add", name, "0", "1"});
        EXPECT_EQ(add.status, 3) << describe({"add", name}, add);
        EXPECT_EQ(add.err, "added in the shared table, but " + test::kSiteConfig +
                               " was not saved: the file was changed since the table last read or wrote it, and "
                               "saving would undo that. `sorvikctl reload` takes the file's records into the table "
                               "(without this change, unless the file has it too); `sorvikctl save` writes the table "
                               "over the file\n");
        EXPECT_EQ(config(), edited) << "the edit was written over";
        EXPECT_NE(ctl({"list"}).out.find(name), std::string::npos) << "the change stays in the table";
    }
}

// reload and save, after an edit by hand, with a program running that the
// table holds: their words and exit statuses, and what they leave in the
// table and the file.
TEST_F(Sorvikctl, ReloadAndSaveMakeTheFileAndTheTableOneAgainEitherWay) {
    const std::string newcomer = uniqueName("newcomer");
    sleepers.start(viewer);
    ProbeSession holder({"msg", report, "still_here"});
    const auto edit = [](const std::string &text) {
        test::writeFile(test::kSiteConfig + ".new", text);
        std::rename((test::kSiteConfig + ".new").c_str(), test::kSiteConfig.c_str());
    };
    struct Step {
        std::vector<std::string> args;
        std::function<void()> before;
        int status;
        std::string out, err;
    };
    const std::string lacksViewer = report + " 1 5 -1 0\n" + newcomer + " 0 2 0 0\n";
    const std::vector<Step> steps{
        {{"reload"}, [&] { edit(lacksViewer); }, 1, "",
         "refused: copies of " + viewer + " run (or the processes could not be counted), and " +
             test::kSiteConfig + " no longer holds it; nothing changed. End them, or put them back in the file, and "
             "reload again\n"},
        {{"reload"}, [&] { edit(report + " 1 5 -1 0\n" + viewer + " 0 x 0 0\n"); }, 3, "",
         "refused: " + test::kSiteConfig + " can be read only up to line 2: \"x\" stands where the permit belongs, "
         "and is not a whole number; nothing changed. Mend it and reload again\n"},
        {{"reload"}, [&] { std::filesystem::remove(test::kSiteConfig); }, 2, "",
         "refused: there is no " + test::kSiteConfig + "; nothing changed (a reload never takes a missing file "
         "for an empty table: to empty it, write an empty file)\n"},
        {{"reload"}, [&] { edit(report + " 1 5 -1 0\n" + viewer + " 0 1 0 0\n" + newcomer + " 0 2 0 0\n"); }, 0,
         "reloaded " + test::kSiteConfig + ": 3 records; added " + newcomer + "; changed " + report + "\n", ""},
        // An edit the table does not take: save asks, and --yes writes over it.
        {{"save"}, [&] { edit(report + " 1 7 -1 0\nbyhand 0 1 0 0\n"); }, 1, "",
         test::kSiteConfig + " was changed since the table last read or wrote it; writing the table over it loses "
         "that change:\n"
         "  the file has byhand 0 1 0 0, which the table lacks\n"
         "  the file has " + report + " 1 7 -1 0, the table 1 5 -1 0\n"
         "  the table has " + viewer + " 0 1 0 0, which the file lacks\n"
         "  the table has " + newcomer + " 0 2 0 0, which the file lacks\n"
         "nothing written: give --yes to write over it, or take it into the table with `sorvikctl reload`\n"},
        {{"save", "--yes"}, [] {}, 0, "saved the table to " + test::kSiteConfig + ": 3 records\n", ""},
        {{"save"}, [] {}, 0, "saved the table to " + test::kSiteConfig + ": 3 records\n", ""},
    };
    for (const Step &step : steps) {
        step.before();
        const Outcome o = ctl(step.args);
        EXPECT_EQ(o.status, step.status) << describe(step.args, o);
        EXPECT_EQ(o.out, step.out) << describe(step.args, o);
        EXPECT_EQ(o.err, step.err) << describe(step.args, o);
    }
    EXPECT_EQ(config(), report + "    1\t5   -1   0\r\n" + viewer + "    0\t1   0   0\r\n" + newcomer +
                            "    0\t2   0   0\r\n");
    const std::string list = ctl({"list"}).out;
    EXPECT_NE(list.find("  still_here\n"), std::string::npos) << "the message stayed through the reloads\n" << list;
    EXPECT_NE(list.find(viewer + "    0       1        1"), std::string::npos) << list;
}

// Whatever name a record holds, `sorvikctl` reaches it by the name `list`
// shows: a name with a directory, and names of backslashes only, whose base
// name is empty. A record that the library's calls reach only through
// another one of the same base name is refused by name, never mistaken.
TEST_F(Sorvikctl, EveryStoredNameCanBeAddressedAsListShowsIt) {
    const std::string tool = "tools\\" + uniqueName("unique");
    const std::string shadowed = "tools\\" + report;
    writeConfig(report + " 1 2 -1 0\n\\\\ 0 1 0 0\n\\ 0 2 0 0\n" + tool + " 0 3 0 0\n" + shadowed + " 0 4 0 0\n");
    ProbeSession holder;
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::string second = "record 2, \\, cannot be reached by name: its base name \"\" is that of record 1, \\\\, "
                               "which the library's calls reach first";
    const std::vector<Step> steps{
        {{"msg", tool, "hello"}, 0, "left the message \"hello\" for " + tool + "\n", ""},
        {{"active", tool}, 0, "", ""},
        {{"modify", tool, "1", "5"}, 0, "changed " + tool + ": min 1, permit 5\n", ""},
        {{"is-executing", "\\\\"}, 1, "no: no copy of \\\\ running\n", ""},
        {{"reset", "\\\\"}, 0, "reset \\\\: running count 0, no message, liveness \"reset\"\n", ""},
        {{"modify", "\\", "0", "7"}, 2, "", second + "; nothing changed\n"},
        {{"delete", shadowed}, 2, "",
         "record 4, " + shadowed + ", cannot be reached by name: its base name \"" + report + "\" is that of record 0, " +
             report + ", which the library's calls reach first; nothing changed\n"},
        {{"delete", "\\\\"}, 0, "deleted \\\\\n", ""},
        {{"delete", "\\"}, 0, "deleted \\\n", ""},
    };
    for (const Step &step : steps) {
        const Outcome o = ctl(step.args);
        EXPECT_EQ(o.status, step.status) << describe(step.args, o);
        if (step.args[0] != "active") {
            EXPECT_EQ(o.out, step.out) << describe(step.args, o);
        }
        EXPECT_EQ(o.err, step.err) << describe(step.args, o);
    }
    EXPECT_EQ(config(), report + "    1\t2   -1   0\r\n" + tool + "    1\t5   0   0\r\n" + shadowed +
                            "    0\t4   0   0\r\n");
    const auto listed = test::parseJson(ctl({"list", "--json"}).out);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["records"][1]["name"].text, tool);
    EXPECT_EQ((*listed)["records"][1]["message"].text, "hello");
}

// The wall clock of the process that reports for a record, moved by
// gClockShift seconds: a program on a machine whose clock is then stepped,
// or whose own clock differs.
int64_t gClockShift = 0;
const platform::Platform &shiftedClock() {
    static const platform::Platform kShifted = [] {
        platform::Platform shifted = platform::kSystem;
        shifted.currentTime = [] { return platform::kSystem.currentTime() + gClockShift; };
        return shifted;
    }();
    return kShifted;
}

// Ages of liveness reports that hold across a step of the wall clock: a
// program whose clock lies 3 hours ahead of sorvikctl's, or behind it,
// reports through the library, in a process of its own; list, watch and
// metrics give the report's age by the machine's steady clock. A stamp a
// program writes into its record itself is aged by the wall clock, and one
// from after 2038, which the 32-bit field holds negative, is still a time.
TEST_F(Sorvikctl, LivenessAgesHoldAcrossAClockStepAndBeyond2038) {
    ProbeSession holder;
    const Site site{test::kSiteConfig.c_str(), test::kSiteRegion.c_str(), test::kSiteRunDir.c_str()};
    const std::string ageMetric = "sorvik_last_active_age_seconds{name=\"" + viewer + "\",index=\"1\"} ";
    const std::string stampMetric = "sorvik_last_active_timestamp_seconds{name=\"" + viewer + "\",index=\"1\"} ";
    // The number a metric line gives, or -1 when there is none.
    const auto sample = [](const std::string &text, const std::string &series) -> long long {
        const size_t at = text.find(series);
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + series.size()));
    };
    for (const int64_t shift : {int64_t{3 * 3600}, int64_t{-3 * 3600}}) {
        SCOPED_TRACE("a clock " + std::to_string(shift) + " s off");
        gClockShift = shift;
        test::Child stamper = test::forkChild([&](int) {
            Client mine;
            if (!attach(&mine, site, shiftedClock())) return 1;
            {
                TableLock lock(&mine);
                stampActive(&mine, lock.table(), viewer.c_str());
            }
            detach(&mine);
            return 0;
        });
        ASSERT_EQ(test::waitChild(&stamper), 0);
        const long long now = static_cast<long long>(std::time(nullptr));

        const auto listed = test::parseJson(ctl({"list", "--json"}).out);
        ASSERT_TRUE(listed);
        const test::JsonValue &record = (*listed)["records"][1];
        EXPECT_TRUE(test::matchesWhole(record["active"].text, "[0-5]s ago")) << record["active"].text;
        EXPECT_GE(record["activeAge"].numeric, 0);
        EXPECT_LE(record["activeAge"].numeric, 5);
        const Outcome watch = ctl({"watch", "--count", "1"});
        EXPECT_TRUE(test::containsMatch(watch.out, viewer + " .* [0-5]s ago ")) << watch.out;
        const std::string metrics = ctl({"metrics"}).out;
        EXPECT_GE(sample(metrics, ageMetric), 0) << metrics;
        EXPECT_LE(sample(metrics, ageMetric), 5) << metrics;
        EXPECT_NEAR(sample(metrics, stampMetric), now + shift, 5) << metrics;
    }
    // Written into the record by a program itself: no steady moment beside it.
    const long long now = static_cast<long long>(std::time(nullptr));
    EXPECT_EQ(holder.ask("stamp 1 " + std::to_string(now - 4 * 3600)), "stamp set");
    const auto listed = test::parseJson(ctl({"list", "--json"}).out);
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)["records"][1]["active"].text, "4h ago");
    // 2040-01-01 00:00 UTC, which the field holds as -2085978496.
    constexpr long long k2040 = 2208988800;
    EXPECT_EQ(holder.ask("stamp 1 " + std::to_string(static_cast<int32_t>(static_cast<uint32_t>(k2040)))),
              "stamp set");
    EXPECT_EQ(sample(ctl({"metrics"}).out, stampMetric), k2040);
}

// A byte-order mark before the first record is no part of its name: the
// record limits its program.
TEST_F(Sorvikctl, AByteOrderMarkIsNotPartOfTheFirstName) {
    writeConfig("\xEF\xBB\xBF" + viewer + " 0 0 0 0\n");
    const Outcome ask = ctl({"can-execute", viewer});
    EXPECT_EQ(ask.status, 1) << "a permit of 0 allows no copy\n" << describe({"can-execute", viewer}, ask);
    EXPECT_EQ(ctl({"list"}).err, "");
    const std::string name = uniqueName("added");
    EXPECT_EQ(ctl({"add", name, "0", "1"}).status, 0);
    EXPECT_EQ(config(), viewer + "    0\t0   0   0\r\n" + name + "    0\t1   -1   0\r\n");
}

TEST_F(Sorvikctl, ARecordWhoseNameTheFileCannotHoldIsNamedAndNothingIsSaved) {
    const std::string before = config();
    struct Case {
        const char *written;
        std::string said;
    } cases[] = {
        {"my tool", "record 1 is named \"my tool\", which holds white space"},
        {"", "record 1 has an empty name"},
        {"-", "record 1 has a name of 100 characters without a terminator (it begins \"nnnnnnnnnnnnnnnnnnnn\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        ProbeSession holder({"name", "1", c.written});
        const std::string name = uniqueName("added");
        const Outcome add = ctlWithin({"add", name, "0", "1"});
        EXPECT_EQ(add.status, 3) << add.out;
        EXPECT_EQ(add.out, "added, but " + test::kSiteConfig + " was not saved: " + c.said +
                               ", which the file cannot hold; nothing is saved until that record is given a name of "
                               "1 to 99 characters without white space\n");
        EXPECT_EQ(config(), before);
    }
}

TEST_F(Sorvikctl, QuestionsAnswerWithTheirExitStatus) {
    const std::string unknown = uniqueName("unknown");
    struct Case {
        int running;
        std::string command;
        int status;  // 0 yes, 1 no
        std::string words;
    };
    // `report` has min 1 and permit 2.
    const std::vector<Case> cases{
        {0, "can-execute", 0, "yes: no copy of " + report + " running, 2 permitted"},
        {0, "is-executing", 1, "no: no copy of " + report + " running"},
        {0, "must-reexecute", 0, "yes: no copy of " + report + " running, the minimum is 1"},
        {1, "can-execute", 0, "yes: 1 copy of " + report + " running, 2 permitted"},
        {1, "is-executing", 0, "yes: 1 copy of " + report + " running"},
        {1, "must-reexecute", 1, "no: 1 copy of " + report + " running, the minimum is 1"},
        {2, "can-execute", 1, "no: 2 copies of " + report + " running, 2 permitted"},
        {2, "is-executing", 0, "yes: 2 copies of " + report + " running"},
        {2, "must-reexecute", 1, "no: 2 copies of " + report + " running, the minimum is 1"},
    };
    int running = 0;
    for (const Case &c : cases) {
        for (; running < c.running; ++running) sleepers.start(report);
        const Outcome o = ctl({c.command, report});
        EXPECT_EQ(o.status, c.status) << describe({c.command, report}, o);
        EXPECT_EQ(o.out, c.words + "\n") << describe({c.command, report}, o);
    }
    const struct {
        std::string command;
        int status;
        std::string words;
    } unknowns[] = {
        {"can-execute", 0, "yes: no record named " + unknown + " limits it\n"},
        {"is-executing", 1, "no: no record named " + unknown + "\n"},
        {"must-reexecute", 1, "no: no record named " + unknown + "\n"},
    };
    for (const auto &u : unknowns) {
        const Outcome o = ctl({u.command, unknown});
        EXPECT_EQ(o.status, u.status) << describe({u.command, unknown}, o);
        EXPECT_EQ(o.out, u.words);
    }
}

TEST_F(Sorvikctl, LivenessMessagesAndResetReachTheSharedTable) {
    ProbeSession holder;
    const long before = static_cast<long>(std::time(nullptr));
    const Outcome active = ctl({"active", viewer});
    EXPECT_EQ(active.status, 0) << active.err;
    EXPECT_EQ(active.out.rfind(viewer + " reported alive at ", 0), 0u) << active.out;
    const Outcome msg = ctl({"msg", viewer, "a message too long to keep"});
    EXPECT_EQ(msg.status, 0);
    EXPECT_EQ(msg.out, "left the message \"a message too long \" for " + viewer + " (cut to 19 characters)\n");

    auto record = [&] { return test::parseJson(ctl({"list", "--json"}).out).value()["records"][1]; };
    EXPECT_GE(record()["activeTime"].numeric, before);
    EXPECT_EQ(record()["message"].text, "a message too long ");

    const Outcome reset = ctl({"reset", viewer});
    EXPECT_EQ(reset.status, 0);
    EXPECT_EQ(reset.out, "reset " + viewer + ": running count 0, no message, liveness \"reset\"\n");
    EXPECT_EQ(record()["active"].text, "reset");
    EXPECT_EQ(record()["message"].text, "");

    const std::string nothing = uniqueName("nothing");
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"active", nothing}, {"msg", nothing, "hello"}, {"reset", nothing}}) {
        const Outcome o = ctl(args);
        EXPECT_EQ(o.status, 2) << describe(args, o);
        EXPECT_EQ(o.err, "no record named " + nothing + "; nothing changed\n");
    }
}

TEST_F(Sorvikctl, UsageErrorsNameTheFaultAndChangeNothing) {
    ProbeSession holder;
    const std::string before = config();
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "sorvikctl: no command given"},
        {{"bogus"}, "sorvikctl: unknown command 'bogus'"},
        {{"add", report, "one", "2"}, "sorvikctl add: MIN: 'one' is not a whole number"},
        {{"add", report, "0"}, "sorvikctl add: PERMIT is required"},
        {{"add", report, "0", "5", "1", "2", "3"}, "sorvikctl add: The following argument was not expected: 3"},
        {{"add", report, "0", "5", "x"}, "sorvikctl add: A: 'x' is not a whole number"},
        {{"modify", report, "0", "99999999999"}, "sorvikctl modify: PERMIT: '99999999999' is out of range"},
        {{"delete"}, "sorvikctl delete: NAME is required"},
        {{"msg", viewer}, "sorvikctl msg: TEXT is required"},
        {{"watch", "--count", "two"}, "sorvikctl watch: --count: 'two' is not a whole number"},
        {{"watch", "--count", "0"}, "sorvikctl watch: --count: '0' is not above 0"},
        {{"watch", "--interval", "-1"},
         "sorvikctl watch: --interval: '-1' is not a number of seconds above 0 and at most 86400"},
        {{"list", "--bogus"}, "sorvikctl list: The following argument was not expected: --bogus"},
    };
    for (const auto &c : cases) {
        const Outcome o = ctl(c.args);
        EXPECT_EQ(o.status, 64) << describe(c.args, o);
        EXPECT_EQ(o.out, "") << describe(c.args, o);
        const std::string command = c.message.substr(0, c.message.find(':'));
        EXPECT_EQ(o.err, c.message + "\nTry '" + command + " --help' for usage.\n") << describe(c.args, o);
    }
    EXPECT_EQ(config(), before);
    const test::JsonValue first = test::parseJson(ctl({"list", "--json"}).out).value()["records"][0];
    EXPECT_EQ(first["min"].numeric, 1);
    EXPECT_EQ(first["permit"].numeric, 2);
}

TEST_F(Sorvikctl, EveryCommandHasHelp) {
    for (const std::string command : {"list", "tasks", "controlled", "watch", "add", "modify", "delete", "reload",
                                      "save", "can-execute", "is-executing", "must-reexecute", "active", "msg",
                                      "reset"}) {
        const Outcome o = ctl({command, "--help"});
        EXPECT_EQ(o.status, 0) << describe({command, "--help"}, o);
        EXPECT_EQ(o.out.find("Usage: sorvikctl " + command + " "), o.out.find('\n') + 1) << o.out;
    }
    const Outcome top = ctl({"--help"});
    EXPECT_EQ(top.status, 0);
    for (const char *command : {"list", "add", "can-execute", "watch"})
        EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << top.out;
}

TEST_F(Sorvikctl, WatchRedrawsTheTableForTheCountGiven) {
    sleepers.start(report);
    const Outcome o = ctl({"watch", "--count", "2", "--interval", "0.1"});
    ASSERT_EQ(o.status, 0) << o.err;
    // Not a terminal: the frames follow each other instead of clearing the screen.
    const std::string frame = "Sorvik table at [0-9]{2}:[0-9]{2}:[0-9]{2}, every 0.1s\n\n"
                              "#  name         min  permit  running  active   A  B  message\n"
                              "0  " + report + "    1       2        1  never   -1  0\n"
                              "1  " + viewer + "    0       1        0  never    0  0\n";
    const size_t second = o.out.find("\nSorvik table at ");
    ASSERT_NE(second, std::string::npos) << o.out;
    EXPECT_TRUE(test::matchesWhole(o.out.substr(0, second), frame)) << o.out;
    EXPECT_TRUE(test::matchesWhole(o.out.substr(second + 1), frame)) << o.out;
}

// Reads from `fd` until `text` has appeared `times` times, the other end
// closes, or ten seconds pass without output; all that was read.
std::string readUntil(int fd, const std::string &text, int times = 1) {
    std::string seen;
    char buffer[4096];
    auto found = [&] {
        int count = 0;
        for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1)) ++count;
        return count;
    };
    while (found() < times) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 10000) <= 0) break;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<size_t>(got));
    }
    return seen;
}

TEST_F(Sorvikctl, WatchOnATerminalRedrawsInPlaceUntilInterrupted) {
    test::Program watch = sorvikctl({"watch", "--interval", "0.2"});
    watch.in = watch.out = watch.err = test::Stream::inherit();
    watch.onTerminal = true;
    const test::Child tool = test::startProgram(watch);
    ASSERT_GE(tool.pid, 0);
    const pid_t pid = tool.pid;
    const int terminal = tool.fromChild;
    const std::string lastRow = viewer + "    0       1        0  never    0  0\r\n";
    const std::string shown = readUntil(terminal, lastRow, 2);
    kill(pid, SIGINT);
    readUntil(terminal, "never reached: read to the end");
    close(terminal);
    const int status = test::awaitExit(pid, std::chrono::seconds(10), "sorvikctl watch, interrupted");
    EXPECT_EQ(status, 0) << "Ctrl-C ends the watch normally";
    const std::string clear = "\033[H\033[2J";
    const size_t second = shown.find(clear, 1);
    ASSERT_NE(second, std::string::npos) << shown;
    for (const std::string &frame : {shown.substr(0, second), shown.substr(second)}) {
        EXPECT_EQ(frame.find(clear + "Sorvik table at "), 0u) << "each frame clears the screen first:\n" << frame;
        EXPECT_NE(frame.find(", every 0.2s (Ctrl-C to stop)\r\n"), std::string::npos) << frame;
        EXPECT_NE(frame.find(lastRow), std::string::npos) << frame;
    }
}

TEST_F(Sorvikctl, ACommandWaitingLongForTheLockSaysWhichProcessHoldsIt) {
    // A holder stopped in the middle of a call, as by Ctrl-Z or a debugger.
    test::Child holder = test::forkChild([](int out) {
        Client mine;
        if (!attach(&mine, Site{test::kSiteConfig.c_str(), test::kSiteRegion.c_str(), test::kSiteRunDir.c_str()}, platform::kSystem)) return 1;
        TableLock lock(&mine);
        test::sendLine(out, "holding");
        raise(SIGSTOP);
        return lock.table() ? 0 : 2;
    });
    std::string line;
    ASSERT_TRUE(test::readLine(holder, &line)) << "the holder did not start";
    ASSERT_TRUE(test::awaitStop(holder.pid, std::chrono::seconds(10), "the holder"));

    test::Program list = sorvikctl({"list"});
    list.out = test::Stream::null();
    list.err = test::Stream::toParent();
    test::Child tool = test::startProgram(list);
    const std::string said = "held by process " + std::to_string(holder.pid);
    std::string shown = readUntil(tool.fromChild, said);
    EXPECT_NE(shown.find(said), std::string::npos) << "nothing said within ten seconds; stderr:\n" << shown;
    EXPECT_EQ(waitpid(tool.pid, nullptr, WNOHANG), 0) << "the command keeps waiting";

    kill(holder.pid, SIGCONT);
    EXPECT_EQ(test::waitChild(&holder), 0);
    shown += readUntil(tool.fromChild, "never reached: read to the end");
    const int status = test::awaitExit(tool.pid, std::chrono::seconds(10), "sorvikctl list, once the lock was free");
    close(tool.fromChild);
    EXPECT_EQ(status, 0) << "stderr:\n" << shown;
    EXPECT_EQ(shown.find(said), shown.rfind(said)) << "said once:\n" << shown;
}

// The task lists hold the first 500 processes only.
bool crowded(const std::string &tasksJson) {
    const auto document = test::parseJson(tasksJson);
    return document && (*document)["tasks"].items.size() >= 500;
}

TEST_F(Sorvikctl, TasksListRunningProcessesWithTheirWindows) {
    const std::string task = uniqueName("tasker");
    const pid_t pid = sleepers.start(task);
    const Outcome json = ctl({"tasks", "--json"});
    ASSERT_EQ(json.status, 0);
    const auto document = test::parseJson(json.out);
    ASSERT_TRUE(document) << json.out;
    if (crowded(json.out)) GTEST_SKIP() << "more than 500 processes run; the list cannot show ours";
    int seen = 0;
    for (const test::JsonValue &t : (*document)["tasks"].items)
        if (t["pid"].numeric == pid) {
            ++seen;
            EXPECT_EQ(t["name"].text, task);
            EXPECT_EQ(t["window"].numeric, 0) << "no window system here";
            EXPECT_EQ(t["title"].text, "");
        }
    EXPECT_EQ(seen, 1) << json.out;

    const Outcome text = ctl({"tasks"});
    EXPECT_EQ(text.out.find("pid  window  name"), text.out.find_first_not_of(' ')) << text.out;
    EXPECT_TRUE(test::containsMatch(text.out, "\n *" + std::to_string(pid) + "  0x0 +" + task + "\n"))
        << text.out;
}

// Parses `json` as a strict reader does: the bytes must be UTF-8 and the text
// one JSON document. The names found at `path` (a Python expression on the
// document `d`), restored from the documented escaping, one a line.
std::string strictNames(const std::string &json, const std::string &path) {
    char pattern[] = "/tmp/sorvikctl-json-XXXXXX";
    const std::string directory = mkdtemp(pattern);
    test::writeFile(directory + "/in", json);
    const std::string script =
        "import json, re, sys\n"
        "d = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8', 'strict'))\n"
        "for name in " + path + ":\n"
        "    raw = re.sub(rb'\\\\x([0-9a-fA-F]{2})', lambda m: bytes([int(m.group(1), 16)]), name.encode('utf-8'))\n"
        "    sys.stdout.buffer.write(raw + b'\\n')\n";
    test::writeFile(directory + "/check.py", script);
    const std::string command = "python3 " + directory + "/check.py " + directory + "/in > " + directory + "/out 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = test::readFile(directory + "/out");
    std::filesystem::remove_all(directory);
    return status == 0 ? out : "not valid JSON: " + out;
}

TEST_F(Sorvikctl, JsonHoldsEveryByteOfNamesMessagesAndTitles) {
    // Bytes that no UTF-8 reader takes, and (in the message, since a name's
    // backslash divides it) a backslash that reads like the escaping itself.
    const std::string hostile = uniqueName("bytes") + "\xff\xc0\xaf\xed\xa0\x80\xe2\x82";
    const std::string message = std::string("\xfe\\x7f\x01") + "\xc3\xa9";
    writeConfig(hostile + " 0 5 0 0\n");
    const pid_t pid = sleepers.start(hostile);
    ProbeSession holder;  // keeps the table, and the message in it, between the calls
    ASSERT_EQ(ctl({"msg", hostile, message}).status, 0);

    EXPECT_EQ(strictNames(ctl({"list", "--json"}).out,
                          "[r['name'] for r in d['records']] + [d['records'][0]['message']]"),
              hostile + "\n" + message + "\n");
    const std::string tasks = ctl({"tasks", "--json"}).out;
    if (crowded(tasks)) GTEST_SKIP() << "more than 500 processes run; the list cannot show ours";
    EXPECT_EQ(strictNames(tasks, "[t['name'] for t in d['tasks'] if t['pid'] == " + std::to_string(pid) + "]"),
              hostile + "\n");
    EXPECT_EQ(strictNames(ctl({"controlled", "--json"}).out, "[t['name'] for t in d['tasks']]"), hostile + "\n");
}

TEST_F(Sorvikctl, ControlledListsOnlyTheProgramsTheTableHolds) {
    const pid_t second = sleepers.start(viewer);
    const pid_t first = sleepers.start(report);
    sleepers.start(uniqueName("stranger"));
    const Outcome json = ctl({"controlled", "--json"});
    ASSERT_EQ(json.status, 0);
    if (crowded(ctl({"tasks", "--json"}).out)) GTEST_SKIP() << "more than 500 processes run";
    const auto document = test::parseJson(json.out);
    ASSERT_TRUE(document) << json.out;
    const test::JsonValue &tasks = (*document)["tasks"];
    ASSERT_EQ(tasks.items.size(), 2u) << json.out;
    EXPECT_EQ(tasks[0]["pid"].numeric, first) << "sorted by name";
    EXPECT_EQ(tasks[0]["name"].text, report);
    EXPECT_EQ(tasks[1]["pid"].numeric, second);
    EXPECT_EQ(tasks[1]["name"].text, viewer);

    const Outcome text = ctl({"controlled"});
    EXPECT_TRUE(test::containsMatch(text.out, std::to_string(first) + "  0x0 +" + report + "\n"))
        << text.out;
    sleepers.stop(first);
    sleepers.stop(second);
    EXPECT_EQ(ctl({"controlled"}).out, "no process of a controlled program runs\n");
}

TEST_F(Sorvikctl, ACommandWithoutTheSharedTableSaysWhatIsWrongAndChangesNothing) {
    namespace fs = std::filesystem;
    const std::string runDir = test::kSiteRunDir;
    const std::string aside = runDir + ".aside";
    struct Case {
        const char *what;
        void (*spoil)(const std::string &runDir, const std::string &aside);
        void (*mend)(const std::string &runDir, const std::string &aside);
        const char *says;
    };
    const Case cases[] = {
        {"no run directory", [](const std::string &d, const std::string &a) { fs::rename(d, a); },
         [](const std::string &d, const std::string &a) { fs::rename(a, d); }, ": the directory does not exist; "},
        {"a run directory everyone may write", [](const std::string &d, const std::string &) { chmod(d.c_str(), 0777); },
         [](const std::string &d, const std::string &) { chmod(d.c_str(), 0755); },
         ": users outside its group may write the directory; as root, run: chmod o-w "},
    };
    const std::string before = config();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(runDir, aside);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"list"}, {"add", "intruder", "0", "1"}, {"delete", viewer}, {"can-execute", viewer}}) {
            const Outcome o = ctl(args);
            EXPECT_EQ(o.status, 69) << describe(args, o);
            EXPECT_EQ(o.out, "") << describe(args, o);
            EXPECT_EQ(o.err.rfind("sorvikctl: cannot open the shared table in " + runDir + c.says, 0), 0u)
                << describe(args, o);
        }
        c.mend(runDir, aside);
        EXPECT_EQ(config(), before) << "nothing was saved";
    }
    EXPECT_EQ(ctl({"delete", viewer}).status, 0) << "the same commands work once the directory is mended";
}

// A refusal by the system itself (here a seccomp filter, as a container
// runtime or a hardened unit sets one) is named as such, with the call it
// refused: nothing in the directory is wrong, so no advice to remove, chmod
// or run as root.
TEST_F(Sorvikctl, ASystemThatRefusesACallOfTheAttachIsNamedNotTheDirectory) {
    ProbeSession holder;  // the table and its objects stand, in use
    // The attach opens the lock object first.
    const std::string lock = test::kSiteRunDir + "/" + test::kSiteRegion + ".lock (";
    const struct {
        const char *call;
        std::string says;
    } cases[] = {
        {"flock", "the system refused flock of " + lock},
        {"shared-mmap", "the system refused shared mmap of " + lock},
        {"open-for-writing", "the system refused open for writing of " + lock},
        {"open-directory", "the system refused open of " + test::kSiteRunDir + " ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.call);
        std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "/bin/sh", "-c",
                                      "exec \"$0\" \"$@\" 2>&1", test::kRefuserPath, c.call, kCtl, "list"};
        Outcome o;
        o.out = test::runProgram(argv, &o.status, std::chrono::seconds(10));
        EXPECT_EQ(o.status, 69) << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("Operation not permitted), though the directory and its objects are as they should be"),
                  std::string::npos)
            << o.out;
        for (const char *wrong : {"open to users outside", "remove", "as root", "chmod"})
            EXPECT_EQ(o.out.find(wrong), std::string::npos) << wrong << "\n" << o.out;
    }
}

// sorvikctl with `args` in a mount namespace of its own, after `prepare`
// ran there as root, run by `runner` (another user, another PID
// namespace); its two outputs as one.
Outcome ctlInOwnMounts(const std::string &prepare, const std::string &runner, const std::vector<std::string> &args) {
    std::vector<std::string> argv{"/usr/bin/env", "-u", "LD_LIBRARY_PATH", "/usr/bin/unshare", "-m", "--propagation",
                                  "private", "/bin/sh", "-c",
                                  prepare + " && exec " + runner + " \"$0\" \"$@\" 2>&1", kCtl};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.out = test::runProgram(argv, &o.status, std::chrono::seconds(20));
    return o;
}

// Where /proc cannot show every process, sorvikctl still has the table and
// says which part it sees and how to mend that, naming the cause it has,
// never one an unrelated call left behind, and never advising to remove
// objects the running programs hold.
TEST_F(Sorvikctl, SaysWhichProcessesItSeesAndHowToMendIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mounts and other users";
    // An id unique to the run that no account holds; group 0 lets it use
    // the test site's objects, which are root's and open to their group.
    const unsigned id = 1900000000u + static_cast<unsigned>(getpid() % 50000) * 8 + 6;
    const std::string other = "/usr/bin/setpriv --reuid=" + std::to_string(id) + " --regid=0 --clear-groups";
    const std::string member = "/usr/bin/setpriv --reuid=" + std::to_string(id) + " --regid=0 --groups=" +
                               std::to_string(id + 1);
    // Without gid= the kernel lets root's group, which the user is in, see
    // everything: the mounts name a group of their own.
    const auto hiding = [id](const std::string &hidepid) {
        return "mount -t proc -o hidepid=" + hidepid + ",gid=" + std::to_string(id + 1) + " proc /proc";
    };
    const struct {
        const char *what;
        std::string prepare;
        std::string runner;
        std::vector<std::string> says;
    } cases[] = {
        {"an empty file system over /proc", "mount -t tmpfs none /proc", "",
         {"there is no proc file system at /proc", "can-execute answers no", "mount -t proc proc /proc"}},
        {"no /proc mounted", "umount -l /proc", "", {"there is no proc file system at /proc"}},
        // The kernel shows hidepid=1 and 2 by their names.
        {"hidepid=2, another user", hiding("2"), other,
         {"sees only part of the machine's processes: /proc is mounted with hidepid=invisible", "never lowers one",
          "add the user to the group " + std::to_string(id + 1) + " that /proc's gid= mount option names"}},
        {"hidepid=1, another user", hiding("1"), other,
         {"cannot read other users' processes: /proc is mounted with hidepid=noaccess", "can-execute answers no",
          "gid="}},
        {"hidepid=2 with the user in its gid= group", hiding("2"), member, {}},
        {"a PID namespace with its own /proc", "true", "/usr/bin/unshare -p -f --mount-proc",
         {"runs in a PID namespace with its own /proc", "mount the host's /proc into the container"}},
    };
    ProbeSession holder;  // the table, in use
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A sanitizer's runtime reads /proc itself, at the end of the program.
        if (c.prepare != "true" && c.runner.empty()) continue;
#endif
        const Outcome list = ctlInOwnMounts(c.prepare, c.runner, {"list"});
        EXPECT_EQ(list.status, 0) << "the table is there to use:\n" << list.out;
        EXPECT_NE(list.out.find(report), std::string::npos) << list.out;
        for (const std::string &part : c.says) EXPECT_NE(list.out.find(part), std::string::npos) << part << "\n" << list.out;
        if (c.says.empty()) {
            EXPECT_EQ(list.out.find("sorvikctl: "), std::string::npos) << "it sees everything\n" << list.out;
        }
        EXPECT_EQ(list.out.find("does not exist"), std::string::npos) << list.out;
        EXPECT_EQ(list.out.find("remove"), std::string::npos) << list.out;
    }
}

// A run directory on a file system with no room for the table: the region's
// pages are allocated when it is made, so a program that loads the library
// there starts and answers as without a table, never dies of SIGBUS on its
// first touch of a page, and sorvikctl says what is short.
TEST_F(Sorvikctl, ARunDirectoryWithoutRoomForTheTableIsSaidSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for mounts";
    struct stat directory {};
    ASSERT_EQ(stat(test::kSiteRunDir.c_str(), &directory), 0);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", directory.st_mode & 07777);
    for (const char *size : {"16k", "64k", "100k"}) {
        SCOPED_TRACE(std::string("a tmpfs of ") + size);
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        const std::string mount = "mount -t tmpfs -o size=" + std::string(size) + ",mode=" + mode +
                                  ",gid=" + std::to_string(directory.st_gid) + " none " + test::kSiteRunDir;
        const Outcome list = ctlInOwnMounts(mount, "", {"list"});
        EXPECT_EQ(list.status, 69) << list.out;
        EXPECT_NE(list.out.find("its file system has no room for the table"), std::string::npos) << list.out;

        int status = -1;
        const std::string answers = test::runProgram(
            {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount + " && exec \"$@\"", "sh",
             test::kProbe, "can", report, "errno"},
            &status, std::chrono::seconds(20));
        EXPECT_EQ(status, 0) << "the program did not end well (a signal gives -1)\n" << answers;
        EXPECT_NE(answers.find("can " + report + " 0"), std::string::npos) << answers;
    }
}

// Objects that do not check out are to be removed only when the kernel
// shows that nobody holds them: removed under running programs, they would
// split the table in two.
TEST_F(Sorvikctl, AdvisesRemovingObjectsOnlyWhenNobodyHoldsThem) {
    const std::string object = test::kSiteRunDir + "/" + test::kSiteRegion;
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by a running program" : "held by nobody");
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        {
            ProbeSession user;
            // Open to everyone, which no attach accepts.
            ASSERT_EQ(chmod(object.c_str(), 0666), 0);
            if (held) {
                const Outcome o = ctlWithin({"list"});
                EXPECT_EQ(o.status, 69) << o.out;
                EXPECT_NE(o.out.find(object + " is open to users outside the directory's group, or belongs to another "
                                              "group; programs use the table now, so nothing in the directory may be "
                                              "removed"),
                          std::string::npos)
                    << o.out;
                EXPECT_EQ(o.out.find("remove " + test::kSiteRunDir), std::string::npos) << o.out;
                continue;
            }
        }
        const Outcome o = ctlWithin({"list"});
        EXPECT_EQ(o.status, 69) << o.out;
        EXPECT_NE(o.out.find(object + " is open to users outside the directory's group, or belongs to another group; "
                             "remove " + test::kSiteRunDir + "/*"),
                  std::string::npos)
            << o.out;
    }
    test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
}

}  // namespace
}  // namespace sorvik
