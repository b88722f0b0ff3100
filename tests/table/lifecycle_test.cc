// The shared table's lifetime, seen from several attachments: a test process
// holds several Clients, and on Linux forked children stand for other
// processes. The attachments of one process run on Windows too; there other
// processes are the helper's (tests/win32/region_test.cc).
#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#ifndef _WIN32
#include "support/child_process.h"
#include "support/forked_holder.h"
#include "support/scratch.h"
#endif
#include "support/scratch_site.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"
#include "table/attachment.h"

namespace sorvik {
namespace {

// A configuration file's line, ended as the files of this platform end
// their lines, so that each platform reads the files its users write.
#ifdef _WIN32
std::string configLine(const std::string &text) { return text + "\r\n"; }
#else
std::string configLine(const std::string &text) { return text + "\n"; }
#endif

class Lifecycle : public test::ScratchSiteTest {};

TEST_F(Lifecycle, FirstAttachWithoutAFileGivesDefaults) {
    Client *c = attached(0);
    ASSERT_NE(c->attachment.table, nullptr);
    EXPECT_EQ(c->attachment.table->proCount, 0);
    uint8_t host[4];
    platform::hostAddress(host);
    for (const ProStru &r : c->attachment.table->records) {
        EXPECT_EQ(r.proName[0], '\0');
        EXPECT_EQ(std::memcmp(r.hostAddr, host, 4), 0);
        EXPECT_EQ(r.permitExeCount, 0);
        EXPECT_EQ(r.minExeCount, 0);
        EXPECT_EQ(r.exeCount, 0);
        EXPECT_EQ(r.activeTime, 0);
        EXPECT_EQ(r.userParamA, -1);
        EXPECT_EQ(r.userParamB, 0);
        EXPECT_EQ(r.presetValue, 100);
        EXPECT_EQ(r.message[0], '\0');
    }
}

TEST_F(Lifecycle, LaterAttachTakesTheTableAsItIs) {
    scratch.writeConfig(configLine("viewer 1 2 3 4"));
    Client *first = attached(0);
    ASSERT_EQ(first->attachment.table->proCount, 1);
    first->attachment.table->records[0].exeCount = 5;
    std::strcpy(first->attachment.table->records[0].message, "hello");
    scratch.writeConfig(configLine("other 1 2 3 4") + configLine("more 1 2 3 4"));

    Client *second = attached(1);
    EXPECT_NE(second->attachment.table, first->attachment.table) << "a view of its own";
    EXPECT_EQ(second->attachment.table->proCount, 1) << "the file is not read again";
    EXPECT_STREQ(second->attachment.table->records[0].proName, "viewer");
    EXPECT_EQ(second->attachment.table->records[0].exeCount, 5);
    EXPECT_STREQ(second->attachment.table->records[0].message, "hello");
    second->attachment.table->records[0].activeTime = 77;
    EXPECT_EQ(first->attachment.table->records[0].activeTime, 77) << "one region, seen at once";
}

TEST_F(Lifecycle, AttachAfterEveryoneLeftStartsAfresh) {
    scratch.writeConfig(configLine("viewer 1 2 3 4"));
    Client *a = attached(0);
    Client *b = attached(1);
    a->attachment.table->records[0].exeCount = 3;
    detach(a);
    EXPECT_EQ(b->attachment.table->records[0].exeCount, 3) << "still in use by the second";
    scratch.writeConfig(configLine("other 5 6 7 8"));
    detach(b);

    Client *c = attached(2);
    EXPECT_EQ(c->attachment.table->proCount, 1);
    EXPECT_STREQ(c->attachment.table->records[0].proName, "other");
    EXPECT_EQ(c->attachment.table->records[0].exeCount, 0);
}

// A platform on which another program holds the configuration file for as
// long as the test says, and whose steady clock stands where the test puts it.
std::atomic<bool> gFileHeld{false};
std::atomic<int64_t> gSteadyNow{0};
platform::ReadResult readWhileHeld(const char *path, size_t limit, platform::FileText *text, int *error) {
    *text = platform::FileText{};
    if (gFileHeld) {
        *error = EACCES;
        return platform::ReadResult::held;
    }
    return platform::kSystem.readFile(path, limit, text, error);
}
int64_t steadyNow() { return gSteadyNow; }
const platform::Platform kHeldFilePlatform = [] {
    platform::Platform held = platform::kSystem;
    held.readFile = readWhileHeld;
    held.steadyTime = steadyNow;
    return held;
}();

// A file held by another program when the table is built leaves the table
// without its records and refuses every save, telling why; the calls read it
// again, once a steady second, and the first that gets it takes its records
// in, with what was added meanwhile after them, which the next save writes.
TEST_F(Lifecycle, AFileHeldAtTheBuildIsTakenInByALaterCall) {
    const std::string file = configLine("viewer 0 1 0 0") + configLine("other 2 3 4 5");
    scratch.writeConfig(file);
    gFileHeld = true;
    gSteadyNow = 1000;
    Client *c = &clients[0];
    ASSERT_TRUE(attach(c, scratch.site(), kHeldFilePlatform));
    EXPECT_EQ(c->attachment.journal->load.error, EACCES);
    EXPECT_EQ(c->attachment.table->proCount, 0);
    Change change;
    {
        TableLock lock(c);
        change = appendRecord(c, lock.table(), "added", RecordSettings{0, 1, 0, 0});
    }
    errno = 0;
    EXPECT_EQ(finishChange(c, change), kNotSaved);
    EXPECT_EQ(errno, EACCES);
    gSteadyNow = 1001;
    {
        errno = 0;
        TableLock lock(c);
        EXPECT_EQ(lock.table()->proCount, 1) << "still held: nothing changes";
        EXPECT_EQ(errno, EACCES) << "a call on a table without its file's records says why";
    }
    gFileHeld = false;
    {
        TableLock lock(c);
        EXPECT_EQ(lock.table()->proCount, 1) << "one try a steady second";
    }
    gSteadyNow = 1002;
    {
        errno = 0;
        TableLock lock(c);
        ASSERT_EQ(lock.table()->proCount, 3);
        EXPECT_STREQ(lock.table()->records[0].proName, "viewer");
        EXPECT_STREQ(lock.table()->records[1].proName, "other");
        EXPECT_EQ(lock.table()->records[1].userParamB, 5);
        EXPECT_STREQ(lock.table()->records[2].proName, "added");
        EXPECT_EQ(errno, 0);
    }
    EXPECT_EQ(c->attachment.journal->load.error, 0);
    EXPECT_EQ(scratch.readConfig(), file) << "taking the file in writes nothing";
    {
        TableLock lock(c);
        change = changeLimits(c, lock.table(), 0, 0, 2);
    }
    EXPECT_EQ(finishChange(c, change), kDone);
    EXPECT_EQ(scratch.readConfig(), "viewer    0\t2   0   0\r\nother    2\t3   4   5\r\nadded    0\t1   0   0\r\n");
}

#ifndef _WIN32

TEST_F(Lifecycle, AttachAfterTheOnlyHolderWasKilledStartsAfresh) {
    scratch.writeConfig("viewer 1 2 3 4\n");
    test::Child holder;
    ASSERT_TRUE(test::forkHolder(scratch.site(), {[](Client *mine) { mine->attachment.table->records[0].exeCount = 9; }},
                                 &holder));
    Client *seen = attached(0);
    EXPECT_EQ(seen->attachment.table->records[0].exeCount, 9);
    detach(seen);

    test::killChild(&holder);
    Client *fresh = attached(1);
    EXPECT_EQ(fresh->attachment.table->records[0].exeCount, 0);
}

TEST_F(Lifecycle, ABuildGivenUpLeavesTheRegionToBeBuiltByTheNextAttach) {
    const auto open = [&](platform::BuildRegion build, int *builds, platform::SharedRegion *region, int *error) {
        return platform::openRegion(scratch.runDirectory.c_str(), scratch.regionName.c_str(), sizeof(ProTable),
                                    sizeof(Journal), kDefaultWaitMilliseconds, build, builds, region, error);
    };
    const platform::BuildRegion givesUp = [](void *builds, platform::SharedRegion *region) {
        ++*static_cast<int *>(builds);
        static_cast<ProTable *>(region->table)->proCount = 7;
        return false;
    };
    const platform::BuildRegion builds = [](void *builds, platform::SharedRegion *) {
        ++*static_cast<int *>(builds);
        return true;
    };
    int calls = 0;
    int error = -1;
    platform::SharedRegion region;
    EXPECT_FALSE(open(givesUp, &calls, &region, &error));
    EXPECT_EQ(error, 0) << "a build given up is no failure of the system's";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(region.table, nullptr) << "left detached";
    EXPECT_EQ(region.state, nullptr);

    ASSERT_TRUE(open(builds, &calls, &region, &error)) << std::strerror(error);
    EXPECT_EQ(calls, 2) << "the next attach found the region unused and built it";
    EXPECT_EQ(static_cast<ProTable *>(region.table)->proCount, 0) << "from zero bytes, nothing of the half build";
    platform::SharedRegion second;
    ASSERT_TRUE(open(builds, &calls, &second, &error)) << std::strerror(error);
    EXPECT_EQ(calls, 2) << "a region in use is taken as it is";
    platform::closeRegion(&second);
    platform::closeRegion(&region);
}

TEST_F(Lifecycle, ARegionThatCannotBeOpenedLeavesTheClientDetached) {
    Client c;
    // The region's name leads into a directory that does not exist.
    const Site bad{scratch.configPath.c_str(), "no/such/region", scratch.runDirectory.c_str()};
    EXPECT_FALSE(attach(&c, bad, platform::kSystem));
    EXPECT_EQ(c.attachment.table, nullptr);
    TableLock lock(&c);
    EXPECT_EQ(lock.table(), nullptr);
    EXPECT_EQ(recordsInUse(lock.table()), 0);
    EXPECT_EQ(recordAt(lock.table(), 0), nullptr);
}

TEST_F(Lifecycle, AHolderKilledInsideTheLockDoesNotBlockTheNext) {
    Client *c = attached(0);
    test::Child holder;
    ASSERT_TRUE(test::forkHolder(scratch.site(), {.locked = true}, &holder));
    std::promise<bool> acquired;
    std::future<bool> waited = acquired.get_future();
    std::thread waiter([&] {
        TableLock lock(c);
        acquired.set_value(lock.table() != nullptr);
    });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the lock is really held";
    test::killChild(&holder);
    if (waited.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the waiter is still blocked after the holder died";
        std::quick_exit(1);  // the waiter would use the region after the fixture unmaps it
    }
    EXPECT_TRUE(waited.get());
    waiter.join();
}

TEST_F(Lifecycle, AHolderThatLetGoOfTheRegionBeforeItEndedIsFoundGone) {
    // The system marks the lock of a holder that ends only while the holder
    // still maps it; these let go of the mapping first, halfway through a
    // change, so the next caller must find out for itself.
    const struct {
        const char *how;
        bool threadOnly;  // only the holding thread ends; its process lives on
    } ways[] = {{"the process ends", false}, {"only the thread ends", true}};
    for (const auto &way : ways) {
        scratch.writeConfig("viewer 1 2 3 4\nother 5 6 7 8\n");
        Client *c = attached(0);
        // This thread has taken the lock before it forks, so a child that
        // took this thread's id for its own would be found by the wrong one.
        { TableLock lock(c); }
        auto holdAndLetGo = [&](Client *mine) {
            if (platform::lockRegion(&mine->attachment.region) == platform::LockResult::failed) return;
            beginChange(mine, 0, kMaxRecords);
            std::memmove(&mine->attachment.table->records[0], &mine->attachment.table->records[1], sizeof(ProStru));
            platform::closeRegion(&mine->attachment.region);
        };
        test::Child holder;
        if (way.threadOnly) {
            // A thread of this very process, with an attachment of its own.
            Client *mine = attached(1);
            std::thread(holdAndLetGo, mine).join();
        } else {
            holder = test::forkChild([&](int out) {
                Client mine;
                if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
                holdAndLetGo(&mine);
                test::sendLine(out, "gone");
                return 0;
            });
            std::string line;
            ASSERT_TRUE(test::readLine(holder, &line)) << way.how;
        }
        bool answered = test::finishesWithin(std::chrono::seconds(5), [&] {
            const platform::LockResult got = platform::lockRegion(&c->attachment.region);
            EXPECT_EQ(got, platform::LockResult::ownerDied) << way.how;
            repairAfterDeath(c);
            EXPECT_EQ(c->attachment.table->proCount, 2) << way.how;
            EXPECT_STREQ(c->attachment.table->records[0].proName, "viewer") << way.how;
            EXPECT_STREQ(c->attachment.table->records[1].proName, "other") << way.how;
            platform::unlockRegion(&c->attachment.region);
        });
        if (holder.pid > 0) test::killChild(&holder);
        if (!answered) {
            ADD_FAILURE() << way.how << ": the lock of a holder that is gone was never given to the next caller";
            std::quick_exit(1);  // the waiter would use the region after the fixture unmaps it
        }
        detach(c);
    }
}

// Every attachment keeps its process's PID namespace in the region for as
// long as it lasts, and the kernel ends the record with the process: an
// attachment in another namespace is known while it lives, and no longer.
TEST_F(Lifecycle, SharersInAnotherPidNamespaceAreKnownWhileTheyLast) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a PID namespace";
    Client *c = attached(0);
    EXPECT_TRUE(platform::sharersInOwnPidNamespace(&c->attachment.region));
    for (const bool ownNamespace : {false, true}) {
        SCOPED_TRACE(ownNamespace ? "a sharer in a PID namespace of its own" : "a sharer in this one");
        test::Child sharer = test::forkChild([&](int out) {
            if (ownNamespace && unshare(CLONE_NEWPID) != 0) return 2;
            // The first child made after the unshare is the new namespace's.
            test::Child inner;
            if (!test::forkHolder(scratch.site(), {[](Client *) { prctl(PR_SET_PDEATHSIG, SIGKILL); }}, &inner))
                return 1;
            test::sendLine(out, "attached");
            pause();
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(sharer, &line));
        EXPECT_EQ(platform::sharersInOwnPidNamespace(&c->attachment.region), !ownNamespace);
        test::killChild(&sharer);
        // The inner process dies with its parent, and its slot with it.
        bool cleared = false;
        for (int i = 0; i < 500 && !cleared; ++i) {
            cleared = platform::sharersInOwnPidNamespace(&c->attachment.region);
            if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(cleared) << "the ended sharer still counts";
    }
}

TEST_F(Lifecycle, AHolderThatIsSlowOrStoppedIsWaitedForAndNeverTakenOver) {
    const struct {
        const char *how;
        bool stopped;
        bool closesDescriptors;  // as a daemon does after a fork; the mapping stays
    } ways[] = {{"sleeps while holding", false, false},
                {"is stopped while holding", true, false},
                {"closes every descriptor while holding", false, true}};
    for (const auto &way : ways) {
        scratch.writeConfig("viewer 1 2 3 4\n");
        Client *c = attached(0);
        test::Child holder = test::forkChild([&](int out) {
            Client mine;
            if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
            TableLock lock(&mine);
            beginChange(&mine, 0, kMaxRecords);
            mine.attachment.table->records[0].permitExeCount = 42;
            if (way.closesDescriptors) {
                for (int fd = 3; fd < 1024; ++fd)
                    if (fd != out) close(fd);
            }
            test::sendLine(out, "holding");
            // Several times as long as a waiter waits before it looks
            // whether the holder still exists.
            if (way.stopped)
                raise(SIGSTOP);
            else
                usleep(1000 * 1000);
            endChange(&mine);
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(holder, &line)) << way.how;
        // Joined at the end of the round, before the next fork, for the
        // reason finishesWithin joins its thread.
        std::jthread resumer;
        if (way.stopped) {
            ASSERT_TRUE(test::awaitStop(holder.pid, std::chrono::seconds(10), way.how));
            resumer = std::jthread([pid = holder.pid] {
                usleep(1000 * 1000);
                kill(pid, SIGCONT);
            });
        }
        ASSERT_TRUE(test::finishesWithin(std::chrono::seconds(10), [&] {
            EXPECT_EQ(platform::lockRegion(&c->attachment.region), platform::LockResult::acquired) << way.how;
            EXPECT_EQ(c->attachment.table->records[0].permitExeCount, 42) << way.how << ": the holder's change was undone";
            platform::unlockRegion(&c->attachment.region);
        })) << way.how;
        EXPECT_EQ(test::waitChild(&holder), 0) << way.how;
        detach(c);
    }
}

// A holder killed inside a change it began leaves the table as it was
// before the change; one killed after it ended a change leaves the change.
TEST_F(Lifecycle, AHolderKilledLeavesOnlyTheChangesItFinished) {
    const struct {
        const char *how;
        test::Holding holding;
        int32_t permit;  // record 0's, as the next caller finds it
    } cases[] = {
        {"killed halfway through a change",
         {.locked = true,
          .underLock =
              [](Client *mine) {
                  beginChange(mine, 0, kMaxRecords);
                  std::memmove(&mine->attachment.table->records[0], &mine->attachment.table->records[1], sizeof(ProStru));
              }},
         2},
        {"killed holding the lock again after a finished change",
         {.before =
              [](Client *mine) {
                  TableLock lock(mine);
                  beginChange(mine, 0, kMaxRecords);
                  mine->attachment.table->records[0].permitExeCount = 42;
                  endChange(mine);
              },
          .locked = true},
         42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        scratch.writeConfig("viewer 1 2 3 4\nother 5 6 7 8\n");
        Client *mine = attached(0);
        test::Child changer;
        ASSERT_TRUE(test::forkHolder(scratch.site(), c.holding, &changer));
        test::killChild(&changer);
        ASSERT_TRUE(test::finishesWithin(std::chrono::seconds(5), [&] {
            TableLock lock(mine);
            EXPECT_EQ(lock.table()->proCount, 2);
            EXPECT_STREQ(lock.table()->records[0].proName, "viewer");
            EXPECT_STREQ(lock.table()->records[1].proName, "other");
            EXPECT_EQ(lock.table()->records[0].permitExeCount, c.permit);
        }));
        detach(mine);
    }
}

// A table built while its file could not be read lacks the file's records:
// every save is refused, telling why, and the file stays as it is.
TEST_F(Lifecycle, AFileThatCannotBeReadIsNeverOverwritten) {
    const std::string records = "viewer    1\t2   -1   0\r\nother    0\t3   5   7\r\n";
    struct Case {
        const char *what;
        bool otherUser;  // loaded by the user nobody (needs root)
        std::function<void(const std::string &path)> arrange;
        int error;
    } cases[] = {
        {"a FIFO", false, [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ENODEV},
        {"a directory", false, [](const std::string &p) { ASSERT_TRUE(std::filesystem::create_directory(p)); },
         EISDIR},
        {"another user's file of mode 0600", true,
         [&](const std::string &p) {
             test::writeFile(p, records);
             ASSERT_EQ(chmod(p.c_str(), 0600), 0);
             ASSERT_EQ(chmod(std::filesystem::path(p).parent_path().c_str(), 0777), 0);
         },
         EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherUser && geteuid() != 0) {
            std::printf("skipped \"%s\": needs root, to load as the user nobody\n", c.what);
            continue;
        }
        test::ScratchSite site;
        c.arrange(site.configPath);
        // The other user shares nothing with the owner but the file's
        // directory: the table's run directory is its own.
        if (c.otherUser) {
            ASSERT_EQ(chown(site.runDirectory.c_str(), 65534, 65534), 0);
        }
        struct stat before;
        ASSERT_EQ(lstat(site.configPath.c_str(), &before), 0);
        test::Child child = test::forkChild([&](int out) {
            if (c.otherUser && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) return 90;
            Client mine;
            if (!attach(&mine, site.site(), platform::kSystem)) return 91;
            // Each change under the lock, its save after it, as a call makes them.
            Change change;
            {
                TableLock lock(&mine);
                change = appendRecord(&mine, lock.table(), "added", RecordSettings{0, 1, 0, 0});
            }
            errno = 0;
            const int32_t added = finishChange(&mine, change);
            const int addError = errno;
            {
                TableLock lock(&mine);
                change = deleteRecord(&mine, lock.table(), 0);
            }
            errno = 0;
            const int32_t deleted = finishChange(&mine, change);
            const int deleteError = errno;
            TableLock lock(&mine);
            test::sendLine(out, "load " + std::to_string(mine.attachment.journal->load.error) + " add " + std::to_string(added) +
                                    " " + std::to_string(addError) + " delete " + std::to_string(deleted) + " " +
                                    std::to_string(deleteError) + " count " + std::to_string(lock.table()->proCount));
            return 0;
        });
        std::string line;
        EXPECT_TRUE(test::readLine(child, &line, std::chrono::seconds(5))) << "the load did not end";
        test::waitChild(&child);
        const std::string e = std::to_string(c.error);
        EXPECT_EQ(line, "load " + e + " add 3 " + e + " delete 3 " + e + " count 0");
        struct stat after;
        ASSERT_EQ(lstat(site.configPath.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(site.readConfig(), records);
        }
    }
}

// A table built from the start of its file lacks what the reader did not
// read: every save is refused, telling why, and the file stays as it is
// until it is mended and the table is built afresh.
TEST_F(Lifecycle, AFileNotReadToItsEndIsNeverOverwritten) {
    const std::string records = configLine("viewer    1\t2   -1   0") + configLine("other    0\t3   5   7");
    std::string fourHundred;
    for (int i = 0; i < 400; ++i) fourHundred += configLine("p" + std::to_string(i) + " 0 1 2 3");
    struct Case {
        const char *what;
        std::string file;
        int32_t loaded;
        int loadError;  // as the platform numbers it
        int error;      // as errno tells it
        int32_t line;
    } cases[] = {
        {"a comment before the records", configLine("# kept by hand") + records, 0, EBADMSG,
         EBADMSG, 1},
        {"a letter in a number on line 3", records + configLine("third 1 x2 3 4") + configLine("fourth 1 2 3 4"), 2,
         EBADMSG, EBADMSG, 3},
        {"400 entries", fourHundred, 350, EFBIG, EFBIG, 351},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::ScratchSite site;
        site.writeConfig(c.file);
        Client first;
        ASSERT_TRUE(attach(&first, site.site(), platform::kSystem));
        EXPECT_EQ(first.attachment.journal->load.error, c.loadError);
        EXPECT_EQ(first.attachment.journal->load.report.line, c.line);
        EXPECT_EQ(first.attachment.table->proCount, c.loaded);
        errno = 0;
        EXPECT_EQ(finishChange(&first, c.loaded > 0 ? changeLimits(&first, first.attachment.table, 0, 0, 1)
                                                    : appendRecord(&first, first.attachment.table, "added",
                                                                   RecordSettings{0, 1, 0, 0})),
                  kNotSaved);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(site.readConfig(), c.file);

        // Mended, the file is read afresh only by a table built anew.
        site.writeConfig(records);
        EXPECT_EQ(finishChange(&first, changeLimits(&first, first.attachment.table, 0, 0, 1)), kNotSaved);
        EXPECT_EQ(site.readConfig(), records);
        detach(&first);
        Client rebuilt;
        ASSERT_TRUE(attach(&rebuilt, site.site(), platform::kSystem));
        EXPECT_EQ(rebuilt.attachment.journal->load.error, 0);
        EXPECT_EQ(rebuilt.attachment.journal->load.report.line, 0);
        ASSERT_EQ(rebuilt.attachment.table->proCount, 2);
        EXPECT_EQ(finishChange(&rebuilt, appendRecord(&rebuilt, rebuilt.attachment.table, "added", RecordSettings{0, 1, 0, 0})),
                  kDone);
        EXPECT_EQ(site.readConfig(), "viewer    1\t2   -1   0\r\nother    0\t3   5   7\r\nadded    0\t1   0   0\r\n");
        detach(&rebuilt);
    }
}

TEST_F(Lifecycle, OnlyARebuildThatReadsTheFileEndsTheRefusal) {
    ASSERT_TRUE(std::filesystem::create_directory(scratch.configPath));
    Client *first = attached(0);
    EXPECT_EQ(finishChange(first, appendRecord(first, first->attachment.table, "early", RecordSettings{0, 1, 0, 0})),
              kNotSaved);

    // The file becomes readable, but the table was built without it.
    std::filesystem::remove(scratch.configPath);
    const std::string records = "viewer    1\t2   -1   0\r\n";
    scratch.writeConfig(records);
    Client *second = attached(1);
    EXPECT_EQ(second->attachment.journal->load.error, EISDIR);
    errno = 0;
    EXPECT_EQ(finishChange(second, appendRecord(second, second->attachment.table, "later", RecordSettings{0, 1, 0, 0})),
              kNotSaved);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(scratch.readConfig(), records);

    detach(first);
    detach(second);
    Client *rebuilt = attached(2);
    EXPECT_EQ(rebuilt->attachment.journal->load.error, 0);
    ASSERT_EQ(rebuilt->attachment.table->proCount, 1);
    EXPECT_EQ(finishChange(rebuilt, appendRecord(rebuilt, rebuilt->attachment.table, "added", RecordSettings{0, 1, 0, 0})),
              kDone);
    EXPECT_EQ(scratch.readConfig(), records + "added    0\t1   0   0\r\n");
}

#endif  // forked children

}  // namespace
}  // namespace sorvik
