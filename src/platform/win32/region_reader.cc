// What tools read of a region from outside, without attaching: the journal,
// and whether anybody holds the region's objects. Windows keeps a named
// object exactly as long as some process has a handle to it, so whether a
// name opens at all is the system's own word on whether anybody holds it.
// Objects are opened read-only and never created.
#include "platform/platform.h"
#include "platform/win32/journal_header.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>
#include <string>

namespace sorvik::platform {

bool readJournal(const char *, const char *name, void *out, size_t bytes, size_t offset) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, (std::string(name) + ".journal").c_str());
    if (!mapping) return false;
    const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    if (!view) return false;
    // A mapping made by another program under the name may be any size:
    // nothing past the view is touched.
    MEMORY_BASIC_INFORMATION info;
    bool ours = VirtualQuery(view, &info, sizeof info) == sizeof info && info.RegionSize >= sizeof(JournalHeader);
    if (ours) {
        const auto *header = static_cast<const JournalHeader *>(view);
        // The view is read-only: an interlocked read would write it.
        const LONG built = header->built;
        MemoryBarrier();
        const auto journalBytes = static_cast<size_t>(header->journalBytes);
        ours = built == kBuiltMark && header->journalBytes > 0 && journalBytes >= offset + bytes &&
               info.RegionSize >= kJournalHeader + offset + bytes;
        if (ours) std::memcpy(out, static_cast<const char *>(view) + kJournalHeader + offset, bytes);
    }
    UnmapViewOfFile(view);
    return ours;
}

namespace {

// Whether an object of that name exists: a mapping or a mutex of the name
// opens, or the name is taken by an object this process may not open or of
// another kind; false when the system says no object has the name.
enum class Found { yes, no, unknown };
Found objectNamed(const std::string &name, bool mutex) {
    HANDLE object = mutex ? OpenMutexA(SYNCHRONIZE, FALSE, name.c_str())
                          : OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (object) {
        CloseHandle(object);
        return Found::yes;
    }
    switch (GetLastError()) {
        case ERROR_FILE_NOT_FOUND:
            return Found::no;
        case ERROR_ACCESS_DENIED:   // somebody else's object under the name
        case ERROR_INVALID_HANDLE:  // an object of another kind under the name
            return Found::yes;
        default:
            return Found::unknown;
    }
}

}  // namespace

// Every attached process, and an attach in progress, holds all five
// objects; an object that still exists is held by somebody, the caller
// included when it is attached itself. There is nothing to remove on
// Windows: the objects go with their last handle.
RegionUse regionUse(const char *, const char *name) {
    const std::string base(name);
    bool unsure = false;
    for (const auto &[suffix, mutex] : {std::pair<const char *, bool>{"", false}, {".journal", false},
                                        {".lock", true}, {".attach", true}, {".save", true}}) {
        switch (objectNamed(base + suffix, mutex)) {
            case Found::yes:
                return RegionUse::inUse;
            case Found::unknown:
                unsure = true;
                break;
            case Found::no:
                break;
        }
    }
    return unsure ? RegionUse::unknown : RegionUse::unused;
}

}  // namespace sorvik::platform
