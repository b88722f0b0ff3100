// Reading the configuration file: only a file on disk is read, opened with
// every sharing allowed so that nobody else's access is disturbed.
#include "platform/platform.h"
#include "platform/win32/errno_of.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

namespace sorvik::platform {

ReadResult readFile(const char *path, size_t limit, FileText *text, int *error) {
    *text = FileText{};
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) return ReadResult::absent;
        // A directory cannot be opened this way; say what it is.
        const DWORD attributes = GetFileAttributesA(path);
        *error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR
                                                                                                   : errnoOf(failure);
        return ReadResult::failed;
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
    if (failure == ERROR_SUCCESS) {
        text->data = data;
        text->size = size < limit ? size : limit;
        return ReadResult::read;
    }
    std::free(data);
    *error = errnoOf(failure);
    return ReadResult::failed;
}

}  // namespace sorvik::platform
