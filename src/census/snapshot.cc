/*
 * Takes process snapshots by walking the platform's process list through callbacks. Each entry
 * becomes a Task named by its file name without the last extension, and tasks are stored in a
 * malloc-backed growable array. The walk's coverage is then mapped onto the snapshot's coverage.
 * settleCoverage may later lower a complete snapshot to partial, under the lock. fillTaskList uses
 * the same walk to fill a caller's fixed-size list instead.
 */
#include "census/snapshot.h"

#include <cstdlib>
#include <cstring>

#include "census/cut_names.h"
#include "table/kept_errno.h"
#include "platform/platform.h"

namespace sorvik {
namespace {

// The walk's context, passed through void pointers. outOfMemory lets takeSnapshot count the walk
// as failed whatever coverage the platform reports.
struct Collect {
    TaskArray *tasks;
    bool outOfMemory;
    const CutNameKeys *counted;
};

bool wantFullName(void *context, const char *cutName, size_t length) {
    return static_cast<Collect *>(context)->counted->mayCount({cutName, length});
}

bool addToSnapshot(void *context, const platform::ProcessEntry &process) {
    auto *collect = static_cast<Collect *>(context);
    Task task;
    // A missing or over-long other name only empties that field; the task is still kept.
    if (!process.otherName || !taskNameOf(process.otherName, process.otherLength, task.otherName))
        task.otherName[0] = '\0';
    // A file name over 96 characters drops the process, but the walk goes on because the callback
    // still returns true.
    if (taskNameOf(process.fileName, process.length, task.taskName)) {
        task.processId = process.processId;
        task.parentId = process.parentId;
        // Taken before the push, so order equals the task's index in the array.
        task.order = static_cast<uint32_t>(collect->tasks->size());
        if (!collect->tasks->push_back(task)) {
            collect->outOfMemory = true;
            // Returning false stops the walk.
            return false;
        }
    }
    return true;
}

struct ListFill {
    _TASK_LIST *list;
    int32_t count;
};

bool addToList(void *context, const platform::ProcessEntry &process) {
    auto *fill = static_cast<ListFill *>(context);
    _TASK_LIST &entry = fill->list[fill->count];
    // On failure the entry is untouched and count stays, so the next process fills the same entry.
    if (taskNameOf(process.fileName, process.length, entry.taskName)) {
        entry.processId = process.processId;
        entry.window = 0;
        std::memset(entry.windowTitle, 0, sizeof entry.windowTitle);
        ++fill->count;
    }
    // Stops the walk once SORVIK_MAX_TASKS entries are filled, so the list must have room for that
    // many.
    return fill->count < SORVIK_MAX_TASKS;
}

}  // namespace

TaskArray::~TaskArray() { std::free(data_); }

TaskArray::TaskArray(TaskArray &&other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    // The moved-from array owns nothing, so its destructor frees nothing.
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

TaskArray &TaskArray::operator=(TaskArray &&other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

bool TaskArray::reserve(size_t count) {
    if (count <= capacity_) return true;
    // On failure realloc leaves the old block, which is still owned through data_, and the
    // capacity is unchanged.
    auto *larger = static_cast<Task *>(std::realloc(data_, count * sizeof(Task)));
    if (!larger) return false;
    data_ = larger;
    capacity_ = count;
    return true;
}

bool TaskArray::assign(const TaskArray &other) {
    if (this == &other) return true;
    if (!reserve(other.size_)) return false;
    if (other.size_ > 0) std::memcpy(data_, other.data_, other.size_ * sizeof(Task));
    size_ = other.size_;
    return true;
}

bool TaskArray::push_back(const Task &task) {
    // Growth doubles from 64: 64, then 128, then 256.
    if (size_ == capacity_ && !reserve(capacity_ == 0 ? 64 : capacity_ * 2)) return false;
    data_[size_++] = task;
    return true;
}

bool taskNameOf(const char *fileName, size_t length, char taskName[sizeof(Task::taskName)]) {
    if (length > kMaxTaskName) return false;
    std::memcpy(taskName, fileName, length);
    taskName[length] = '\0';
    // Scans from the last character down to index 1, so index 0 is never checked. "a.b.exe"
    // becomes "a.b", while ".bashrc" stays whole.
    for (size_t i = length; i-- > 1;) {
        if (taskName[i] == '.') {
            taskName[i] = '\0';
            break;
        }
    }
    return true;
}

void takeSnapshot(TaskSnapshot *snapshot, const platform::Platform &platform, const CutNameKeys *counted) {
    // Reset first, so any early return leaves a failed snapshot with no tasks.
    snapshot->tasks.clear();
    snapshot->coverage = Coverage::failed;
    snapshot->askSharers = false;
    KeptErrno kept;
    Collect collect{&snapshot->tasks, false, counted};
    const platform::WalkCoverage walked =
        snapshot->tasks.reserve(1024)
            ? platform.listProcesses(addToSnapshot, &collect, counted ? wantFullName : nullptr)
            : platform::WalkCoverage::failed;
    // A failed push outweighs whatever coverage the walk reported.
    switch (collect.outOfMemory ? platform::WalkCoverage::failed : walked) {
        case platform::WalkCoverage::failed:
            snapshot->tasks.clear();
            break;
        case platform::WalkCoverage::othersHidden:
            snapshot->coverage = Coverage::partial;
            break;
        case platform::WalkCoverage::ownPidNamespace:
            snapshot->coverage = Coverage::complete;
            // Complete only provisionally, until settleCoverage has asked about the sharers.
            snapshot->askSharers = true;
            break;
        case platform::WalkCoverage::whole:
            snapshot->coverage = Coverage::complete;
            break;
    }
}

void settleCoverage(TaskSnapshot *snapshot, Attachment *attachment) {
    if (!snapshot->askSharers) return;
    KeptErrno kept;
    // Cleared first, so a second call returns at once.
    snapshot->askSharers = false;
    // Only a complete snapshot is lowered; a partial one stays as it is.
    if (snapshot->coverage == Coverage::complete &&
        !attachment->platform->sharersInOwnPidNamespace(&attachment->region))
        snapshot->coverage = Coverage::partial;
}

int32_t fillTaskList(_TASK_LIST *list, const platform::Platform &platform) {
    KeptErrno kept;
    ListFill fill{list, 0};
    // The list gives the names, so every cut one is looked up in full.
    if (platform.listProcesses(addToList, &fill, nullptr) == platform::WalkCoverage::failed) return 0;
    return fill.count;
}

}  // namespace sorvik
