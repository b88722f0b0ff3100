// The system calls by which a save replaces a file, each reached through
// one table so that any one of them can be made to fail. kSystemFileCalls
// holds the calls themselves; replaceFileWith does what replaceFile does
// (platform.h) through the calls it is given, and a test reaches it by an
// entry of its own platform table.
#ifndef SORVIK_PLATFORM_WIN32_FILE_CALLS_H
#define SORVIK_PLATFORM_WIN32_FILE_CALLS_H

#include <windows.h>

#include "platform/platform.h"

namespace sorvik::platform {

struct FileCalls {
    // CreateFileA, for the new file only.
    HANDLE(WINAPI *createTemporary)(LPCSTR path, DWORD access, DWORD sharing, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD attributes, HANDLE model);
    BOOL(WINAPI *writeFile)(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
    BOOL(WINAPI *flushFileBuffers)(HANDLE file);
    BOOL(WINAPI *closeHandle)(HANDLE file);  // the new file's
    BOOL(WINAPI *moveFileEx)(LPCSTR from, LPCSTR to, DWORD flags);
    BOOL(WINAPI *deleteFile)(LPCSTR path);
};

extern const FileCalls kSystemFileCalls;

bool replaceFileWith(const FileCalls &calls, const char *path, const char *data, size_t size, int *error);

}  // namespace sorvik::platform

#endif
