// The shared region on Windows: two paging-file mappings, NAME (the table)
// and NAME.journal (a small header, then the journal), and two named
// mutexes, NAME.lock (the table lock) and NAME.attach (serialises attaches).
//
// Windows destroys a named object with its last handle, however the holding
// processes ended, so the region lives exactly as long as somebody uses it.
// The table lock is not used for attaching: an attach that took it from a
// dead holder would swallow the abandonment that tells the next caller to
// repair the table. The header's mark is written last by the attach that
// builds the region; an attach that finds the mapping without the mark knows
// its builder died half-way, and builds it again.
//
// Named objects live in a namespace every process of the session may
// write, and another program may make a name first. So every object is
// made with a security descriptor that lets nobody but the user who makes
// it open it (the user is the site: processes of one user share the
// table), and an object found under a name is taken only when it checks
// out: a mapping too small for this build's layout or a journal whose
// header holds another layout is refused (EINVAL: Windows' C runtime has no
// EUCLEAN), an object owned by anybody but this user too (EACCES), and the
// process runs with the answers of a library that has no table. Every wait on the objects, the attach's included, has
// the region's bound.
#include "platform/platform.h"
#include "platform/win32/errno_of.h"
#include "platform/win32/journal_header.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace sorvik::platform {

// The two mappings and the table lock, the view of the journal's mapping,
// whose header holds the mark and the sharers, and this attachment's sharer
// slot.
struct RegionState {
    HANDLE tableMapping = nullptr;
    HANDLE journalMapping = nullptr;
    HANDLE tableLock = nullptr;
    HANDLE saveTurn = nullptr;
    void *journalView = nullptr;
    SharerId sharer;
    LONG token = 0;  // the slot's whole token, which only this attachment writes while it holds the slot
};

namespace {

// When `process` was created, as Windows keeps it.
bool creationTime(HANDLE process, FILETIME *created) {
    FILETIME exited, kernel, user;
    return GetProcessTimes(process, created, &exited, &kernel, &user) != 0;
}

// Whether the process `processId` created at `created` still runs.
SharerLife processLife(DWORD processId, const FILETIME &created) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, processId);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER ? SharerLife::gone : SharerLife::unknown;
    FILETIME now;
    SharerLife life = SharerLife::unknown;
    if (creationTime(process, &now)) {
        if (now.dwLowDateTime != created.dwLowDateTime || now.dwHighDateTime != created.dwHighDateTime)
            life = SharerLife::gone;  // another process under the same id
        else
            life = WaitForSingleObject(process, 0) == WAIT_OBJECT_0 ? SharerLife::gone : SharerLife::lives;
    }
    CloseHandle(process);
    return life;
}

// Reads slot `slot` whole: false when it is free, being taken, or changed
// while it was read.
bool readSharer(const JournalHeader *header, uint16_t slot, LONG *token, DWORD *processId, FILETIME *created) {
    const Sharer &s = header->sharers[slot];
    const LONG before = InterlockedCompareExchange(const_cast<LONG *>(&s.token), 0, 0);
    if (before <= 0) return false;
    *processId = static_cast<DWORD>(s.processId);
    created->dwLowDateTime = static_cast<DWORD>(s.createdLow);
    created->dwHighDateTime = static_cast<DWORD>(s.createdHigh);
    MemoryBarrier();
    *token = before;
    return InterlockedCompareExchange(const_cast<LONG *>(&s.token), 0, 0) == before;
}

