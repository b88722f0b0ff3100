// What the save turn (save_turn.cc) needs of an attachment, kept in
// shared_region.cc beside the rest of it.
#ifndef SORVIK_PLATFORM_POSIX_SAVE_TURN_H
#define SORVIK_PLATFORM_POSIX_SAVE_TURN_H

#include "platform/platform.h"

namespace sorvik::platform {

// A new open file description of the region's table object, read-write and
// close-on-exec, opened as the attach opened it (through the run directory,
// never through a link). -1, with `error` saying why, when none can be had;
// EBADF for a region not attached.
int openTableDescription(const SharedRegion *region, int *error);

}  // namespace sorvik::platform

#endif
