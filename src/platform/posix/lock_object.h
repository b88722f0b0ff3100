// The table lock's shared object on POSIX: a robust process-shared mutex,
// the word that names its holder, and the register of the attachments that
// share the region. The journal follows at kLockHeader.
//
// Each attachment holds a slot of the register for as long as it lasts,
// proven by an open-file-description lock on the slot's byte of the table
// object, which the kernel drops when the attachment's descriptor is closed,
// also when its process dies however it dies. So whether a holder is gone
// is asked of the kernel, never of /proc, which may hide processes (hidepid)
// or show other ones under the same numbers (another PID namespace).
#ifndef SORVIK_PLATFORM_POSIX_LOCK_OBJECT_H
#define SORVIK_PLATFORM_POSIX_LOCK_OBJECT_H

#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace sorvik::platform {

constexpr uint32_t kLockMagic = 0x536f724cu;  // "SorL"

// Enough for every process a site runs at once; an attachment that finds
// none free works all the same, but a lock it holds is never found gone.
constexpr uint32_t kSharerSlots = kMaxSharers;
constexpr uint16_t kNoSlot = kNoSharer;

// One attachment's slot. `token` is 0 while the slot has never been used and
// changes each time another attachment takes it; the other fields describe
// the attachment that set the token, and are written before it.
struct SharerSlot {
    std::atomic<uint64_t> token;
    std::atomic<int32_t> processId;      // in the attachment's own PID namespace
    std::atomic<uint32_t> unused;
    std::atomic<uint64_t> pidNamespace;  // its inode number; 0 when unknown
};

// The holder word names the thread that holds the mutex and the slot of its
// attachment, as (thread id << 32) | (slot << 16) | (the slot's token mod
// 2^16). The holder writes it just after it takes the mutex and clears it
// just before it lets go, so a word that names the mutex's owning thread
// always belongs to the current holder, never to an earlier one that
// happened to have the same thread id in another PID namespace.
inline uint64_t holderWord(int32_t threadId, uint16_t slot, uint64_t token) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(threadId)) << 32) | (static_cast<uint64_t>(slot) << 16) |
           (token & 0xffffu);
}
// A process as its own PID namespace numbers it, with the low half of that
// namespace's inode number: (process id << 32) | (namespace mod 2^32).
inline uint64_t processWord(int32_t processId, uint64_t pidNamespace) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(processId)) << 32) | (pidNamespace & 0xffffffffu);
}
inline int32_t holderThread(uint64_t word) { return static_cast<int32_t>(word >> 32); }
inline uint16_t holderSlot(uint64_t word) { return static_cast<uint16_t>(word >> 16); }
inline uint16_t holderToken(uint64_t word) { return static_cast<uint16_t>(word); }

// The first fields are in the same place for every build, so that an attach
// can tell whether another build (another layout, other sizes, a 32-bit
// library beside a 64-bit one) wrote what it finds.
struct LockObject {
    std::atomic<uint32_t> magic;  // written last, once the rest holds
    uint32_t layout;
    uint64_t tableBytes;
    uint64_t journalBytes;
    pthread_mutex_t mutex;
    // Whether the mutex's futex word was found where ownerWordOf looks, with
    // the owner's thread id in it, when the object was built: only then may
    // a waiter mark a vanished holder's mutex itself.
    uint32_t futexWordChecked;
    uint32_t reserved;
    std::atomic<uint64_t> holder;        // holderWord of the holder, 0 while none has written it
    // The holder's process as processWord gives it, written before the
    // holder word and cleared after it, so that a waiter that finds the
    // holder word reads the same holder's process here.
    std::atomic<uint64_t> holderProcess;
    std::atomic<uint64_t> acquisitions;  // every holder adds one
    std::atomic<uint64_t> lastToken;     // the last slot token given out
    SharerSlot slots[kSharerSlots];
};
// The header, then the journal from here on.
constexpr size_t kLockHeader = (sizeof(LockObject) + 4095) / 4096 * 4096;
// Changes whenever the header's layout or the mutex's size changes.
constexpr uint32_t kLockLayout = (3u << 24) | static_cast<uint32_t>(sizeof(LockObject));
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the record works across processes");

// The bytes of the table object that open-file-description locks take,
// each for one purpose; the locks are advisory, so their place among the
// table's bytes means nothing.
// The byte whose lock proves that sharer slot `slot` is held.
inline long slotLockOffset(uint32_t slot) { return static_cast<long>(slot); }
// The byte whose lock is the save turn (save_turn.cc).
constexpr long kSaveTurnByte = 1L << 30;
// The byte whose shared locks note that record slot `record` was handed out
// (handed_out.cc).
inline long handedOutLockOffset(int32_t record) { return kSaveTurnByte + 4096 + record; }

// The futex word inside the mutex. Where glibc keeps it is its own affair;
// a robust mutex's word holds the owning thread's id in its low bits, as the
// kernel's robust-list handling requires. The build checks the field's
// place for the glibc it compiles against, and the object's builder checks
// at run time that a locked mutex shows its owner there (futexWordChecked).
static_assert(offsetof(pthread_mutex_t, __data.__lock) == 0, "the futex word opens a glibc mutex");
inline std::atomic_ref<int> futexWord(LockObject *lock) {
    return std::atomic_ref<int>(lock->mutex.__data.__lock);
}

// The thread that holds the mutex now, as its own PID namespace numbers it;
// 0 when none, or when the word's place is not known.
inline int32_t owningThread(const LockObject *lock) {
    if (!lock->futexWordChecked) return 0;
    return futexWord(const_cast<LockObject *>(lock)).load() & FUTEX_TID_MASK;
}

}  // namespace sorvik::platform

#endif
