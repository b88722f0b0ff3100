// The running processes, from a Toolhelp snapshot.
#include "platform/platform.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

namespace sorvik::platform {

bool listProcesses(ProcessVisitor visit, void *context, CutNameFilter) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    PROCESSENTRY32 entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    if (!Process32First(snapshot, &entry)) {
        CloseHandle(snapshot);
        return false;
    }
    do {
        // Process 0 is the idle pseudo-process, which has no executable.
        if (entry.th32ProcessID == 0) continue;
        entry.szExeFile[sizeof entry.szExeFile - 1] = '\0';
        // Toolhelp gives the file name, but a path would still end in it.
        const char *slash = std::strrchr(entry.szExeFile, '\\');
        const char *fileName = slash ? slash + 1 : entry.szExeFile;
        const ProcessEntry process{entry.th32ProcessID, entry.th32ParentProcessID, fileName, std::strlen(fileName)};
        if (!visit(context, process)) break;
    } while (Process32Next(snapshot, &entry));
    CloseHandle(snapshot);
    return true;
}

// Windows keeps no task iterator: Toolhelp already lists the processes in one call.
void useTaskIterator(const char *) {}

}  // namespace sorvik::platform
