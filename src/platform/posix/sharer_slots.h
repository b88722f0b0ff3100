// The register of the attachments that share a region (lock_object.h): how
// an attachment takes its slot, and how anyone asks the kernel whether the
// attachment that set a slot still lasts.
#ifndef SORVIK_PLATFORM_POSIX_SHARER_SLOTS_H
#define SORVIK_PLATFORM_POSIX_SHARER_SLOTS_H

#include <sys/stat.h>

#include <cstdint>

#include "platform/posix/lock_object.h"

namespace sorvik::platform {

struct TakenSlot {
    uint16_t slot = kNoSlot;
    uint64_t token = 0;
};

// Takes a free slot for the attachment whose own open file description of
// the table object is `slotFd` (opened for writing, never shared with
// another attachment), and describes the caller in it. The slot stays taken
// until that description is closed, by its process or by its death. No slot
// (kNoSlot) when every one is taken or the system refuses the lock.
// Only async-signal-safe calls, so that a forked child may take one.
TakenSlot takeSlot(LockObject *lock, int slotFd, uint64_t pidNamespace);

enum class SlotState { held, gone, unknown };

// Whether the attachment that set `slot` with a token ending in `token16`
// still lasts, asked through `tableFd`, any descriptor of the table object.
// gone only on the kernel's word: the slot has since been given to another
// attachment, or nothing holds its lock. unknown when the kernel cannot be
// asked (no open-file-description locks) or the slot is none.
SlotState slotState(const LockObject *lock, int tableFd, uint16_t slot, uint16_t token16);

// The inode number of the caller's PID namespace; 0 when /proc cannot tell.
inline uint64_t pidNamespaceOfSelf() {
    struct stat st;
    if (stat("/proc/self/ns/pid", &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino);
}

}  // namespace sorvik::platform

#endif
