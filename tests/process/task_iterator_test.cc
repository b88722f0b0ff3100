// The task iterator against the walk of /proc, on the same real processes:
// pinned with the test site's sorvikctl as an administrator pins it, read
// by the platform's reader and by the test site's library in probes. Root
// only, as loading a BPF program is.
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "garbage_iterator.skel.h"
#include "platform/posix/proc_walk.h"
#include "platform/posix/task_iterator.h"
#include "support/probe_session.h"

namespace sorvik {
namespace {

using platform::IteratorListing;
using test::probe;

const std::string kSorvikctl = SORVIKCTL;
const std::string kPin = SORVIK_TEST_SITE_TASK_ITERATOR;

bool holds(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// A listing: each process's parent and name, by process number.
using Listing = std::map<uint32_t, std::pair<uint32_t, std::string>>;

bool addToListing(void *context, const platform::ProcessEntry &process) {
    (*static_cast<Listing *>(context))[process.processId] = {process.parentId,
                                                             std::string(process.fileName, process.length)};
    return true;
}

// A filter that wants no cut name in full, and one that wants those that
// begin as gWanted does (the walk hands its filter the visitor's context).
std::string gWanted;
bool wantNone(void *, const char *, size_t) { return false; }
bool wantStartingSo(void *, const char *cut, size_t length) { return gWanted.compare(0, length, cut, length) == 0; }

// Only the processes `ours` names, the rest of the machine changing as it
// likes between two walks.
Listing only(const Listing &listing, const std::map<uint32_t, std::string> &ours) {
    Listing kept;
    for (const auto &[pid, entry] : listing)
        if (ours.count(pid)) kept[pid] = entry;
    return kept;
}

void awaitState(pid_t pid, char state) {
    for (int i = 0; i < 500 && test::processState(pid) != state; ++i) usleep(10000);
    ASSERT_EQ(test::processState(pid), state) << "process " << pid << " never reached state " << state;
}

std::string census(const std::string &action, int *status) {
    return test::runProgram({kSorvikctl, "census", action}, status);
}

class TaskIterator : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root, to load a BPF program";
        int status = -1;
        const std::string out = census("install", &status);
        ASSERT_EQ(status, 0) << out;
        installed = true;
    }
    void TearDown() override {
        if (!installed) return;
        int status = -1;
        const std::string out = census("remove", &status);
        EXPECT_EQ(status, 0) << out;
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::remove(test::kSiteConfig.c_str());
    }

    // Pins the made-up iterator in the real one's place, answering `answer`
    // with processes named `name`.
    void pinGarbage(int answer, const std::string &name, gid_t group = 0) {
        garbage_iterator *skeleton = garbage_iterator__open();
        ASSERT_NE(skeleton, nullptr);
        skeleton->rodata->answer = answer;
        for (size_t i = 0; i < 15 && i < name.size(); ++i) skeleton->rodata->fake_name[i] = name[i];
        ASSERT_EQ(garbage_iterator__load(skeleton), 0);
        bpf_link *link = bpf_program__attach_iter(skeleton->progs.garbage_tasks, nullptr);
        ASSERT_NE(link, nullptr);
        unlink(kPin.c_str());
        ASSERT_EQ(bpf_link__pin(link, kPin.c_str()), 0);
        ASSERT_EQ(chown(kPin.c_str(), 0, group), 0);
        ASSERT_EQ(chmod(kPin.c_str(), 0640), 0);
        bpf_link__destroy(link);
        garbage_iterator__destroy(skeleton);
    }

