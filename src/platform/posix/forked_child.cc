#include "platform/posix/forked_child.h"

namespace sorvik::platform {

void platformForkedChild() {
    // The thread's identity first: the steps after it, and the library above
    // after them, may take or name the lock, which must then name the
    // child's thread, never the parent's.
    forgetThreadIdentity();
    // Then the child's own sharer slots, before anything can take the lock
    // through an inherited attachment: a holder is found gone by its slot,
    // and the parent's slot lasts as long as the parent does.
    giveInheritedAttachmentsSlots();
    // Before the library above can save: a turn the child kept would stop
    // every saver while the child lives.
    closeInheritedSaveTurns();
    // Independent of the lock; last, as the least urgent.
    forgetConnectionAttempt();
}

void platformBeforeFork() { holdSaveTurnsForFork(); }

void platformAfterForkInParent() { releaseSaveTurnsInParent(); }

}  // namespace sorvik::platform
