// The platform's part of a forked child. A fork copies only the thread that
// called it, and the child shares its parent's open file descriptions, so
// what the platform keeps per process or per thread is set right in the
// child before anything else runs there.
#ifndef SORVIK_PLATFORM_POSIX_FORKED_CHILD_H
#define SORVIK_PLATFORM_POSIX_FORKED_CHILD_H

#include <cstdint>

namespace sorvik::platform {

// Runs every piece below, in the order that each one's comment in
// forked_child.cc gives. Called in the child of a fork before fork returns
// there, once, by whatever registered it with pthread_atfork: the loader
// entry, or a program that links the library's sources directly and so has
// no loader entry. Async-signal-safe, as a fork handler must be.
void platformForkedChild();
// The prepare and parent handlers that go with it, registered beside it:
// a fork waits while a thread opens or closes a descriptor that no child
// may keep, so that the child finds every such descriptor noted.
void platformBeforeFork();
void platformAfterForkInParent();

// The pieces, each beside the state it sets right.

// The calling thread's id, as the lock learns it once per thread, is
// learnt afresh: the child's one thread has an id of its own (shared_region.cc).
void forgetThreadIdentity();
// How many forks have led to this process, as its fork handlers count them:
// a value other than one read earlier in the same call tells a forked child
// that returned into a call its parent was making (shared_region.cc).
uint32_t forksSoFar();
// Every attachment the child shares with its parent gets a sharer slot of its
// own, so that a lock the child takes is never vouched for by the parent's
// slot (shared_region.cc).
void giveInheritedAttachmentsSlots();
// The descriptors of the save turns that the parent's threads hold or wait
// for are closed, so that the child keeps none of their locks; the list of
// them starts empty (save_turn.cc).
void closeInheritedSaveTurns();
// Its prepare and parent parts: the list is held still across the fork.
void holdSaveTurnsForFork();
void releaseSaveTurnsInParent();
// A connection attempt left running by the parent has no thread in the
// child; the child does not wait for it (x_connection.cc).
void forgetConnectionAttempt();

}  // namespace sorvik::platform

#endif