    bool installed = false;
    test::Sleepers sleepers;
};

// Every kind of process the walk tells apart, seen by both: names whole,
// cut and found again from the executable or the command line, upgraded,
// deleted, named like a deletion, threads whose leader ended, an ended
// process, and no kernel thread.
TEST_F(TaskIterator, AnswersAsTheWalkOnTheSameProcesses) {
    const std::string tag = test::uniqueName("t");
    const std::string fifteen = (tag + "_fifteen_chars").substr(0, 15);
    const std::string replaced = tag + "_report_generator_replaced";
    const std::string deleted = tag + "_report_generator_deleted";
    const std::string marked = tag + "_really_called (deleted)";
    const std::string threaded = tag + "_main_thread_ended_early";
    const std::string script = tag + "_a_long_shell_script_name.sh";
    std::map<uint32_t, std::string> ours;
    auto ourOwn = [&](pid_t pid, const std::string &name) { ours[static_cast<uint32_t>(pid)] = name; };
    ourOwn(sleepers.start(tag + "_s"), tag + "_s");
    ourOwn(sleepers.start(fifteen), fifteen);
    ourOwn(sleepers.start(tag + "_a_much_longer_program_name"), tag + "_a_much_longer_program_name");
    ourOwn(sleepers.start("evil\\" + tag), "evil\\" + tag);
    ourOwn(sleepers.start(replaced), replaced);
    const std::string fresh = sleepers.path("fresh");
    std::filesystem::copy_file(sleepers.path(replaced), fresh);
    ASSERT_EQ(std::rename(fresh.c_str(), sleepers.path(replaced).c_str()), 0);
    ourOwn(sleepers.start(deleted), deleted);
    ASSERT_EQ(std::remove(sleepers.path(deleted).c_str()), 0);
    ourOwn(sleepers.start(marked), marked);
    const pid_t threadedPid = sleepers.start(threaded, {"leader-exits"});
    const pid_t shortThreadedPid = sleepers.start(tag + "_thr", {"leader-exits"});
    awaitState(threadedPid, 'Z');
    awaitState(shortThreadedPid, 'Z');
    ourOwn(threadedPid, threaded);
    ourOwn(shortThreadedPid, tag + "_thr");
    ourOwn(sleepers.startScript(script, "read line < \"$0.fifo\""), script);
    const pid_t endedPid = sleepers.start(tag + "_ended_but_not_reaped");
    ASSERT_EQ(kill(endedPid, SIGKILL), 0);
    awaitState(endedPid, 'Z');

    Listing walked, iterated;
    ASSERT_TRUE(platform::walkProc(addToListing, &walked, nullptr));
    ASSERT_EQ(platform::listFromTaskIteratorAt(kPin.c_str(), addToListing, &iterated, nullptr),
              IteratorListing::listed);
    EXPECT_EQ(only(iterated, ours), only(walked, ours));
    for (const auto &[pid, name] : ours) EXPECT_EQ(iterated[pid].second, name) << pid;
    EXPECT_EQ(iterated.count(static_cast<uint32_t>(endedPid)), 0u) << "an ended process";
    EXPECT_EQ(iterated.count(1), 1u) << "process 1 runs";
    EXPECT_EQ(iterated.count(2), 0u) << "kthreadd is a kernel thread";
    for (const auto &[pid, entry] : iterated) EXPECT_NE(entry.first, 2u) << pid << " " << entry.second;
    // The parents too: the sleepers' is this test.
    EXPECT_EQ(iterated[ours.begin()->first].first, static_cast<uint32_t>(getpid()));

    // The cut names that are not wanted in full stay cut, as the walk
    // leaves them.
    const struct {
        const char *what;
        platform::CutNameFilter filter;
        std::string wanted;
    } filters[] = {{"none wanted", wantNone, ""}, {"the script's wanted", wantStartingSo, script}};
    for (const auto &f : filters) {
        Listing walkedCut, iteratedCut;
        gWanted = f.wanted;
        ASSERT_TRUE(platform::walkProc(addToListing, &walkedCut, f.filter)) << f.what;
        ASSERT_EQ(platform::listFromTaskIteratorAt(kPin.c_str(), addToListing, &iteratedCut, f.filter),
                  IteratorListing::listed);
        EXPECT_EQ(only(iteratedCut, ours), only(walkedCut, ours)) << f.what;

    }
}

// The library in a program reads the iterator where it is pinned, and
// walks /proc instead wherever the pinned file is missing, unreadable to
// the program or answers anything but a whole list for its namespace: made
// up processes named as a record counts none then, and every one of them
// when the made-up answer is whole.
TEST_F(TaskIterator, TheLibraryTakesOnlyAWholeAnswerItMayRead) {
    const std::string name = test::uniqueName("made_up");
    const std::string config = name + " 0 100000 0 0\n";
    const struct {
        const char *what;
        int answer;  // garbage_iterator.bpf.c's
        bool pinned;
        gid_t group;           // the pin's group
        bool asOtherUser;      // read by a probe of a user outside the pin's group
        bool counted;          // the made-up processes count
    } cases[] = {
        {"no pin", 5, false, 0, false, false},
        {"text", 0, true, 0, false, false},
        {"records never closed", 1, true, 0, false, false},
        {"closed by another version", 2, true, 0, false, false},
        {"closed for another PID namespace", 3, true, 0, false, false},
        {"a record cut short", 4, true, 0, false, false},
        {"a whole answer", 5, true, 0, false, true},
        {"a whole answer, read by a member of its group", 5, true, 0, true, true},
        {"a whole answer, read by a user outside its group", 5, true, 1900000000u + 7, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(kPin.c_str());
        if (c.pinned) pinGarbage(c.answer, name, c.group);
        // Held by a root probe meanwhile, as the programs of a site hold it:
        // the other user may use the site's objects but not make them.
        const auto holder = test::freshTable(config);
        std::vector<std::string> launch;
        if (c.asOtherUser) {
            // Group 0 lets it use the test site, whose objects are root's
            // and open to their group.
            const std::string uid = std::to_string(1900000000u + static_cast<unsigned>(getpid() % 50000) * 8 + 5);
            launch = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=0", "--clear-groups", test::kProbe};
        } else {
            launch = {test::kProbe};
        }
        launch.insert(launch.end(), {"is", name});
        int status = -1;
        const std::string out = test::runProgram(launch, &status);
        ASSERT_EQ(status, 0) << out;
        if (c.counted) {
            EXPECT_FALSE(holds(out, "is " + name + " 0\n")) << out;
        } else {
            EXPECT_EQ(out, "is " + name + " 0\n");
        }
    }
}

// The platform's reader gives nothing and leaves the walk to run wherever
// it may not take the answer: a pin others may write, one not in bpffs, a
// reader in a PID namespace of its own (whose numbers are not the ones the
// iterator gives).
TEST_F(TaskIterator, TheReaderRefusesWhatCouldDiffer) {
    Listing listing;
    ASSERT_EQ(chmod(kPin.c_str(), 0660), 0);
    EXPECT_EQ(platform::listFromTaskIteratorAt(kPin.c_str(), addToListing, &listing, nullptr),
              IteratorListing::unavailable)
            << "a pin its group may write";
    ASSERT_EQ(chmod(kPin.c_str(), 0640), 0);
    const std::string plain = test::kSiteRunDir + "/not-bpffs";
    test::writeFile(plain, std::string(64, 'x'));
    EXPECT_EQ(platform::listFromTaskIteratorAt(plain.c_str(), addToListing, &listing, nullptr),
              IteratorListing::unavailable)
            << "a regular file";
    std::remove(plain.c_str());
    EXPECT_TRUE(listing.empty());

    // The first child made after unshare is the new namespace's first.
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) _exit(3);
        const pid_t inner = fork();
        if (inner == 0) {
            Listing seen;
            const IteratorListing got = platform::listFromTaskIteratorAt(kPin.c_str(), addToListing, &seen, nullptr);
            _exit(got == IteratorListing::unavailable && seen.empty() ? 0 : 1);
        }
        int status = 0;
        waitpid(inner, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(outer, &status, 0), outer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a reader in a PID namespace of its own";
}

}  // namespace
}  // namespace sorvik
