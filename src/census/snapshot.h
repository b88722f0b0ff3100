// What runs on the machine: process snapshots and the names tasks go by.
#ifndef SORVIK_CENSUS_SNAPSHOT_H
#define SORVIK_CENSUS_SNAPSHOT_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "table/attachment.h"
#include "table/tallies.h"
#include "sorvik.h"
#include "table/lock_annotations.h"

namespace sorvik {

constexpr size_t kMaxTaskName = 96;

struct Task {
    uint32_t processId;
    uint32_t parentId;  // 0 when it has none
    uint32_t order;     // its place in the snapshot
    char taskName[sizeof(_TASK_LIST::taskName)];
    // The same name in the system's other 8-bit encoding, where it has one
    // (platform::ProcessEntry::otherName), else empty: a record written in
    // either encoding counts the task.
    char otherName[sizeof(_TASK_LIST::taskName)];
};

// The tasks of a snapshot, in memory from the C library's malloc: a snapshot
// is taken in other people's processes, where memory may be so short that
// an allocation through C++ would end the process instead of failing.
class TaskArray {
  public:
    TaskArray() = default;
    ~TaskArray();
    TaskArray(TaskArray &&other) noexcept;
    TaskArray &operator=(TaskArray &&other) noexcept;
    TaskArray(const TaskArray &) = delete;
    TaskArray &operator=(const TaskArray &) = delete;

    // False, with nothing added, when no memory could be had.
    bool push_back(const Task &task);
    bool reserve(size_t count);
    // Makes this a copy of `other`; false, with this one unchanged, when no
    // memory could be had.
    bool assign(const TaskArray &other);
    void clear() { size_ = 0; }
    // Keeps the first `count` tasks.
    void shrink(size_t count) { size_ = count < size_ ? count : size_; }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Task &operator[](size_t i) { return data_[i]; }
    const Task &operator[](size_t i) const { return data_[i]; }
    Task *begin() { return data_; }
    Task *end() { return data_ + size_; }
    const Task *begin() const { return data_; }
    const Task *end() const { return data_ + size_; }

  private:
    Task *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// How much of what runs a snapshot shows (Coverage, table/tallies.h). A
// count made from a failed one means nothing; one made from a partial one
// may be too low but never too high, since every process it shows runs.

// Every running process whose name fits a task list, in the platform's
// order, and how much of the machine that is. `askSharers` says that a
// complete coverage holds only if every process sharing the table runs in
// this one's PID namespace, which settleCoverage asks under the lock.
struct TaskSnapshot {
    TaskArray tasks;
    Coverage coverage = Coverage::failed;
    bool askSharers = false;
};

// The task name of an executable's file name, as the platform's process walk
// gives it: the name without its last extension (a leading '.' is no
// extension). False when the file name is longer than 96 characters.
bool taskNameOf(const char *fileName, size_t length, char taskName[sizeof(Task::taskName)]);

// Takes a snapshot of every running process that `platform` lists. Failed,
// with no task, when it could not list them all or no memory could be had;
// partial when its view hides other users' processes; otherwise complete,
// pending settleCoverage when the view is a PID namespace's own.
// With `counted`, a process whose name the kernel cut is seen by its full
// name only when that could be one of the names the keys hold, and by its
// cut name otherwise: counts of names they cover are as from a full
// snapshot, while other tasks may bear cut names. Null sees every name whole.
class CutNameKeys;
void takeSnapshot(TaskSnapshot *snapshot, const platform::Platform &platform, const CutNameKeys *counted = nullptr);

// Settles a snapshot taken through a PID namespace's own view: complete when
// every process sharing the attachment's region runs in this one's
// namespace, else partial. Asks the region, so it runs while the region is
// held (under the lock).
void settleCoverage(TaskSnapshot *snapshot, Attachment *attachment) SORVIK_REQUIRES(kTableLock);

// Fills at most SORVIK_MAX_TASKS entries of `list` from a fresh snapshot:
// processId and taskName, with window 0 and an empty windowTitle, so that no
// entry keeps what the caller's array held. The walk ends at the last entry
// there is room for. The number filled; 0 when the walk failed, entries
// already filled then being left as they are.
int32_t fillTaskList(_TASK_LIST *list, const platform::Platform &platform);

}  // namespace sorvik

#endif
