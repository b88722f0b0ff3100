// An attachment's state on POSIX, kept by shared_region.cc, and what the
// save turn (save_turn.cc) and the notes of records handed out
// (handed_out.cc) need of it.
#ifndef SORVIK_PLATFORM_POSIX_REGION_STATE_H
#define SORVIK_PLATFORM_POSIX_REGION_STATE_H

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix/sharer_slots.h"

namespace sorvik::platform {

// The table's descriptor, whose shared flock marks this process as a user
// for as long as it is open; the lock object's view, which the journal
// ends; and the attachment's slot in the register of sharers, held by a
// lock on a description of the table object of its own, which a forked
// child does not keep (it takes a slot of its own, through the directory).
struct RegionState {
    int tableFd = -1;
    int directoryFd = -1;
    int slotFd = -1;
    TakenSlot slot;
    uint64_t pidNamespace = 0;
    uint64_t processWord = 0;  // this process, as the lock's holderProcess names it
    void *lockView = nullptr;
    size_t lockBytes = 0;
    char tableName[256] = {};
    // The description whose shared locks note the records handed out
    // (handed_out.cc), opened at the first; a forked child keeps it, as it
    // keeps the pointers.
    int handOutFd = -1;
    // The record slots noted through it, so that a pointer handed out again
    // costs no system call.
    uint32_t noted[kMaxHandedOut / 32] = {};
};

// A new open file description of the region's table object, read-write and
// close-on-exec, opened as the attach opened it (through the run directory,
// never through a link). -1, with `error` saying why, when none can be had;
// EBADF for a region not attached.
int openTableDescription(const SharedRegion *region, int *error);

}  // namespace sorvik::platform

#endif
