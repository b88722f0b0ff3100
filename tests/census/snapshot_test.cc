/*
 * Tests how a file name becomes a task name and where its length limit falls, how `fillTaskList`
 * copies a walk into the caller's fixed array, that the snapshot used for counting has no such
 * bound, and that the real system walk reports parent ids. The fake walk reads
 * `test::gFakeProcesses` and `test::gFakeProcessesFail`, which each test sets before calling
 * through `test::fakePlatform()`.
 */
#include "census/snapshot.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "support/child_process.h"
#include "support/fake_processes.h"

namespace sorvik {
namespace {

using test::FakeProcess;

// Only the last dot ends the task, wherever it lies ("archive.tar.gz" gives "archive.tar",
// "old.d\report" gives "old"), and a leading dot is no extension. The limit applies to the whole
// file name: 96 characters are kept, 97 are refused, even when the task part without ".exe1" would
// be only 92.
TEST(TaskName, IsTheFileNameWithoutItsLastExtension) {
    const std::string y92(92, 'y');
    struct Case {
        std::string file;
        bool kept;
        std::string task;
    } cases[] = {
        {"report.exe", true, "report"},
        {"archive.tar.gz", true, "archive.tar"},
        {".profile", true, ".profile"},
        {"tool.", true, "tool"},
        {"tool", true, "tool"},
        {"", true, ""},
        // The platform's walk has taken the directory off; what is left is
        // the name, whatever it holds.
        {"evil\\report.exe", true, "evil\\report"},
        {"dir\\", true, "dir\\"},
        {"old.d\\report", true, "old"},
        {std::string(96, 'x'), true, std::string(96, 'x')},
        {y92 + ".exe", true, y92},  // the limit counts the extension
        {std::string(97, 'z'), false, ""},
        {y92 + ".exe1", false, ""},
    };
    for (const Case &c : cases) {
        // The buffer is prefilled with '#', so a missing terminator would show as trailing '#' in
        // the compared string.
        char name[100];
        std::memset(name, '#', sizeof name);
        const bool kept = taskNameOf(c.file.data(), c.file.size(), name);
        EXPECT_EQ(kept, c.kept) << c.file;
        if (kept) {
            EXPECT_EQ(std::string(name), c.task) << c.file;
        }
    }
}

class TaskList : public ::testing::Test {
  protected:
    void SetUp() override {
        test::gFakeProcessesFail = false;
        // Every byte becomes 0x5a, so an entry the code never wrote reads 0x5a5a5a5a as a process
        // id.
        std::memset(list, 0x5a, sizeof list);
    }
    std::vector<FakeProcess> many(int count, const std::string &prefix) {
        std::vector<FakeProcess> processes;
        // Process ids start at 1000, and each name ends in ".exe", so the task name is the prefix
        // followed by the index.
        for (int i = 0; i < count; ++i) processes.push_back({static_cast<uint32_t>(1000 + i), prefix + std::to_string(i) + ".exe"});
        return processes;
    }
    _TASK_LIST list[SORVIK_MAX_TASKS + 1];
};

// The entries keep the walk's order, unsorted, and ".exe" is dropped from the first name.
TEST_F(TaskList, FillsEveryFieldOfItsEntriesInSnapshotOrder) {
    test::gFakeProcesses = {{7, "viewer.exe"}, {3, "viewer"}, {12, "init"}};
    ASSERT_EQ(fillTaskList(list, test::fakePlatform()), 3);
    const struct {
        uint32_t pid;
        const char *name;
    } expected[] = {{7, "viewer"}, {3, "viewer"}, {12, "init"}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].processId, expected[i].pid);
        EXPECT_STREQ(list[i].taskName, expected[i].name);
        // Nothing of what the caller's array held survives in a filled
        // entry: a caller that prints the title needs its terminator.
        EXPECT_EQ(list[i].window, 0u);
        EXPECT_EQ(std::string(list[i].windowTitle, sizeof list[i].windowTitle),
                  std::string(sizeof list[i].windowTitle, '\0'));
    }
    EXPECT_EQ(list[3].processId, 0x5a5a5a5au) << "entries past the count are untouched";
}

// The 97-character name at position 10 is skipped without taking a slot, so "p10" still lands at
// entry 10. The walk is stopped after 501 visits: 500 stored entries plus the skipped one.
TEST_F(TaskList, StopsAtTheFiveHundredthStoredEntry) {
    std::vector<FakeProcess> processes = many(600, "p");
    // A process with an over-long name is left out and not counted.
    processes.insert(processes.begin() + 10, FakeProcess{99, std::string(97, 'L')});
    test::gFakeProcesses = processes;
    ASSERT_EQ(fillTaskList(list, test::fakePlatform()), 500);
    EXPECT_EQ(test::gFakeProcessesVisited, 501u) << "the walk ends at the 500th stored entry";
    EXPECT_STREQ(list[10].taskName, "p10");
    EXPECT_STREQ(list[499].taskName, "p499");
    EXPECT_EQ(list[500].processId, 0x5a5a5a5au);
}

TEST_F(TaskList, AFailedSnapshotLeavesTheArrayUntouched) {
    test::gFakeProcessesFail = true;
    _TASK_LIST before[SORVIK_MAX_TASKS + 1];
    // The whole array is copied, including the spare entry, so the comparison covers every byte.
    std::memcpy(before, list, sizeof list);
    EXPECT_EQ(fillTaskList(list, test::fakePlatform()), 0);
    EXPECT_EQ(std::memcmp(before, list, sizeof list), 0);
}

TEST_F(TaskList, TheSnapshotForCountingKeepsEveryProcess) {
    // 2000 processes, well past a task list's bound, all appear in the counting snapshot.
    const TaskSnapshot snapshot = test::fakeSnapshot(many(2000, "q"));
    EXPECT_EQ(snapshot.coverage, Coverage::complete);
    ASSERT_EQ(snapshot.tasks.size(), 2000u);
    EXPECT_STREQ(snapshot.tasks[1999].taskName, "q1999");
    EXPECT_EQ(snapshot.tasks[1999].processId, 2999u);
}

// The real walk names each process's parent: a child of this test, and its
// own child, which it started and waits for.
TEST(Snapshot, NamesEachProcessesParent) {
    // The shell prints the pid of its background sleep and then waits, so the sleep stays the
    // shell's child while the snapshot is taken.
    test::ChildGuard shell(test::startChild({"/bin/sh", "-c", "sleep 30 & echo $!; wait"}));
    std::string grandchild;
    ASSERT_TRUE(test::readLine(shell, &grandchild));
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, platform::kSystem);
    ASSERT_NE(snapshot.coverage, Coverage::failed);
    int found = 0;
    for (const Task &task : snapshot.tasks) {
        if (task.processId == static_cast<uint32_t>(shell.pid)) {
            EXPECT_EQ(task.parentId, static_cast<uint32_t>(getpid()));
            ++found;
        } else if (std::to_string(task.processId) == grandchild) {
            EXPECT_EQ(task.parentId, static_cast<uint32_t>(shell.pid));
            ++found;
        }
    }
    EXPECT_EQ(found, 2);
    // Killing the sleep lets the shell's wait return.
    kill(static_cast<pid_t>(std::stoul(grandchild)), SIGKILL);
}

}  // namespace
}  // namespace sorvik