// Takes a free slot, or the slot of a process that has ended, for this
// attachment. No slot when every one is held by a living process.
void takeSharerSlot(JournalHeader *header, RegionState *state) {
    FILETIME created;
    if (!creationTime(GetCurrentProcess(), &created)) return;
    const DWORD self = GetCurrentProcessId();
    const uint32_t start = (self / 4) % kMaxSharers;
    for (uint32_t i = 0; i < kMaxSharers; ++i) {
        const auto slot = static_cast<uint16_t>((start + i) % kMaxSharers);
        Sharer &s = header->sharers[slot];
        LONG seen = InterlockedCompareExchange(&s.token, 0, 0);
        if (seen == kTaking) continue;
        if (seen != 0) {
            LONG token;
            DWORD processId;
            FILETIME holderCreated;
            if (!readSharer(header, slot, &token, &processId, &holderCreated) || token != seen) continue;
            if (processLife(processId, holderCreated) != SharerLife::gone) continue;
        }
        if (InterlockedCompareExchange(&s.token, kTaking, seen) != seen) continue;
        for (volatile LONG &notes : header->handedOut[slot]) InterlockedExchange(&notes, 0);
        s.processId = static_cast<LONG>(self);
        s.createdLow = static_cast<LONG>(created.dwLowDateTime);
        s.createdHigh = static_cast<LONG>(created.dwHighDateTime);
        LONG token;
        do {
            token = InterlockedIncrement(&header->lastToken) & 0x7fffffff;
        } while (token == 0);
        InterlockedExchange(&s.token, token);
        state->sharer = SharerId{slot, static_cast<uint16_t>(token)};
        state->token = token;
        return;
    }
}

void freeSharerSlot(RegionState *state) {
    if (state->sharer.slot == kNoSharer || !state->journalView) return;
    auto *header = static_cast<JournalHeader *>(state->journalView);
    InterlockedCompareExchange(&header->sharers[state->sharer.slot].token, 0, state->token);
    state->sharer = SharerId{};
}

// The user this process runs as, and a security descriptor that lets only
// that user open an object (owner the user; one entry, all access, for the
// user; inherited entries kept out).
struct SiteSecurity {
    char user[SECURITY_MAX_SID_SIZE] = {};
    PSECURITY_DESCRIPTOR descriptor = nullptr;  // LocalFree'd
    SECURITY_ATTRIBUTES attributes{};
    bool known = false;
};

bool learnSiteSecurity(SiteSecurity *site) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    union {
        TOKEN_USER user;
        char bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } owner;
    DWORD got = 0;
    const bool read = GetTokenInformation(token, TokenUser, &owner, sizeof owner, &got) != 0;
    CloseHandle(token);
    if (!read || !CopySid(sizeof site->user, site->user, owner.user.User.Sid)) return false;
    char *text = nullptr;
    if (!ConvertSidToStringSidA(site->user, &text)) return false;
    const std::string sddl = std::string("O:") + text + "D:P(A;;GA;;;" + text + ")";
    LocalFree(text);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &site->descriptor,
                                                              nullptr))
        return false;
    site->attributes.nLength = sizeof site->attributes;
    site->attributes.lpSecurityDescriptor = site->descriptor;
    site->attributes.bInheritHandle = FALSE;
    site->known = true;
    return true;
}

void forgetSiteSecurity(SiteSecurity *site) {
    if (site->descriptor) LocalFree(site->descriptor);
    *site = SiteSecurity{};
}

// Whether an object found under a name belongs to the site's user. One whose
// owner cannot be read at all is judged by its size and layout alone.
bool ownedBySite(HANDLE object, const SiteSecurity &site) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return true;
    const bool ours = owner && EqualSid(owner, const_cast<char *>(site.user));
    LocalFree(descriptor);
    return ours;
}

// Creates or opens a mapping of at least `bytes`; *existed tells which.
HANDLE createMapping(const std::string &name, size_t bytes, const SiteSecurity &site, bool *existed) {
    const unsigned long long size = bytes;
    SetLastError(ERROR_SUCCESS);
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, const_cast<SECURITY_ATTRIBUTES *>(&site.attributes), PAGE_READWRITE,
                           static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), name.c_str());
    *existed = mapping && GetLastError() == ERROR_ALREADY_EXISTS;
    return mapping;
}

