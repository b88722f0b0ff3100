/*
 * The real table: each entry is the Windows call itself, in its ANSI form taking char paths.
 */
#include "platform/win32/file_calls.h"

namespace sorvik::platform {

constinit const FileCalls kSystemFileCalls = {
    .createTemporary = CreateFileA,
    .writeFile = WriteFile,
    .flushFileBuffers = FlushFileBuffers,
    .closeHandle = CloseHandle,
    .moveFileEx = MoveFileExA,
    .deleteFile = DeleteFileA,
};

}  // namespace sorvik::platform
