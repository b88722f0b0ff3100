/*
 * Turns a Windows error number into an errno value by a linear search of a fixed table. Several
 * system numbers share one errno, so the errno alone cannot tell them apart.
 */
#include "platform/win32/errno_of.h"

#include <cerrno>

namespace sorvik::platform {

int errnoOf(DWORD error) {
    struct Mapping {
        DWORD system;
        int c;
    };
    // For example, ERROR_SHARING_VIOLATION and ERROR_ACCESS_DENIED both give EACCES, which is why
    // callers that must tell them apart test the DWORD itself.
    static const Mapping kMappings[] = {
        {ERROR_FILE_NOT_FOUND, ENOENT},      {ERROR_PATH_NOT_FOUND, ENOENT},       {ERROR_INVALID_DRIVE, ENOENT},
        {ERROR_BAD_NETPATH, ENOENT},         {ERROR_BAD_NET_NAME, ENOENT},         {ERROR_BAD_PATHNAME, ENOENT},
        {ERROR_FILENAME_EXCED_RANGE, ENOENT}, {ERROR_ACCESS_DENIED, EACCES},       {ERROR_SHARING_VIOLATION, EACCES},
        {ERROR_LOCK_VIOLATION, EACCES},      {ERROR_WRITE_PROTECT, EACCES},        {ERROR_NETWORK_ACCESS_DENIED, EACCES},
        {ERROR_CANNOT_MAKE, EACCES},         {ERROR_DRIVE_LOCKED, EACCES},         {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_ALREADY_EXISTS, EEXIST},      {ERROR_DISK_FULL, ENOSPC},            {ERROR_HANDLE_DISK_FULL, ENOSPC},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},   {ERROR_OUTOFMEMORY, ENOMEM},          {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
        {ERROR_INVALID_HANDLE, EBADF},       {ERROR_WRITE_FAULT, EIO},             {ERROR_READ_FAULT, EIO},
        {ERROR_GEN_FAILURE, EIO},            {ERROR_DIRECTORY, EISDIR},            {ERROR_BAD_FILE_TYPE, ENODEV},
    };
    for (const Mapping &mapping : kMappings)
        if (mapping.system == error) return mapping.c;
    // Every number not listed, ERROR_SUCCESS among them, falls through to EINVAL.
    return EINVAL;
}

}  // namespace sorvik::platform
