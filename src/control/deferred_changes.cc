/*
 * Replays a change a signal handler left behind through the locked call of its kind. The change's
 * stored name, and for messages its text, are passed on.
 */
#include "control/deferred_changes.h"

#include "control/admission.h"
#include "control/liveness.h"

namespace sorvik {

void carryOutChange(Client *client, ProTable *table, const DeferredChange &change) {
    // A kind not listed in the switch does nothing.
    switch (change.kind) {
        case DeferredChange::logOut:
            logOutLocked(client, table, change.name);
            break;
        case DeferredChange::stampActive:
            stampActive(client, table, change.name);
            break;
        case DeferredChange::leaveMessage:
            leaveMessage(client, table, change.name, change.text);
            break;
        case DeferredChange::resetRunState:
            resetRunState(client, table, change.name);
            break;
    }
}

}  // namespace sorvik
