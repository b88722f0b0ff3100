// Saving the configuration file on Windows: the exact bytes, the old file
// replaced whole, and every failure leaving the old file and no temporary.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/file_calls.h"
#include "support/windows_support.h"
#include "table/config_file.h"
#include "table/attachment.h"

namespace sorvik {
namespace {


const uint8_t kHost[4] = {10, 1, 2, 3};
// Two records in exactly the form the saver writes, with CR LF ending each line and spaces and a
// tab between the fields. The tests compare saved files with this byte for byte, so any change to
// the formatter's spacing or line endings shows up here.
const std::string kTwoRecords = "viewer    1\t2   -1   0\r\nd:\\tools\\editor    0\t3   5   7\r\n";

// Each call builds a fresh table: defaults from fillDefaults, then the records parsed from
// kTwoRecords. A test may therefore change or save the result without touching another test's
// table.
std::unique_ptr<ProTable> twoRecords() {
    auto table = std::make_unique<ProTable>();
    fillDefaults(table.get(), kHost);
    parseConfig(kTwoRecords.data(), kTwoRecords.size(), table.get());
    return table;
}

TEST(SaveTable, ReplacesTheFileWholeWithCrLfLines) {
    wintest::ScratchSite scratch;
    // The old content is longer than the new, so a save that kept any of the old file's tail would
    // fail the exact comparison below.
    scratch.writeConfig("old contents that are longer than the new ones\r\nand a second line\r\n");
    auto table = twoRecords();
    ASSERT_EQ(table->proCount, 2);
    // Starts at -1, so if the assertion fails, its message shows whether saveTable set the error
    // at all.
    int error = -1;
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *table, &error)) << error;
    EXPECT_EQ(scratch.readConfig(), kTwoRecords);
    // Only the configuration file may remain, so the temporary written beside it during the save
    // must be gone.
    EXPECT_EQ(wintest::filesIn(scratch.directory), std::vector<std::string>{"Sorvik.sys"}) << "no temporary left";

    // A table with no records has to truncate the file to nothing. This call also passes no error
    // pointer, so saveTable must accept having none.
    auto empty = std::make_unique<ProTable>();
    fillDefaults(empty.get(), kHost);
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *empty));
    EXPECT_EQ(scratch.readConfig(), "");
}

TEST(SaveTable, CreatesTheFileWhenThereIsNone) {
    wintest::ScratchSite scratch;
    // No writeConfig comes first, so nothing exists at configPath and the save has to create the
    // file.
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *twoRecords()));
    EXPECT_EQ(scratch.readConfig(), kTwoRecords);
}

TEST(SaveTable, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    const std::string old = "keep    1\t2   3   4\r\n";
    // arrange sets up the obstacle and returns a Held that keeps any handle it opened alive.
    // target gives the path the save aims at, and errors lists every errno value accepted.
    struct Case {
        const char *what;
        std::function<wintest::Held(const wintest::ScratchSite &)> arrange;
        std::function<std::string(const wintest::ScratchSite &)> target;
        std::vector<int> errors;  // what the save may call it, as errno values
    } cases[] = {
        {"no such directory", [](const wintest::ScratchSite &) { return wintest::Held(); },
         [](const wintest::ScratchSite &s) { return s.directory + "\\kelm\\Sorvik.sys"; }, {ENOENT}},
        {"the old file is read-only",
         [](const wintest::ScratchSite &s) {
             // The read-only flag stays on after this lambda returns; the loop clears it again at
             // the end of each pass.
             wintest::setReadOnly(s.configPath, true);
             return wintest::Held();
         },
         [](const wintest::ScratchSite &s) { return s.configPath; }, {EACCES}},
        {"the old file is open without delete sharing",
         [](const wintest::ScratchSite &s) { return wintest::openWithoutSharing(s.configPath); },
         [](const wintest::ScratchSite &s) { return s.configPath; }, {EACCES}},
    };
    // Each case gets a new ScratchSite holding the same old text, so what one case leaves behind
    // cannot affect the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wintest::ScratchSite scratch;
        scratch.writeConfig(old);
        {
            // held lives only until this block closes. Any handle it owns is therefore closed
            // before readConfig and filesIn look at the directory.
            const wintest::Held held = c.arrange(scratch);
            int error = 0;
            // In the first case the target lies under a subdirectory kelm that does not exist, so
            // the old file at configPath is never touched and must still read as old.
            EXPECT_FALSE(saveTable(platform::kSystem, c.target(scratch).c_str(), *twoRecords(), &error));
            EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end()) << "error " << error;
        }
        EXPECT_EQ(scratch.readConfig(), old);
        EXPECT_EQ(wintest::filesIn(scratch.directory), std::vector<std::string>{"Sorvik.sys"});
        wintest::setReadOnly(scratch.configPath, false);
    }
}

