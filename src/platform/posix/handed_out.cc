// Notes of records handed out: a shared open-file-description lock on the
// record's byte of the table object (lock_object.h), taken through a
// description that the attachment opens for its notes alone. Such a lock
// belongs to the description, and the kernel drops it when the last
// descriptor of the description is closed: by closeRegion, by an exec (the
// descriptor is close-on-exec), or by the death of the last process holding
// it, a forked child included, which holds the pointers as it holds the
// descriptor. Nothing ever takes these bytes for writing, so a note never
// waits; a test for a write lock finds whether any note still stands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/lock_object.h"
#include "platform/posix/region_state.h"

namespace sorvik::platform {
namespace {

struct flock recordRange(short type, int32_t first, int32_t count) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = handedOutLockOffset(first);
    range.l_len = count;
    return range;
}

// Sets in `held` the records of [first, end) that a note covers, asking the
// kernel for one conflicting lock at a time: each answer covers a run of
// records, and the kernel may answer with any run, so both sides of it are
// asked again. One question for a range that no note covers.
bool findHeld(int fd, int32_t first, int32_t end, uint32_t *held) {
    while (first < end) {
        struct flock range = recordRange(F_WRLCK, first, end - first);
        if (fcntl(fd, F_OFD_GETLK, &range) != 0) return false;
        if (range.l_type == F_UNLCK) return true;
        const long runStart = range.l_start - handedOutLockOffset(0);
        const long runEnd = range.l_len == 0 ? end : runStart + range.l_len;
        const int32_t from = runStart > first ? static_cast<int32_t>(runStart) : first;
        const int32_t to = runEnd < end ? static_cast<int32_t>(runEnd) : end;
        if (from >= to) return false;  // an answer outside the question: take nothing as free
        for (int32_t record = from; record < to; ++record) held[record / 32] |= 1u << (record % 32);
        if (!findHeld(fd, first, from, held)) return false;
        first = to;
    }
    return true;
}

}  // namespace

bool noteHandedOut(SharedRegion *region, int32_t record) {
    RegionState *state = region->state;
    if (!state || record < 0 || record >= kMaxHandedOut) return false;
    if (state->handOutFd < 0) {
        int error = 0;
        state->handOutFd = openTableDescription(region, &error);
        if (state->handOutFd < 0) return false;
    }
    const uint32_t bit = 1u << (record % 32);
    if (state->noted[record / 32] & bit) return true;
    struct flock range = recordRange(F_RDLCK, record, 1);
    if (fcntl(state->handOutFd, F_OFD_SETLK, &range) != 0) return false;
    state->noted[record / 32] |= bit;
    return true;
}

bool handedOutRecords(SharedRegion *region, uint32_t held[kMaxHandedOut / 32]) {
    for (int32_t word = 0; word < kMaxHandedOut / 32; ++word) held[word] = 0;
    const RegionState *state = region->state;
    // Asked through the attachment's own table descriptor, a description
    // other than the notes', so that this process's notes count as well.
    return state && findHeld(state->tableFd, 0, kMaxHandedOut, held);
}

}  // namespace sorvik::platform