// Creates or opens a named mutex; *existed tells which.
HANDLE createMutex(const std::string &name, const SiteSecurity &site, bool *existed) {
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexA(const_cast<SECURITY_ATTRIBUTES *>(&site.attributes), FALSE, name.c_str());
    *existed = mutex && GetLastError() == ERROR_ALREADY_EXISTS;
    return mutex;
}

// Maps the whole mapping; null when it cannot, or when an existing mapping
// of that name is smaller than this build's layout.
void *mapWhole(HANDLE mapping, size_t bytes) {
    void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) return nullptr;
    MEMORY_BASIC_INFORMATION info;
    if (VirtualQuery(view, &info, sizeof info) != sizeof info || info.RegionSize < bytes) {
        UnmapViewOfFile(view);
        SetLastError(ERROR_SUCCESS);  // not the system's failure: a form refused
        return nullptr;
    }
    return view;
}

bool takeMutex(HANDLE mutex, uint32_t waitMilliseconds) {
    const DWORD result = WaitForSingleObject(mutex, waitMilliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// Runs with NAME.attach held. *refused tells an object that does not check
// out from a failure of the system: EACCES for its owner, EINVAL for its form.
bool attachLocked(const std::string &name, const SiteSecurity &site, BuildRegion build, void *context,
                  SharedRegion *region, bool *givenUp, int *refused) {
    bool tableExisted = false;
    bool journalExisted = false;
    bool existed = false;
    RegionState *state = region->state;
    const auto checksOut = [&](HANDLE object, bool found) {
        if (!found || ownedBySite(object, site)) return true;
        *refused = EACCES;
        return false;
    };
    state->tableMapping = createMapping(name, region->tableBytes, site, &tableExisted);
    if (!state->tableMapping || !checksOut(state->tableMapping, tableExisted)) return false;
    region->table = mapWhole(state->tableMapping, region->tableBytes);
    if (!region->table) {
        if (GetLastError() == ERROR_SUCCESS) *refused = EINVAL;
        return false;
    }

    const size_t journalMappingBytes = kJournalHeader + region->journalBytes;
    state->journalMapping = createMapping(name + ".journal", journalMappingBytes, site, &journalExisted);
    if (!state->journalMapping || !checksOut(state->journalMapping, journalExisted)) return false;
    state->journalView = mapWhole(state->journalMapping, journalMappingBytes);
    if (!state->journalView) {
        if (GetLastError() == ERROR_SUCCESS) *refused = EINVAL;
        return false;
    }
    region->journal = static_cast<char *>(state->journalView) + kJournalHeader;

    state->tableLock = createMutex(name + ".lock", site, &existed);
    if (!state->tableLock || !checksOut(state->tableLock, existed)) return false;
    state->saveTurn = createMutex(name + ".save", site, &existed);
    if (!state->saveTurn || !checksOut(state->saveTurn, existed)) return false;

    auto *header = static_cast<JournalHeader *>(state->journalView);
    if (tableExisted && journalExisted && header->built == kBuiltMark) {
        if (header->tableBytes != static_cast<LONG>(region->tableBytes) ||
            header->journalBytes != static_cast<LONG>(region->journalBytes)) {
            *refused = EINVAL;
            return false;
        }
        takeSharerSlot(header, state);
        return true;
    }
    // Nobody uses what is there: it is new, or its builder died before the
    // mark. Either way start from zero bytes, as a new region does.
    std::memset(region->table, 0, region->tableBytes);
    std::memset(region->journal, 0, region->journalBytes);
    // Given up, the mark stays unwritten, so the next attach builds afresh.
    if (!build(context, region)) {
        *givenUp = true;
        return false;
    }
    std::memset(header->sharers, 0, sizeof header->sharers);
    std::memset(const_cast<LONG *>(&header->handedOut[0][0]), 0, sizeof header->handedOut);
    header->tableBytes = static_cast<LONG>(region->tableBytes);
    header->journalBytes = static_cast<LONG>(region->journalBytes);
    takeSharerSlot(header, state);
    InterlockedExchange(&header->built, kBuiltMark);
    return true;
}

}  // namespace

bool openRegion(const char *, const char *name, size_t tableBytes, size_t journalBytes, uint32_t waitMilliseconds,
                BuildRegion build, void *context, SharedRegion *region, int *error) {
    *region = SharedRegion{};
    *error = 0;
    region->state = new (std::nothrow) RegionState;
    if (!region->state) {
        *error = ENOMEM;
        return false;
    }
    region->tableBytes = tableBytes;
    region->journalBytes = journalBytes;
    const std::string base(name);

    SiteSecurity site;
    if (!learnSiteSecurity(&site)) {
        *error = errnoOf(GetLastError());
        forgetSiteSecurity(&site);
        closeRegion(region);
        return false;
    }
    bool existed = false;
    HANDLE attachMutex = createMutex(base + ".attach", site, &existed);
    if (!attachMutex || (existed && !ownedBySite(attachMutex, site))) {
        *error = attachMutex ? EACCES : errnoOf(GetLastError());
        if (attachMutex) CloseHandle(attachMutex);
        forgetSiteSecurity(&site);
        closeRegion(region);
        return false;
    }
    SetLastError(ERROR_SUCCESS);
    bool givenUp = false;
    int refused = 0;
    region->waitMilliseconds = waitMilliseconds;
    const bool taken = takeMutex(attachMutex, waitMilliseconds);
    bool ok = taken && attachLocked(base, site, build, context, region, &givenUp, &refused);
    if (!taken)
        *error = ETIMEDOUT;
    else if (refused != 0)
        *error = refused;
    else if (!ok && !givenUp)
        *error = GetLastError() != ERROR_SUCCESS ? errnoOf(GetLastError()) : EINVAL;
    if (taken) ReleaseMutex(attachMutex);
    CloseHandle(attachMutex);
    forgetSiteSecurity(&site);
    if (!ok) closeRegion(region);
    return ok;
}

void closeRegion(SharedRegion *region) {
    if (RegionState *state = region->state) {
        freeSharerSlot(state);
        if (region->table) UnmapViewOfFile(region->table);
        if (state->journalView) UnmapViewOfFile(state->journalView);
        for (HANDLE handle : {state->tableMapping, state->journalMapping, state->tableLock, state->saveTurn})
            if (handle) CloseHandle(handle);
        delete state;
    }
    *region = SharedRegion{};
}

LockResult lockRegion(SharedRegion *region) {
    if (!region->state || !region->state->tableLock) return LockResult::failed;
    switch (WaitForSingleObject(region->state->tableLock, region->waitMilliseconds)) {
        case WAIT_OBJECT_0:
            return LockResult::acquired;
        case WAIT_ABANDONED:
            return LockResult::ownerDied;
        case WAIT_TIMEOUT:
            return LockResult::timedOut;
        default:
            return LockResult::failed;
    }
}

void unlockRegion(SharedRegion *region) { ReleaseMutex(region->state->tableLock); }

// A named mutex, NAME.save: a holder's death abandons it to the next. It is
// waited for in slices, between which the waiter asks whether it still
// wants the turn.
bool takeSaveTurn(SharedRegion *region, SaveTurn *turn, bool wait, StillWanted stillWanted, void *context,
                  int *error) {
    if (!region->state || !region->state->saveTurn) {
        *error = EBADF;
        return false;
    }
    constexpr DWORD kSlice = 20;
    const ULONGLONG giveUp = GetTickCount64() + (wait ? region->waitMilliseconds : 0);
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now >= giveUp ? 0 : static_cast<DWORD>(giveUp - now);
        switch (WaitForSingleObject(region->state->saveTurn, left < kSlice ? left : kSlice)) {
            case WAIT_OBJECT_0:
            case WAIT_ABANDONED:
                turn->handle = reinterpret_cast<intptr_t>(region->state->saveTurn);
                return true;
            case WAIT_TIMEOUT:
                if (left == 0) {
                    *error = wait ? ETIMEDOUT : EWOULDBLOCK;
                    return false;
                }
                if (stillWanted && !stillWanted(context)) {
                    *error = 0;
                    return false;
                }
                break;
            default:
                *error = errnoOf(GetLastError());
                return false;
        }
    }
}

