// Windows keeps no record of a mutex's owner that another process can
// read, and the library keeps none either: the holder cannot be named.
#include "platform/platform.h"

namespace sorvik::platform {

bool openLockView(const char *, const char *, LockView *view) {
    *view = LockView{};
    return false;
}

void closeLockView(LockView *view) { *view = LockView{}; }

bool lockHolder(const LockView &, LockHolder *) { return false; }

}  // namespace sorvik::platform
