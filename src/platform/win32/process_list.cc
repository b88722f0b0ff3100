// The running processes, from a Toolhelp snapshot, through its wide
// interface: a name is handed on in UTF-8 (utf8_text.h), and, where it
// differs and the ANSI code page holds every one of its characters, in that
// code page too, since a configuration file may hold it either way.
#include "platform/platform.h"
#include "platform/win32/utf8_text.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <cwchar>

namespace sorvik::platform {

// Toolhelp shows every process of the machine to every caller.
WalkCoverage listProcesses(ProcessVisitor visit, void *context, CutNameFilter) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return WalkCoverage::failed;
    PROCESSENTRY32W entry;
    std::memset(&entry, 0, sizeof entry);
    entry.dwSize = sizeof entry;
    if (!Process32FirstW(snapshot, &entry)) {
        CloseHandle(snapshot);
        return WalkCoverage::failed;
    }
    do {
        // Process 0 is the idle pseudo-process, which has no executable.
        if (entry.th32ProcessID == 0) continue;
        entry.szExeFile[sizeof entry.szExeFile / sizeof entry.szExeFile[0] - 1] = L'\0';
        // Toolhelp gives the file name, but a path would still end in it.
        const wchar_t *slash = std::wcsrchr(entry.szExeFile, L'\\');
        const wchar_t *wide = slash ? slash + 1 : entry.szExeFile;
        const size_t units = std::wcslen(wide);
        char name[4 * MAX_PATH];
        const size_t length = utf8Of(wide, units, name, sizeof name);
        ProcessEntry process{entry.th32ProcessID, entry.th32ParentProcessID, name, length};
        char ansi[2 * MAX_PATH];
        BOOL lost = FALSE;
        const int ansiLength = units == 0 ? 0
                                          : WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide,
                                                                static_cast<int>(units), ansi, sizeof ansi, nullptr,
                                                                &lost);
        if (ansiLength > 0 && !lost &&
            (static_cast<size_t>(ansiLength) != length || std::memcmp(ansi, name, length) != 0)) {
            process.otherName = ansi;
            process.otherLength = static_cast<size_t>(ansiLength);
        }
        if (!visit(context, process)) break;
    } while (Process32NextW(snapshot, &entry));
    CloseHandle(snapshot);
    return WalkCoverage::whole;
}

// Windows keeps no task iterator: Toolhelp already lists the processes in one call.
void useTaskIterator(const char *) {}

}  // namespace sorvik::platform
