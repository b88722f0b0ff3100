// Liveness reports and messages. Each acts on every record whose baseName
// is `name` and expects the table lock held; a null name or text changes
// nothing.
#ifndef SORVIK_CONTROL_LIVENESS_H
#define SORVIK_CONTROL_LIVENESS_H

#include "platform/platform.h"
#include "table/attachment.h"
#include "table/lock_annotations.h"

namespace sorvik {

// Stamps activeTime with the client's platform clock, read anew for each
// record, and notes beside each stamp the moment on the steady clock
// (Journal::stamps).
void stampActive(Client *client, ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock);

// Leaves `text` as the message, cut to the field's 19 characters.
void leaveMessage(Client *client, ProTable *table, const char *name, const char *text) SORVIK_REQUIRES(kTableLock);

// Clears the run-time state: activeTime -1, message empty, and every slot
// given back, the count 0 until the next recount.
void resetRunState(Client *client, ProTable *table, const char *name) SORVIK_REQUIRES(kTableLock);

}  // namespace sorvik

#endif
