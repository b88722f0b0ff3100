// Replacing the configuration file: a new file beside the old one, created
// exclusively, written and flushed, then moved over the old one in one
// rename (MoveFileEx), so a reader sees one file or the other whole. The new
// file takes the directory's inherited security, as the old one did, and
// the old one's hidden, system and archive attributes. A file this process
// may not write is never replaced: the read-only attribute is checked
// (Windows refuses the move over it, but not every implementation of the
// call does), and the old file is opened for writing first, which asks the
// file's own security. Temporaries are named
// ".FILE.sorvik-tmp.PPPPPPPPSSSS", a name nobody gives a file of their own.
// Failures are told as the C runtime's errno values for Windows' numbers.
//
// Another program that holds the old file open for a moment is waited out
// (passing_violation.h): its sharing violation on the open for writing, and
// the move, which Windows refuses (access denied, or a sharing violation)
// while anybody holds the file it would replace, whatever they share. The
// new file stays written and flushed meanwhile; the save turn keeps other
// savers away from it.
#include "platform/platform.h"
#include "platform/win32/errno_of.h"
#include "platform/win32/file_calls.h"
#include "platform/win32/passing_violation.h"

#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sorvik::platform {

namespace {

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr int kNameTries = 100;

bool writeAll(const FileCalls &calls, HANDLE file, const char *data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!calls.writeFile(file, data, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

constexpr char kTemporaryMarker[] = ".sorvik-tmp.";
constexpr size_t kTemporaryTail = 12;  // the process and a serial, in hexadecimal

std::string directoryOf(const std::string &path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string fileOf(const std::string &path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new temporary beside `path` that nobody else had, or
// INVALID_HANDLE_VALUE.
HANDLE createTemporary(const FileCalls &calls, const std::string &path, DWORD attributes, std::string *temporary) {
    static volatile LONG serial = 0;
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        char tail[32];
        std::snprintf(tail, sizeof tail, "%08lx%04lx", static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long>(InterlockedIncrement(&serial) & 0xffff));
        *temporary = directoryOf(path) + "." + fileOf(path) + kTemporaryMarker + tail;
        HANDLE file =
            calls.createTemporary(temporary->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
    }
    return INVALID_HANDLE_VALUE;
}

bool isTemporaryOf(const std::string &file, const char *entry) {
    const std::string prefix = "." + file + kTemporaryMarker;
    const size_t length = std::strlen(entry);
    if (length != prefix.size() + kTemporaryTail || _strnicmp(entry, prefix.c_str(), prefix.size()) != 0) return false;
    for (size_t i = prefix.size(); i < length; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(entry[i]))) return false;
    return true;
}

// Removes the temporaries that savers killed halfway left beside the file,
// and nothing else. A live saver holds its temporary open without delete
// sharing until it is written, so deleting it fails; the moment between its
// close and its move is covered by the table lock, under which every save
// runs. Another user's temporary is protected by its own security.
void removeAbandonedTemporaries(const FileCalls &calls, const std::string &path) {
    WIN32_FIND_DATAA found;
    const std::string file = fileOf(path);
    const std::string pattern = directoryOf(path) + "." + file + kTemporaryMarker + "*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            isTemporaryOf(file, found.cFileName))
            calls.deleteFile((directoryOf(path) + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// Whether this process may write the file at `path`, asked of the file's
// own security by opening it for writing without changing it. True when
// there is no file yet.
bool mayWrite(const char *path, DWORD *failure) {
    HANDLE file;
    for (int tried = 1;; ++tried) {
        file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        *failure = GetLastError();
        if (!waitOutViolation(*failure, tried)) return *failure == ERROR_FILE_NOT_FOUND;
    }
    const bool disk = GetFileType(file) == FILE_TYPE_DISK;
    CloseHandle(file);
    *failure = disk ? ERROR_SUCCESS : ERROR_BAD_FILE_TYPE;
    return disk;
}

}  // namespace

bool replaceFileWith(const FileCalls &calls, const char *path, const char *data, size_t size, int *error) {
    const std::string target(path);
    const DWORD old = GetFileAttributesA(path);
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY)) {
        if (error) *error = EACCES;
        return false;
    }
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY)) {
        if (error) *error = EISDIR;
        return false;
    }
    DWORD denied = ERROR_SUCCESS;
    if (!mayWrite(path, &denied)) {
        if (error) *error = errnoOf(denied);
        return false;
    }
    const DWORD attributes =
        old == INVALID_FILE_ATTRIBUTES || (old & kKeptAttributes) == 0 ? FILE_ATTRIBUTE_NORMAL : old & kKeptAttributes;

    removeAbandonedTemporaries(calls, target);
    std::string temporary;
    HANDLE file = createTemporary(calls, target, attributes, &temporary);
    if (file == INVALID_HANDLE_VALUE) {
        if (error) *error = errnoOf(GetLastError());
        return false;
    }
    bool ok = writeAll(calls, file, data, size) && calls.flushFileBuffers(file);
    DWORD failure = ok ? ERROR_SUCCESS : GetLastError();
    if (!calls.closeHandle(file) && ok) {
        ok = false;
        failure = GetLastError();
    }
    for (int tried = 1; ok; ++tried) {
        if (calls.moveFileEx(temporary.c_str(), path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
        failure = GetLastError();
        // The file was found writable above, so a refusal now is somebody's hold.
        const DWORD seen = failure == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : failure;
        if (!waitOutViolation(seen, tried)) ok = false;
    }
    if (!ok) {
        calls.deleteFile(temporary.c_str());
        if (error) *error = errnoOf(failure);
        return false;
    }
    return true;
}

bool replaceFile(const char *path, const char *data, size_t size, int *error) {
    return replaceFileWith(kSystemFileCalls, path, data, size, error);
}

}  // namespace sorvik::platform
