#include "platform/posix/sharer_slots.h"

#include <fcntl.h>
#include <unistd.h>

namespace sorvik::platform {
namespace {

struct flock slotRange(uint32_t slot) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = slotLockOffset(slot);
    range.l_len = 1;
    return range;
}

}  // namespace

TakenSlot takeSlot(LockObject *lock, int slotFd, uint64_t pidNamespace) {
    TakenSlot taken;
    if (slotFd < 0) return taken;
    // Starting where the process id points spreads the attachments, so
    // that most take the first slot they try.
    const uint32_t start = static_cast<uint32_t>(getpid()) % kSharerSlots;
    for (uint32_t i = 0; i < kSharerSlots; ++i) {
        const uint32_t slot = (start + i) % kSharerSlots;
        struct flock range = slotRange(slot);
        if (fcntl(slotFd, F_OFD_SETLK, &range) != 0) {
            if (errno == EAGAIN || errno == EACCES) continue;
            return taken;
        }
        SharerSlot &s = lock->slots[slot];
        // No token while the description changes, so that nobody takes the
        // new process for the slot's last attachment.
        s.token.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        s.processId.store(static_cast<int32_t>(getpid()), std::memory_order_relaxed);
        s.pidNamespace.store(pidNamespace, std::memory_order_relaxed);
        taken.slot = static_cast<uint16_t>(slot);
        taken.token = lock->lastToken.fetch_add(1, std::memory_order_relaxed) + 1;
        s.token.store(taken.token, std::memory_order_release);
        return taken;
    }
    return taken;
}

SlotState slotState(const LockObject *lock, int tableFd, uint16_t slot, uint16_t token16) {
    if (slot >= kSharerSlots || tableFd < 0) return SlotState::unknown;
    // The token first: a slot given to another attachment since proves the
    // first one's lock was dropped, whatever holds the slot now.
    if (static_cast<uint16_t>(lock->slots[slot].token.load(std::memory_order_acquire)) != token16)
        return SlotState::gone;
    struct flock range = slotRange(slot);
    if (fcntl(tableFd, F_OFD_GETLK, &range) != 0) return SlotState::unknown;
    return range.l_type == F_UNLCK ? SlotState::gone : SlotState::held;
}

}  // namespace sorvik::platform