// Scanners, backups and editors hold a file for a moment, some sharing it
// with nobody: a read and a save wait such a hold out. Each holder here
// lets go a third of a second after the call began, well within what the
// calls wait.
TEST(HeldFile, AReadAndASaveWaitOutAHolderThatLetsGo) {
    const std::string old = "keep    1\t2   3   4\r\n";
    // sharing is the share mode the holding handle is opened with; 0 shares the file with nobody.
    const struct Holder {
        const char *what;
        unsigned long sharing;
    } holders[] = {
        {"shared with nobody", 0},
        {"shared for reading", FILE_SHARE_READ},
        {"shared for reading and writing", FILE_SHARE_READ | FILE_SHARE_WRITE},
        {"shared for everything", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
    };
    // One formatted text serves every holder; the replace below writes it, and readConfig must
    // then return it exactly.
    const std::string text = formatConfig(*twoRecords());
    for (const Holder &h : holders) {
        SCOPED_TRACE(h.what);
        wintest::ScratchSite scratch;
        scratch.writeConfig(old);
        {
            wintest::Held held = wintest::openSharing(scratch.configPath, h.sharing);
            ASSERT_TRUE(held.valid());
            // Declared after held, so it is destroyed before held when the block closes. It lets
            // go of the handle 300 ms after this point, while readFile below is still waiting.
            const wintest::LetGoLater letGo(&held, std::chrono::milliseconds(300));
            platform::FileText read;
            int error = 0;
            EXPECT_EQ(platform::readFile(scratch.configPath.c_str(), 1 << 20, &read, &error), platform::ReadResult::read)
                << error;
            // Guards against a null data pointer before building the string from data and size.
            EXPECT_EQ(std::string(read.data ? read.data : "", read.size), old);
            std::free(read.data);
        }
        {
            // The file is held again with the same sharing, so the replace has to wait out its own
            // hold rather than benefit from the first one ending.
            wintest::Held held = wintest::openSharing(scratch.configPath, h.sharing);
            ASSERT_TRUE(held.valid());
            const wintest::LetGoLater letGo(&held, std::chrono::milliseconds(300));
            int error = 0;
            EXPECT_TRUE(platform::replaceFile(scratch.configPath.c_str(), text.data(), text.size(), &error)) << error;
        }
        EXPECT_EQ(scratch.readConfig(), text);
        EXPECT_EQ(wintest::filesIn(scratch.directory), std::vector<std::string>{"Sorvik.sys"}) << "no temporary left";
    }
}

// A hold that outlasts the waiting is told as such, and the file is left
// as it was.
TEST(HeldFile, AHoldThatOutlastsTheWaitIsTold) {
    wintest::ScratchSite scratch;
    const std::string old = "keep    1\t2   3   4\r\n";
    scratch.writeConfig(old);
    // Held for the whole test with sharing 0 and no LetGoLater, so both the read and the replace
    // below must give up.
    const wintest::Held held = wintest::openSharing(scratch.configPath, 0);
    ASSERT_TRUE(held.valid());
    platform::FileText read;
    int error = 0;
    // The read reports ReadResult::held rather than failing silently: error becomes EACCES and
    // read.data stays null.
    EXPECT_EQ(platform::readFile(scratch.configPath.c_str(), 1 << 20, &read, &error), platform::ReadResult::held);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(read.data, nullptr);
    const std::string text = formatConfig(*twoRecords());
    error = 0;
    EXPECT_FALSE(platform::replaceFile(scratch.configPath.c_str(), text.data(), text.size(), &error));
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(wintest::filesIn(scratch.directory), std::vector<std::string>{"Sorvik.sys"}) << "no temporary left";
}

// Each step of the replacement failing in turn, through the calls the save
// is given: the old file stays whole, no temporary stays beside it, and the
// failure is told as the C runtime's errno for Windows' number. The
// stand-ins are WINAPI functions, as 32-bit Windows calls them.
HANDLE WINAPI diskFullCreate(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    // The cases table expects this to surface as ENOSPC, and the same for ERROR_HANDLE_DISK_FULL
    // in the write below.
    SetLastError(ERROR_DISK_FULL);
    return INVALID_HANDLE_VALUE;
}
BOOL WINAPI diskFullWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_HANDLE_DISK_FULL);
    return FALSE;
}
// Expected to surface as EIO.
BOOL WINAPI faultyFlush(HANDLE) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
}
// The rename is the last step, so by now the temporary has been written and flushed and must still
// be removed. The sharing violation is expected as EACCES.
BOOL WINAPI sharedMove(LPCSTR, LPCSTR, DWORD) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
}

