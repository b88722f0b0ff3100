// The running processes whose programs the table holds, with their windows.
#ifndef SORVIK_CENSUS_CONTROLLABLE_H
#define SORVIK_CENSUS_CONTROLLABLE_H

#include <cstdint>

#include "census/snapshot.h"
#include "platform/platform.h"
#include "table/attachment.h"

namespace sorvik {

// Reduces `snapshot` to the tasks that some record in use counts as its
// copies (copy_names.h), sorted by name with the library's comparison (tasks of one
// name keep their snapshot order), and writes the first SORVIK_MAX_TASKS of
// them into `list`: processId and taskName, with window 0 and an empty
// windowTitle, so that no entry keeps what the caller's array held. The
// number written. Expects the table lock held; the snapshot is every running
// process, taken before the lock.
int32_t keepControllable(const ProTable *table, TaskSnapshot *snapshot, _TASK_LIST *list);

// Gives entries 0 .. count - 1 of `list` their windows, walking every
// top-level window in the window system's order and attaching each to the
// first entry of its owner's process. An entry ends with its process's last
// visible window that has text, with that text, or where none has any, with
// its last visible window and an empty title: the window and the title are
// always one window's. A process with no visible window keeps window 0 and
// an empty title. Touches
// no shared state: run it without the lock, since the window system is slow.
void attachWindows(_TASK_LIST *list, int32_t count, const platform::Platform &platform);

// The whole list for the client's table, through the client's platform: a
// snapshot taken before the lock, keepControllable under it, and the
// windows after it. 0 for a null list.
int32_t listControllable(Client *client, _TASK_LIST *list);

}  // namespace sorvik

#endif