void endSaveTurn(SaveTurn *turn) {
    if (turn->handle != -1) ReleaseMutex(reinterpret_cast<HANDLE>(turn->handle));
    turn->handle = -1;
}

// Windows has no PID namespaces.
bool sharersInOwnPidNamespace(SharedRegion *) { return true; }

SharerId ownSharer(const SharedRegion *region) { return region->state ? region->state->sharer : SharerId{}; }

void readSharers(SharedRegion *region, SharerSeats *seats) {
    *seats = SharerSeats{};
    if (!region->state || !region->state->journalView) return;
    const auto *header = static_cast<const JournalHeader *>(region->state->journalView);
    for (uint16_t slot = 0; slot < kMaxSharers; ++slot) {
        LONG token;
        DWORD processId;
        FILETIME created;
        if (!readSharer(header, slot, &token, &processId, &created)) continue;
        seats->token[slot] = static_cast<uint16_t>(token);
        seats->processId[slot] = processId;
    }
}

SharerState sharerState(SharedRegion *region, SharerId sharer) {
    SharerState answer;
    if (!region->state || !region->state->journalView || sharer.slot >= kMaxSharers) return answer;
    const auto *header = static_cast<const JournalHeader *>(region->state->journalView);
    LONG token;
    DWORD processId;
    FILETIME created;
    // A slot free, being taken or holding another token has been let go by
    // the attachment that held it under this token.
    if (!readSharer(header, sharer.slot, &token, &processId, &created) ||
        static_cast<uint16_t>(token) != sharer.token) {
        answer.life = SharerLife::gone;
        return answer;
    }
    answer.life = processLife(processId, created);
    if (answer.life != SharerLife::gone) answer.processId = processId;
    return answer;
}