TEST(SaveTable, EachFailingCallLeavesTheOldFileAndNoTemporary) {
    const std::string old = "keep    1\t2   3   4\r\n";
    struct Case {
        const char *call;
        void (*breakCall)(platform::FileCalls *calls);
        int error;
    } cases[] = {
        {"CreateFile of the temporary", [](platform::FileCalls *c) { c->createTemporary = diskFullCreate; }, ENOSPC},
        {"WriteFile", [](platform::FileCalls *c) { c->writeFile = diskFullWrite; }, ENOSPC},
        {"FlushFileBuffers", [](platform::FileCalls *c) { c->flushFileBuffers = faultyFlush; }, EIO},
        {"MoveFileEx", [](platform::FileCalls *c) { c->moveFileEx = sharedMove; }, EACCES},
    };
    const std::string text = formatConfig(*twoRecords());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        wintest::ScratchSite scratch;
        scratch.writeConfig(old);
        // A copy of the system calls with exactly one member swapped per case, so every other step
        // runs for real.
        platform::FileCalls calls = platform::kSystemFileCalls;
        c.breakCall(&calls);
        int error = 0;
        EXPECT_FALSE(platform::replaceFileWith(calls, scratch.configPath.c_str(), text.data(), text.size(), &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(scratch.readConfig(), old);
        EXPECT_EQ(wintest::filesIn(scratch.directory), std::vector<std::string>{"Sorvik.sys"}) << "no temporary left";
        // With the calls as they are, the same save goes through.
        ASSERT_TRUE(platform::replaceFileWith(platform::kSystemFileCalls, scratch.configPath.c_str(), text.data(),
                                              text.size(), &error));
        EXPECT_EQ(scratch.readConfig(), text);
    }
}

TEST(LoadConfig, ReadsWhatWasSaved) {
    wintest::ScratchSite scratch;
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *twoRecords()));
    auto loaded = std::make_unique<ProTable>();
    fillDefaults(loaded.get(), kHost);
    // The return value is not checked here; the comparison of the formatted table is what shows
    // the load worked.
    loadConfig(platform::kSystem, scratch.configPath.c_str(), loaded.get());
    EXPECT_EQ(formatConfig(*loaded), kTwoRecords);
    // The backslashes in a record's name survive a save and a load unchanged.
    EXPECT_STREQ(loaded->records[1].proName, "d:\\tools\\editor");

    auto none = std::make_unique<ProTable>();
    fillDefaults(none.get(), kHost);
    // The file does not exist, so the table has to stay without records.
    loadConfig(platform::kSystem, (scratch.directory + "\\absent.sys").c_str(), none.get());
    EXPECT_EQ(none->proCount, 0) << "a missing file leaves the table empty";
}

// Files an administrator keeps beside the configuration file survive every
// save, those named much like a temporary included; only an abandoned
// temporary of the saver's own pattern goes.
TEST(SaveTable, TouchesNoFileBesideItButItsOwnAbandonedTemporaries) {
    wintest::ScratchSite scratch;
    // Every name here looks like a temporary in some way. The one with the saver's own prefix but
    // the ending .notours must survive too.
    const std::vector<std::string> kept = {"Sorvik.sys.backup", "Sorvik.sys.old123", "Sorvik.sys.2024v1",
                                           "Sorvik.sys.0000000a0001.tmp", "Sorvik.sys.tmp",
                                           ".Sorvik.sys.sorvik-tmp.notours"};
    for (const std::string &name : kept) wintest::writeFile(scratch.directory + "\\" + name, "kept: " + name);
    // Only this file matches both the prefix and the shape of the suffix the saver gives its own
    // temporaries, so it is the only one that may be removed.
    wintest::writeFile(scratch.directory + "\\.Sorvik.sys.sorvik-tmp.0000002a0001", "left by a killed saver");
    // Twenty saves in a row repeat the cleanup each time, and the kept files must survive all of
    // them.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), *twoRecords()));
    std::vector<std::string> expected = kept;
    expected.push_back("Sorvik.sys");
    // Both lists are sorted before the comparison, so the order filesIn returns does not matter.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> seen = wintest::filesIn(scratch.directory);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    for (const std::string &name : kept) EXPECT_EQ(wintest::readFile(scratch.directory + "\\" + name), "kept: " + name);
    EXPECT_EQ(scratch.readConfig(), kTwoRecords);
}

TEST(LoadConfig, OnlyAMissingFileIsAnEmptyOne) {
    wintest::ScratchSite scratch;
    auto table = std::make_unique<ProTable>();
    fillDefaults(table.get(), kHost);
    // A missing file and a missing directory both return 0, just as an empty file would.
    EXPECT_EQ(loadConfig(platform::kSystem, (scratch.directory + "\\absent.sys").c_str(), table.get()), 0);
    EXPECT_EQ(loadConfig(platform::kSystem, (scratch.directory + "\\kelm\\Sorvik.sys").c_str(), table.get()), 0);
    // A directory now stands at configPath, and loading it has to fail with EISDIR while leaving
    // the table empty.
    ASSERT_TRUE(wintest::makeDirectory(scratch.configPath));
    EXPECT_EQ(loadConfig(platform::kSystem, scratch.configPath.c_str(), table.get()), EISDIR);
    EXPECT_EQ(table->proCount, 0);
    int error = 0;
    // Saving onto that directory is refused with the same EISDIR.
    EXPECT_FALSE(saveTable(platform::kSystem, scratch.configPath.c_str(), *twoRecords(), &error));
    EXPECT_EQ(error, EISDIR);
    // RemoveDirectoryA is used because configPath is now a directory, not a file.
    RemoveDirectoryA(scratch.configPath.c_str());
}

}  // namespace
}  // namespace sorvik
