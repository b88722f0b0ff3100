// The process snapshot on Windows: copies of the helper program, started
// under chosen names, as the snapshot names them.
#include <gtest/gtest.h>
#include <process.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "census/snapshot.h"
#include "support/windows_support.h"

namespace sorvik {
namespace {

// One process as the snapshot walk reported it, with its executable text copied into a std::string
// of the reported length so it outlives the walk.
struct Seen {
    uint32_t processId;
    uint32_t parentId;
    std::string exeText;
};

// Callback for listProcesses: context is the vector passed beside it, and every entry is appended
// to it; it returns true for each one.
bool collect(void *context, const platform::ProcessEntry &process) {
    static_cast<std::vector<Seen> *>(context)->push_back(
        {process.processId, process.parentId, std::string(process.fileName, process.length)});
    return true;
}

// One executable name to start a copy under, whether fillTaskList should include it, and the task
// name it should give.
struct NamedCopy {
    const char *what;
    std::string fileName;
    bool listed;           // whether a task list holds it
    std::string taskName;  // as the task list gives it
};

TEST(ProcessList, NamesRunningCopiesByTheirExecutable) {
    // The task name drops only the final ".exe". The last two cases mark the length limit: 92
    // characters plus ".exe" make 96 and are listed, while 93 plus ".exe" make 97 and are left
    // out.
    const NamedCopy copies[] = {
        {"plain name", "SvkAlpha.exe", true, "SvkAlpha"},
        {"only the last extension goes", "svk.two.parts.exe", true, "svk.two.parts"},
        {"a file name of 96 characters", std::string(92, 'n') + ".exe", true, std::string(92, 'n')},
        {"a file name of 97 characters", std::string(93, 'm') + ".exe", false, ""},
    };
    wintest::ScratchSite scratch;
    std::vector<std::unique_ptr<test::ChildGuard>> running;
    for (const NamedCopy &copy : copies) {
        const std::string path = scratch.directory + "\\" + copy.fileName;
        ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), path)) << copy.what;
        // Each copy is started before the snapshot is taken, so all of them are alive when it is
        // read; running[i] lines up with copies[i].
        running.push_back(wintest::startHolding(path, {}, nullptr));
        ASSERT_GT(running.back()->pid, 0) << copy.what;
    }

    std::vector<Seen> seen;
    ASSERT_EQ(platform::listProcesses(collect, &seen, nullptr), platform::WalkCoverage::whole);
    auto list = std::make_unique<_TASK_LIST[]>(SORVIK_MAX_TASKS);
    // Filling the buffer with 0xab bytes lets the final loop prove that fillTaskList wrote nothing
    // past the count it returned, since an untouched processId reads 0xababababu.
    std::memset(list.get(), 0xab, sizeof(_TASK_LIST) * SORVIK_MAX_TASKS);
    const int32_t count = fillTaskList(list.get(), platform::kSystem);
    ASSERT_GT(count, 0);

    for (size_t i = 0; i < std::size(copies); ++i) {
        const NamedCopy &copy = copies[i];
        SCOPED_TRACE(copy.what);
        const uint32_t pid = static_cast<uint32_t>(running[i]->pid);
        int visits = 0;
        for (const Seen &s : seen) {
            if (s.processId != pid) continue;
            ++visits;
            // exeText may carry a directory, so only the part after the last backslash is
            // compared, or the whole text if there is none.
            const size_t slash = s.exeText.find_last_of('\\');
            EXPECT_EQ(s.exeText.substr(slash == std::string::npos ? 0 : slash + 1), copy.fileName);
            EXPECT_EQ(s.parentId, static_cast<uint32_t>(_getpid())) << "the parent is the process that started it";
        }
        EXPECT_EQ(visits, 1) << "the snapshot lists every process once";

        const _TASK_LIST *entry = nullptr;
        // Only the first count entries were written; if a pid appeared twice, the last match would
        // win.
        for (int32_t k = 0; k < count; ++k)
            if (list[k].processId == pid) entry = &list[k];
        if (!copy.listed) {
            EXPECT_EQ(entry, nullptr) << "too long a name is left out";
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->taskName, copy.taskName.c_str());
        EXPECT_EQ(entry->window, 0u) << "the task list clears the window of every entry it fills";
        EXPECT_EQ(entry->windowTitle[0], '\0') << "and leaves an empty title";
    }
    for (int32_t k = count; k < SORVIK_MAX_TASKS; ++k)
        ASSERT_EQ(list[k].processId, 0xababababu) << "entries past the count are untouched";
}

TEST(ProcessList, AnEndedProcessIsNoLongerListed) {
    wintest::ScratchSite scratch;
    const std::string path = scratch.directory + "\\SvkGone.exe";
    ASSERT_TRUE(wintest::copyFile(wintest::besideThisProgram(SORVIK_HELPER), path));
    auto child = wintest::startHolding(path, {}, nullptr);
    const uint32_t pid = static_cast<uint32_t>(child->pid);
    // Each call takes a fresh snapshot and needs both the pid and the name less ".exe" to match,
    // so it shows the state at that moment.
    auto listedByName = [&] {
        TaskSnapshot snapshot;
        takeSnapshot(&snapshot, platform::kSystem);
        EXPECT_EQ(snapshot.coverage, Coverage::complete);
        for (const Task &t : snapshot.tasks)
            if (t.processId == pid && std::strcmp(t.taskName, "SvkGone") == 0) return true;
        return false;
    };
    EXPECT_TRUE(listedByName());
    // Once its input is closed, the copy is expected to end with status 0; after waitChild, the
    // pid must be gone from the next snapshot.
    test::closeInput(child.get());
    EXPECT_EQ(test::waitChild(child.get()), 0);
    EXPECT_FALSE(listedByName());
}

}  // namespace
}  // namespace sorvik
