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

namespace sorvik::platform {

bool sharerHolder(const LockView &, uint32_t, LockHolder *) { return false; }

TurnHolder saveTurnHolder(const char *, const char *) { return TurnHolder{}; }

uint32_t attachLockHolder(const char *, const char *) { return 0; }

AttachRefusal attachRefusal(const char *, const char *) { return {"", {}, 0, false}; }

}  // namespace sorvik::platform
