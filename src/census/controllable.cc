#include "census/controllable.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "census/census.h"
#include "census/cut_names.h"
#include "census/copy_names.h"
#include "table/kept_errno.h"
#include "table/accessors.h"
#include "table/names.h"
#include "table/scratch.h"

namespace sorvik {
namespace {

struct Attach {
    _TASK_LIST *list;
    int32_t count;
};

void attachWindow(void *context, uint32_t window, uint32_t ownerProcessId, bool visible, const char *title) {
    auto *attach = static_cast<Attach *>(context);
    if (ownerProcessId == 0) return;
    for (int32_t i = 0; i < attach->count; ++i) {
        _TASK_LIST &entry = attach->list[i];
        if (entry.processId != ownerProcessId) continue;
        // Only the first entry of a process gets its windows; an invisible
        // window changes nothing, and a visible one without text stands
        // only in for a window with text, which a caller would rather show,
        // never beside its title.
        const bool hasText = title && title[0] != '\0';
        if (visible && (hasText || entry.windowTitle[0] == '\0')) {
            entry.window = window;
            copyBounded(entry.windowTitle, sizeof entry.windowTitle, hasText ? title : "");
        }
        return;
    }
}

}  // namespace

int32_t keepControllable(const ProTable *table, TaskSnapshot *snapshot, _TASK_LIST *list) {
    TaskArray &tasks = snapshot->tasks;
    // Runs under the table lock: one hash lookup per task, not a walk of the
    // table per task (bench/: 2000 tasks against 350 records took
    // milliseconds). Sorted in place, with the snapshot's order to keep
    // tasks of one name as they came. A process is controllable when some
    // record counts it as a copy.
    Scratch<CopyNameIndex> names(table);
    if (!names.get()) return 0;
    const CopyNameIndex &index = *names.get();
    Task *kept = std::remove_if(tasks.begin(), tasks.end(), [&index](const Task &task) {
        return !index.countsAny(fieldView(task.taskName, sizeof task.taskName)) &&
               (task.otherName[0] == '\0' || !index.countsAny(fieldView(task.otherName, sizeof task.otherName)));
    });
    tasks.shrink(static_cast<size_t>(kept - tasks.begin()));
    std::sort(tasks.begin(), tasks.end(), [](const Task &a, const Task &b) {
        const int order = compareNames(a.taskName, b.taskName, sizeof a.taskName);
        return order != 0 ? order < 0 : a.order < b.order;
    });
    const int32_t count = tasks.size() > SORVIK_MAX_TASKS ? SORVIK_MAX_TASKS : static_cast<int32_t>(tasks.size());
    for (int32_t i = 0; i < count; ++i) {
        _TASK_LIST &entry = list[i];
        entry.processId = tasks[i].processId;
        std::memcpy(entry.taskName, tasks[i].taskName, sizeof entry.taskName);
        entry.window = 0;
        std::memset(entry.windowTitle, 0, sizeof entry.windowTitle);
    }
    return count;
}

void attachWindows(_TASK_LIST *list, int32_t count, const platform::Platform &platform) {
    for (int32_t i = 0; i < count; ++i) {
        list[i].window = 0;
        std::memset(list[i].windowTitle, 0, sizeof list[i].windowTitle);
    }
    // With nothing to attach to, the window system is not asked at all.
    if (count <= 0) return;
    KeptErrno kept;
    Attach attach{list, count};
    // A walk cut short leaves what it attached, which is all there is to have.
    platform.listWindows(attachWindow, &attach);
}

int32_t listControllable(Client *client, _TASK_LIST *list) {
    if (!list) return 0;
    // A failed walk lists nothing; the list never changes a count.
    const int32_t count =
        withCensus(client, everyRecord, [list](ProTable *table, TaskSnapshot *snapshot) {
            return snapshot ? keepControllable(table, snapshot, list) : 0;
        }).result;
    attachWindows(list, count, *client->attachment.platform);
    return count;
}

}  // namespace sorvik
