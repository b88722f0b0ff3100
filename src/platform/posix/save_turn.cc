// The save turn: an open-file-description lock on one byte of the table
// object, far beyond the sharers' slots, through a description opened for
// the turn alone. Such a lock belongs to the description, so threads of one
// process exclude each other as processes do, and the kernel drops it when
// the last descriptor of the description goes, as it does at its holder's
// death.
//
// A fork copies every descriptor, and a child's copy would keep the lock of
// a turn its parent's thread holds, or takes later through the shared
// description, for as long as the child lives. So every turn's descriptor is
// noted, from just before the description exists until just after it is
// closed, in a fixed process-wide list that the child's fork handler closes
// whole. Opening with its noting, and closing with its forgetting, happen
// under a mutex that a fork waits for in its prepare handler, and with
// signals held back, so that no fork from a handler on the same thread can
// come between them.
#include "platform/posix/region_state.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/posix/forked_child.h"
#include "platform/posix/lock_object.h"
#include "platform/posix/monotonic_clock.h"

namespace sorvik::platform {
namespace {

// Descriptors of the turns that threads of this process hold or wait for,
// each stored as descriptor + 1, so that 0 marks a free place. A thread
// takes at most one turn at a time; when every place is taken, a taker
// waits for one to come free.
constexpr int kTurnPlaces = 64;
std::atomic<int> gTurnPlaces[kTurnPlaces] = {};
pthread_mutex_t gTurnPlacesMutex = PTHREAD_MUTEX_INITIALIZER;

// Holds every signal back and the mutex, for a few system calls.
class PlacesHeld {
  public:
    PlacesHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
        pthread_mutex_lock(&gTurnPlacesMutex);
    }
    ~PlacesHeld() {
        pthread_mutex_unlock(&gTurnPlacesMutex);
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PlacesHeld(const PlacesHeld &) = delete;
    PlacesHeld &operator=(const PlacesHeld &) = delete;

  private:
    sigset_t old_;
};

enum class Opened { turn, noPlace, failed };

// Opens the turn's description into a free place; `place` gets its index.
Opened openNoted(const SharedRegion *region, int *place, int *error) {
    PlacesHeld held;
    for (int i = 0; i < kTurnPlaces; ++i) {
        if (gTurnPlaces[i].load() != 0) continue;
        const int fd = openTableDescription(region, error);
        if (fd < 0) return Opened::failed;
        gTurnPlaces[i].store(fd + 1);
        *place = i;
        return Opened::turn;
    }
    return Opened::noPlace;
}

void closeNoted(int place) {
    PlacesHeld held;
    const int noted = gTurnPlaces[place].load();
    if (noted == 0) return;  // a forked child whose handler closed it
    close(noted - 1);
    gTurnPlaces[place].store(0);
}

}  // namespace

bool takeSaveTurn(SharedRegion *region, SaveTurn *turn, bool wait, StillWanted stillWanted, void *context,
                  int *error) {
    const uint64_t giveUp = nowMilliseconds() + (wait ? region->waitMilliseconds : 0);
    // Tried again after a pause that grows from a millisecond to fifty: a
    // save takes a write and a sync, and the wait has a bound.
    long pause = 1000000;
    auto pauseOrGiveUp = [&](int why) {
        if (nowMilliseconds() >= giveUp) {
            *error = why;
            return false;
        }
        if (stillWanted && !stillWanted(context)) {
            *error = 0;
            return false;
        }
        const timespec wait = {0, pause};
        nanosleep(&wait, nullptr);
        pause = pause * 2 > 50000000 ? 50000000 : pause * 2;
        return true;
    };
    int place = -1;
    for (;;) {
        const Opened opened = openNoted(region, &place, error);
        if (opened == Opened::turn) break;
        if (opened == Opened::failed) return false;
        // Every place is a turn held or waited for: one comes free when
        // its save ends.
        if (!pauseOrGiveUp(wait ? ETIMEDOUT : EWOULDBLOCK)) return false;
    }
    struct flock turnLock = {};
    turnLock.l_type = F_WRLCK;
    turnLock.l_whence = SEEK_SET;
    turnLock.l_start = kSaveTurnByte;
    turnLock.l_len = 1;
    for (;;) {
        if (fcntl(gTurnPlaces[place].load() - 1, F_OFD_SETLK, &turnLock) == 0) break;
        const int why = errno;
        if ((why != EAGAIN && why != EACCES && why != EINTR) || !pauseOrGiveUp(wait ? ETIMEDOUT : EWOULDBLOCK)) {
            if (why != EAGAIN && why != EACCES && why != EINTR) *error = why;
            closeNoted(place);
            return false;
        }
    }
    turn->handle = place;
    return true;
}

void endSaveTurn(SaveTurn *turn) {
    // The lock goes with the description's last descriptor.
    if (turn->handle >= 0) closeNoted(static_cast<int>(turn->handle));
    turn->handle = -1;
}

void holdSaveTurnsForFork() { pthread_mutex_lock(&gTurnPlacesMutex); }

void releaseSaveTurnsInParent() { pthread_mutex_unlock(&gTurnPlacesMutex); }

void closeInheritedSaveTurns() {
    for (std::atomic<int> &place : gTurnPlaces) {
        const int noted = place.load();
        if (noted == 0) continue;
        close(noted - 1);
        place.store(0);
    }
    // The child's one thread is the one that locked the mutex in the fork's
    // prepare handler.
    pthread_mutex_unlock(&gTurnPlacesMutex);
}

}  // namespace sorvik::platform
