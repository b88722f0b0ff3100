// A connection to the X server, made without waiting for ever.
//
// The X server is another program, and may accept a connection and then
// never answer. libxcb waits for an answer without limit, so a call that
// talks to the server works to one deadline for the whole call, after which
// it gives up.
#ifndef SORVIK_PLATFORM_POSIX_X_CONNECTION_H
#define SORVIK_PLATFORM_POSIX_X_CONNECTION_H

#include <time.h>

#include "platform/posix/xcb_binding.h"

namespace sorvik::platform {

// The deadline of a call that starts now, on the monotonic clock.
timespec displayDeadlineFromNow();

// Milliseconds left until `deadline`, 0 once it has passed.
int millisecondsLeft(const timespec &deadline);

// A connection to the display DISPLAY names, as every X client finds it;
// null when there is none, or none before `deadline`. The handshake runs on
// a thread of its own, which a caller that stops waiting leaves behind to end
// when the server answers or goes; until it ends every later call answers
// null at once, so a server that never answers costs one thread. The caller
// disconnects what it gets.
xcb_connection_t *connectBy(const Xcb &x, const timespec &deadline);

}  // namespace sorvik::platform

#endif
