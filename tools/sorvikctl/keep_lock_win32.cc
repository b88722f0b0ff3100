// The keep lock on Windows: a named mutex of the session, held by the keep
// for its whole life. Windows abandons a mutex whose holder ends however it
// ends, and the next keep takes it over, so a keep killed outright never
// leaves the name locked.
#include "keep_lock.h"

#include <windows.h>

#include <cerrno>

#include "site.h"

namespace sorvikctl {

KeepLock takeKeepLock(std::string_view name) {
    KeepLock lock;
    lock.path = std::string(kRegionName) + "." + keepLockName(name);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, lock.path.c_str());
    if (!mutex) {
        lock.error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return lock;
    }
    const DWORD result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        lock.taken = true;  // the handle stays open, and the mutex held, until the process ends
        return lock;
    }
    CloseHandle(mutex);
    if (result == WAIT_FAILED) lock.error = EIO;
    return lock;
}

}  // namespace sorvikctl
