/*
 * Gives whole seconds of wall-clock time and of time since boot, which keeps counting through
 * suspend.
 */
#include "platform/platform.h"

#include <time.h>

namespace sorvik::platform {

int64_t currentTime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

int64_t steadyTime() {
    timespec now;
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<int64_t>(now.tv_sec);
}

}  // namespace sorvik::platform
