// Reading the configuration file: only a file on disk is read, opened with
// every sharing allowed so that nobody else's access is disturbed. Another
// program's passing hold on it is waited out (passing_violation.h); one
// that outlasts the tries is told apart from every other failure.
#include "platform/platform.h"
#include "platform/win32/errno_of.h"
#include "platform/win32/passing_violation.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

namespace sorvik::platform {
namespace {

// One try: the file's bytes into `text`, or why not (ERROR_FILE_NOT_FOUND
// and ERROR_PATH_NOT_FOUND when nothing is there, ERROR_DIRECTORY for a
// directory).
DWORD readOnce(const char *path, size_t limit, FileText *text) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) return failure;
        // A directory cannot be opened this way; say what it is.
        const DWORD attributes = GetFileAttributesA(path);
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_DIRECTORY
                                                                                                 : failure;
    }
    DWORD failure = GetFileType(file) == FILE_TYPE_DISK ? ERROR_SUCCESS : ERROR_BAD_FILE_TYPE;
    char *data = nullptr;
    size_t size = 0, room = 0;
    while (failure == ERROR_SUCCESS && size < limit) {
        if (room - size < 8192) {
            const size_t grown = room == 0 ? 16384 : room * 2;
            char *larger = static_cast<char *>(std::realloc(data, grown));
            if (!larger) {
                failure = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            data = larger;
            room = grown;
        }
        DWORD got = 0;
        if (!ReadFile(file, data + size, static_cast<DWORD>(room - size), &got, nullptr)) {
            failure = GetLastError();
            break;
        }
        if (got == 0) break;
        size += got;
    }
    CloseHandle(file);
    if (failure != ERROR_SUCCESS) {
        std::free(data);
        return failure;
    }
    text->data = data;
    text->size = size < limit ? size : limit;
    return ERROR_SUCCESS;
}

}  // namespace

ReadResult readFile(const char *path, size_t limit, FileText *text, int *error) {
    *text = FileText{};
    DWORD failure;
    for (int tried = 1;; ++tried) {
        failure = readOnce(path, limit, text);
        if (!waitOutViolation(failure, tried)) break;
    }
    switch (failure) {
        case ERROR_SUCCESS:
            return ReadResult::read;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ReadResult::absent;
        case ERROR_DIRECTORY:
            *error = EISDIR;
            return ReadResult::failed;
        default:
            *error = errnoOf(failure);
            return passingViolation(failure) ? ReadResult::held : ReadResult::failed;
    }
}

}  // namespace sorvik::platform
