// The changes that calls from signal handlers leave for the call their
// thread was inside (table/thread_call.h), carried out as the calls
// themselves make them.
#ifndef SORVIK_CONTROL_DEFERRED_CHANGES_H
#define SORVIK_CONTROL_DEFERRED_CHANGES_H

#include "table/thread_call.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Under the table lock: the logout, liveness stamp, message or reset that
// `change` asks for, with the effect the call has when made directly.
void carryOutChange(Client *client, ProTable *table, const DeferredChange &change) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
