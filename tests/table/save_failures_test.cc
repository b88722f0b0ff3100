// A save on a real file whose system calls fail one at a time: each failure
// of the replacement leaves the old file whole and nothing beside it, and is
// told as the change's result with the system's errno; the failures the save
// can work around leave the new file whole instead.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/posix/file_calls.h"
#include "support/scratch.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"

namespace sorvik {
namespace {

const std::string kOld = "viewer    1\t2   -1   0\r\nreport    1\t1   0   0\r\n";

// The errno that the call made to fail gives.
int gFailure = 0;

// The calls the client's saves make, through its platform's replaceFile.
platform::FileCalls gCalls = platform::kSystemFileCalls;

const platform::Platform &breakablePlatform() {
    static const platform::Platform kBreakable = [] {
        platform::Platform breakable = platform::kSystem;
        breakable.replaceFile = [](const char *path, const char *data, size_t size, int *error) {
            return platform::replaceFileWith(gCalls, path, data, size, error);
        };
        return breakable;
    }();
    return kBreakable;
}

// Puts every call back as it was, whatever the test did to them.
class CallsRestored {
  public:
    ~CallsRestored() { gCalls = platform::kSystemFileCalls; }
};

// Each makes one call fail with gFailure.
void failMakeTemporary(platform::FileCalls *c) {
    c->makeTemporary = [](char *, int) {
        errno = gFailure;
        return -1;
    };
}
void failWrite(platform::FileCalls *c) {
    c->pwrite = [](int, const void *, size_t, off_t) -> ssize_t {
        errno = gFailure;
        return -1;
    };
}
void failFchmod(platform::FileCalls *c) {
    c->fchmod = [](int, mode_t) {
        errno = gFailure;
        return -1;
    };
}
void failFchown(platform::FileCalls *c) {
    c->fchown = [](int, uid_t, gid_t) {
        errno = gFailure;
        return -1;
    };
}
void failFsync(platform::FileCalls *c) {
    c->fsync = [](int) {
        errno = gFailure;
        return -1;
    };
}
void failRename(platform::FileCalls *c) {
    c->rename = [](const char *, const char *) {
        errno = gFailure;
        return -1;
    };
}
void failSyncDirectory(platform::FileCalls *c) {
    c->syncDirectory = [](int) {
        errno = gFailure;
        return -1;
    };
}

// A directory that refuses a new file, where the file is then rewritten in
// place, and one call of the rewrite failing.
void refuseTemporary(platform::FileCalls *c) {
    c->makeTemporary = [](char *, int) {
        errno = EACCES;
        return -1;
    };
}
void failFallocateInPlace(platform::FileCalls *c) {
    refuseTemporary(c);
    c->fallocate = [](int, int, off_t, off_t) {
        errno = gFailure;
        return -1;
    };
}
void failPwriteInPlace(platform::FileCalls *c) {
    refuseTemporary(c);
    c->pwrite = [](int, const void *, size_t, off_t) -> ssize_t {
        errno = gFailure;
        return -1;
    };
}
void fallocateUnsupportedInPlace(platform::FileCalls *c) {
    refuseTemporary(c);
    c->fallocate = [](int, int, off_t, off_t) {
        errno = EOPNOTSUPP;
        return -1;
    };
}

struct Case {
    const char *call;
    int error;
    void (*breakCall)(platform::FileCalls *calls);
    int32_t result;
    bool replaced;  // the file holds the changed table afterwards; otherwise it holds kOld
};

const Case kCases[] = {
    {"the temporary's creation", ENOSPC, failMakeTemporary, kNotSaved, false},
    // A directory that refuses a new file: the file is rewritten in place.
    {"the temporary's creation", EACCES, failMakeTemporary, kDone, true},
    {"write", ENOSPC, failWrite, kNotSaved, false},
    {"write", EIO, failWrite, kNotSaved, false},
    {"fchmod", EIO, failFchmod, kNotSaved, false},
    // Keeping the old owner is the best the save can do, not a condition.
    {"fchown", EPERM, failFchown, kDone, true},
    {"fsync", EIO, failFsync, kNotSaved, false},
    {"rename", EIO, failRename, kNotSaved, false},
    {"rename", ENOSPC, failRename, kNotSaved, false},
    {"rename", EACCES, failRename, kDone, true},
    // Once renamed, the new file stands, whether or not its directory syncs.
    {"the directory's fsync", EIO, failSyncDirectory, kDone, true},
    // Rewriting in place: a full disk stops it before any old byte goes.
    {"fallocate, rewriting in place", ENOSPC, failFallocateInPlace, kNotSaved, false},
    {"pwrite, rewriting in place", EIO, failPwriteInPlace, kNotSaved, false},
    {"fallocate unsupported, rewriting in place", 0, fallocateUnsupportedInPlace, kDone, true},
};

std::set<std::string> namesIn(const std::string &directory) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

class SaveFailures : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch.writeConfig(kOld);
        ASSERT_TRUE(attach(&client, scratch.site(), breakablePlatform()));
        table = client.attachment.table;
        before = namesIn(scratch.directory);
    }
    void TearDown() override { detach(&client); }