// A note is a bit in the row of this attachment's sharer slot; without a
// slot none can be taken, and the record counts as handed out for good.
bool noteHandedOut(SharedRegion *region, int32_t record) {
    const RegionState *state = region->state;
    if (!state || !state->journalView || state->sharer.slot == kNoSharer || record < 0 || record >= kMaxHandedOut)
        return false;
    auto *header = static_cast<JournalHeader *>(state->journalView);
    InterlockedOr(&header->handedOut[state->sharer.slot][record / 32], static_cast<LONG>(1u << (record % 32)));
    return true;
}

// The notes of every slot whose holder lasts: a slot free, being taken or
// let go holds no pointer, a process that has ended (or whose id another
// process now has) neither; one the system will not show counts as holding.
bool handedOutRecords(SharedRegion *region, uint32_t held[kMaxHandedOut / 32]) {
    const bool noted = region->state && region->state->journalView;
    for (int32_t word = 0; word < kMaxHandedOut / 32; ++word) held[word] = noted ? 0 : ~0u;
    if (!noted) return false;
    const auto *header = static_cast<const JournalHeader *>(region->state->journalView);
    for (uint16_t slot = 0; slot < kMaxSharers; ++slot) {
        LONG token;
        DWORD processId;
        FILETIME created;
        if (!readSharer(header, slot, &token, &processId, &created)) continue;
        uint32_t notes[kMaxHandedOut / 32];
        uint32_t any = 0;
        for (int32_t word = 0; word < kMaxHandedOut / 32; ++word)
            any |= notes[word] = static_cast<uint32_t>(header->handedOut[slot][word]);
        if (any == 0 || processLife(processId, created) == SharerLife::gone) continue;
        for (int32_t word = 0; word < kMaxHandedOut / 32; ++word) held[word] |= notes[word];
    }
    return true;
}

}  // namespace sorvik::platform
