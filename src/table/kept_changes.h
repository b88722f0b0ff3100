// Changes a call was asked for and could not make at once, kept to be made
// later under the table lock: a logout, liveness stamp, message or reset
// asked for from a signal handler inside another call of its thread
// (table/thread_call.h), or asked for while another process kept the lock
// past the site's bound. A slot is never lost so: the process gives it back
// the next time it holds the lock, or, should it end first, its end gives
// the slot back at the next recount.
#ifndef SORVIK_TABLE_KEPT_CHANGES_H
#define SORVIK_TABLE_KEPT_CHANGES_H

#include <cstdint>

#include "sorvik.h"

namespace sorvik {

struct Client;
struct ProTable;

// A change kept for later.
struct DeferredChange {
    enum Kind : int32_t { logOut, stampActive, leaveMessage, resetRunState };
    Kind kind;
    char name[sizeof(ProStru::proName)];
    char text[sizeof(ProStru::message)];  // leaveMessage's text, cut as the field cuts it
};

// Carries out one kept change on `client`'s `table`, whose lock is held.
using CarryOut = void (*)(Client *client, ProTable *table, const DeferredChange &change);

// The changes one process keeps because the lock could not be had in time,
// made by whichever of its threads next holds the lock, oldest first. Fixed
// room, filled and emptied with atomics alone, so that any thread, signal
// handlers included, may keep one.
struct KeptChanges {
    static constexpr uint32_t kRoom = 16;
    struct Entry {
        uint32_t state;   // free, being written, ready, being carried out
        uint32_t ticket;  // the order in which it was kept
        DeferredChange change;
    };
    Entry entries[kRoom] = {};
    uint32_t nextTicket = 0;
    CarryOut carryOut = nullptr;  // set by the first keeper; the same for every change
};

}  // namespace sorvik

#endif