    // Changes viewer's limits, which saves the table.
    int32_t change(int32_t permit) {
        const int32_t index = findByBaseName(table, "viewer");
        EXPECT_GE(index, 0);
        return finishChange(&client, changeLimits(&client, table, index, 0, permit));
    }

    test::ScratchSite scratch;
    Client client;
    ProTable *table = nullptr;
    std::set<std::string> before;
};

TEST_F(SaveFailures, EachFailingCallLeavesOneWholeFileAndNothingBeside) {
    // A permit of its own for each case, so that the new file never reads
    // as the old one.
    int32_t permit = 9;
    for (const Case &c : kCases) {
        ++permit;
        SCOPED_TRACE(std::string(c.call) + " failing with " + std::strerror(c.error));
        // The file as the last case's save left it: rewriting it here would
        // be an edit that no save writes over.
        const std::string old = scratch.readConfig();
        int32_t result;
        int reported;
        {
            CallsRestored restored;
            gFailure = c.error;
            c.breakCall(&gCalls);
            errno = 0;
            result = change(permit);
            reported = errno;
        }
        EXPECT_EQ(result, c.result);
        if (c.result == kNotSaved) {
            EXPECT_EQ(reported, c.error) << std::strerror(reported);
        }
        EXPECT_EQ(table->records[0].permitExeCount, permit) << "the change stays in the table";
        EXPECT_EQ(scratch.readConfig(), c.replaced ? formatConfig(*table) : old);
        EXPECT_EQ(namesIn(scratch.directory), before) << "no temporary is left beside the file";
        // With the calls as they are, the same change is saved.
        EXPECT_EQ(change(permit), kDone);
        EXPECT_EQ(scratch.readConfig(), formatConfig(*table));
    }
}

TEST_F(SaveFailures, ATemporaryThatCouldNotBeRemovedGoesWithTheNextSave) {
    {
        CallsRestored restored;
        gFailure = EIO;
        failRename(&gCalls);
        gCalls.unlink = [](const char *) {
            errno = EACCES;
            return -1;
        };
        errno = 0;
        EXPECT_EQ(change(9), kNotSaved);
        EXPECT_EQ(errno, EIO) << "the failure that stopped the save, not the clean-up's";
    }
    EXPECT_EQ(scratch.readConfig(), kOld);
    EXPECT_EQ(namesIn(scratch.directory).size(), before.size() + 1) << "the temporary stays";

    EXPECT_EQ(change(9), kDone);
    EXPECT_EQ(scratch.readConfig(), formatConfig(*table));
    EXPECT_EQ(namesIn(scratch.directory), before) << "the next save removed it";
}

// A change whose save failed waits in the table for the next save; a
// process that lets the table go may make no other change, and may be the
// last to hold it (on Windows the table goes with the last holder), so it
// tries once more: the change reaches the file once the failure passed,
// and a file edited by hand meanwhile is still never written over.
TEST_F(SaveFailures, AProcessLettingTheTableGoSavesAChangeWhoseSaveFailed) {
    const struct {
        const char *what;
        bool editedByHand;
    } cases[] = {{"the disk was full", false}, {"the disk was full, then the file was edited", true}};
    int32_t permit = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!table) {
            ASSERT_TRUE(attach(&client, scratch.site(), breakablePlatform()));
            table = client.attachment.table;
        }
        {
            CallsRestored restored;
            gFailure = ENOSPC;
            failWrite(&gCalls);
            EXPECT_EQ(change(++permit), kNotSaved);
        }
        const std::string saved = formatConfig(*table);
        const std::string edit = "edited    1\t1   0   0\r\n";
        if (c.editedByHand) scratch.writeConfig(edit);
        detach(&client);
        table = nullptr;
        EXPECT_EQ(scratch.readConfig(), c.editedByHand ? edit : saved);
    }
}

// A child forked in the middle of a save (by a signal handler, say)
// returns into it with the temporary's descriptor shared: it lets the save
// go without writing or renaming anything, and the parent's save ends whole.
pid_t gForkedSaver = -1;
bool gForked = false;

TEST_F(SaveFailures, AChildForkedInTheMiddleOfASaveLetsTheSaveGo) {
    {
        CallsRestored restored;
        gForked = false;
        gCalls.pwrite = [](int fd, const void *data, size_t size, off_t offset) -> ssize_t {
            if (gForked || size < 2) return pwrite(fd, data, size, offset);
            // Half the table, then the fork, as a handler would make it
            // while the write goes on.
            const ssize_t half = pwrite(fd, data, size / 2, offset);
            gForked = true;
            gForkedSaver = fork();
            return half;
        };
        const int32_t result = change(9);
        // The child, once the save let it go: not saved, and why.
        if (gForkedSaver == 0) _exit(result == kNotSaved && errno == ECANCELED ? 0 : 1);
        EXPECT_EQ(result, kDone);
    }
    ASSERT_GT(gForkedSaver, 0);
    int status = 0;
    ASSERT_EQ(waitpid(gForkedSaver, &status, 0), gForkedSaver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's save answered ECANCELED";
    EXPECT_EQ(scratch.readConfig(), formatConfig(*table)) << "the parent's file, whole and once";
    EXPECT_EQ(namesIn(scratch.directory), before) << "nothing left beside it";
}

}  // namespace
}  // namespace sorvik
