// The process list read from the task iterator that `sorvikctl census
// install` pins in bpffs: the same answers as the walk of /proc, from one
// read of one file instead of a file a process.
#ifndef SORVIK_PLATFORM_POSIX_TASK_ITERATOR_H
#define SORVIK_PLATFORM_POSIX_TASK_ITERATOR_H

#include "platform/platform.h"

namespace sorvik::platform {

// Lists the running processes from the iterator pinned at `pin`, as
// listProcesses does. unavailable, with nothing visited, whenever its answer
// could differ from the walk's: no pin (a null `pin` included), a file there
// that this process cannot open or that is not a root-owned link in bpffs
// closed to writers, a read that fails, an answer that is not the whole of
// what this library's iterator writes, a reader in a PID namespace other
// than the first or a /proc that is not the first namespace's. failed when a
// read of /proc, which it makes for what the iterator cannot tell, fails as
// it would fail the walk; some processes may have been visited then.
enum class IteratorListing { listed, failed, unavailable };
IteratorListing listFromTaskIteratorAt(const char *pin, ProcessVisitor visit, void *context,
                                       CutNameFilter wantFullName);

// The same, from the pin that useTaskIterator named for this process, for a
// walk through `view`, which the caller learnt for it.
IteratorListing listFromTaskIterator(ProcessView::Kind view, ProcessVisitor visit, void *context,
                                     CutNameFilter wantFullName);

}  // namespace sorvik::platform

#endif
