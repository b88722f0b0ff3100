/*
 * Stands in for the platform under fuzzing, with no shared memory, other processes, disk or clock.
 * Region blocks, the saved file text and the save count live in the one FuzzWorld that fuzzWorld
 * returns. openRegion publishes the table and journal pointers there and closeRegion clears them.
 * readFile serves the input's configuration text until replaceFile records a save, and from then
 * on serves the saved text. Process and window lists come from the world's programs and the fixed
 * kFuzzWindows table, and time and host address are constants.
 */
#include "fuzz_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sorvik::fuzz {
namespace {

using platform::SharedRegion;

bool openRegion(const char *, const char *, size_t tableBytes, size_t journalBytes, uint32_t, platform::BuildRegion build,
                void *context, SharedRegion *region, int *error) {
    // malloc'd to their exact sizes, so that the address sanitizer stops
    // any access past either.
    void *table = std::malloc(tableBytes);
    void *journal = std::malloc(journalBytes);
    // std::free on a null pointer does nothing, so both blocks can be freed whichever allocation
    // failed.
    if (!table || !journal) {
        std::free(table);
        std::free(journal);
        *error = ENOMEM;
        return false;
    }
    std::memset(table, 0, tableBytes);
    std::memset(journal, 0, journalBytes);
    SharedRegion opened;
    opened.table = table;
    opened.journal = journal;
    opened.tableBytes = tableBytes;
    opened.journalBytes = journalBytes;
    // build fills in the zeroed blocks. When it refuses, error is set to zero because no
    // allocation failed, and both blocks are released.
    if (!build(context, &opened)) {
        std::free(table);
        std::free(journal);
        *error = 0;
        return false;
    }
    *region = opened;
    // These pointers stay in the world until closeRegion clears them.
    fuzzWorld().table = static_cast<ProTable *>(table);
    fuzzWorld().journal = static_cast<Journal *>(journal);
    return true;
}

void closeRegion(SharedRegion *region) {
    // Freeing and resetting both the region and the world means a later openRegion starts again
    // from fresh zeroed blocks.
    std::free(region->table);
    std::free(region->journal);
    *region = SharedRegion{};
    fuzzWorld().table = nullptr;
    fuzzWorld().journal = nullptr;
}

platform::LockResult lockRegion(SharedRegion *) { return platform::LockResult::acquired; }
void unlockRegion(SharedRegion *) {}
bool sharersInOwnPidNamespace(SharedRegion *) { return true; }
// One process: its attachment has the one slot, and lives.
platform::SharerId ownSharer(const SharedRegion *) { return {0, 1}; }
void readSharers(SharedRegion *, platform::SharerSeats *seats) {
    *seats = platform::SharerSeats{};
    // Seat 0 with token 1 matches ownSharer's {0, 1}, so sharerState reports that seat as living
    // under process 1. Every other seat reads as gone.
    seats->token[0] = 1;
    seats->processId[0] = 1;
}
platform::SharerState sharerState(SharedRegion *, platform::SharerId sharer) {
    if (sharer.slot == 0 && sharer.token == 1) return {platform::SharerLife::lives, 1};
    return {platform::SharerLife::gone, 0};
}
// One process, one thread: the turn is always free.
bool takeSaveTurn(SharedRegion *, platform::SaveTurn *turn, bool, platform::StillWanted, void *, int *) {
    // A handle of 0 marks the turn as held, and endSaveTurn puts -1 back.
    turn->handle = 0;
    return true;
}
void endSaveTurn(platform::SaveTurn *turn) { turn->handle = -1; }

// The file: the input's text until a save replaces it.
platform::ReadResult readFile(const char *, size_t limit, platform::FileText *text, int *error) {
    const FuzzWorld &world = fuzzWorld();
    const std::string &config = world.saves > 0 ? world.saved : world.configText;
    // The text is cut to the limit: a 10-byte configuration with a limit of 4 yields 4 bytes. No
    // terminator is written into the extra byte.
    const size_t size = config.size() < limit ? config.size() : limit;
    // The receiver frees it with free(); one byte more, so that an empty
    // file is still text that was read.
    char *data = static_cast<char *>(std::malloc(size + 1));
    if (!data) {
        *error = ENOMEM;
        return platform::ReadResult::failed;
    }
    std::memcpy(data, config.data(), size);
    text->data = data;
    text->size = size;
    return platform::ReadResult::read;
}

bool replaceFile(const char *, const char *data, size_t size, int *) {
    // After the first save, saves is above zero and readFile returns this text instead of the
    // input's.
    fuzzWorld().saved.assign(data, size);
    ++fuzzWorld().saves;
    return true;
}

platform::WalkCoverage listProcesses(platform::ProcessVisitor visit, void *context, platform::CutNameFilter) {
    const std::vector<std::string> &programs = fuzzWorld().programs;
    for (size_t i = 0; i < programs.size(); ++i)
        if (!visit(context, {static_cast<uint32_t>(i + 1), 1, programs[i].data(), programs[i].size()})) break;
    return platform::WalkCoverage::whole;
}

bool listWindows(platform::WindowVisitor visit, void *context) {
    // When the world's windows flag is off, the listing fails. Otherwise every entry of
    // kFuzzWindows is visited and the visitor's result is ignored.
    if (!fuzzWorld().windows) return false;
    for (const FuzzWindow &window : kFuzzWindows) visit(context, window.handle, window.owner, window.visible, window.title);
    return true;
}

int64_t currentTime() { return kFuzzTime; }
int64_t steadyTime() { return kFuzzTime / 1000; }

void hostAddress(uint8_t address[4]) { std::memcpy(address, kFuzzHost, sizeof kFuzzHost); }

}  // namespace

FuzzWorld &fuzzWorld() {
    static FuzzWorld world;
    return world;
}

const platform::Platform &fuzzPlatform() {
    static const platform::Platform kFuzz = [] {
        // The copy starts from kSystem, so any entry not replaced below still reaches the real
        // system.
        platform::Platform fuzz = platform::kSystem;
        fuzz.openRegion = openRegion;
        fuzz.closeRegion = closeRegion;
        fuzz.lockRegion = lockRegion;
        fuzz.unlockRegion = unlockRegion;
        fuzz.takeSaveTurn = takeSaveTurn;
        fuzz.endSaveTurn = endSaveTurn;
        fuzz.sharersInOwnPidNamespace = sharersInOwnPidNamespace;
        fuzz.ownSharer = ownSharer;
        fuzz.sharerState = sharerState;
        fuzz.readSharers = readSharers;
        fuzz.readFile = readFile;
        fuzz.replaceFile = replaceFile;
        fuzz.listProcesses = listProcesses;
        fuzz.listWindows = listWindows;
        fuzz.currentTime = currentTime;
        fuzz.steadyTime = steadyTime;
        fuzz.hostAddress = hostAddress;
        return fuzz;
    }();
    return kFuzz;
}

}  // namespace sorvik::fuzz
