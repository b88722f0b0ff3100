// A platform held in this process's memory, for the fuzz targets that drive
// the exported calls: the region is two heap blocks of exactly the sizes
// asked for, the configuration file and the running processes are what the
// input says, saves are kept in memory. One input at a time, on one thread:
// the region's lock holds nothing.
#ifndef SORVIK_FUZZ_FUZZ_PLATFORM_H
#define SORVIK_FUZZ_FUZZ_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "table/attachment.h"

namespace sorvik::fuzz {

constexpr uint8_t kFuzzHost[4] = {192, 168, 7, 9};
constexpr int64_t kFuzzTime = 1700000000;

// One top-level window of the window system, in its order.
struct FuzzWindow {
    uint32_t handle;
    uint32_t owner;  // a process of FuzzWorld::programs, or 0 for none known
    bool visible;
    const char *title;
};
// A visible window with text and one without for process 1, a hidden one for
// process 2, one without text for process 3, and one whose owner is unknown.
constexpr FuzzWindow kFuzzWindows[] = {
    {0x101, 1, true, "first"}, {0x102, 2, false, "hidden"}, {0x103, 3, true, ""},
    {0x104, 1, true, ""},      {0x105, 0, true, "nobody's"},
};

// What the platform shows and keeps for the current input.
struct FuzzWorld {
    std::string configText;             // the configuration file's bytes
    std::vector<std::string> programs;  // the running processes' file names; process i + 1 runs programs[i]
    bool windows = false;               // whether there is a window system, holding kFuzzWindows
    std::string saved;                  // what the last save wrote
    int32_t saves = 0;                  // how many saves were made
    ProTable *table = nullptr;          // the region's blocks while it is open
    Journal *journal = nullptr;
};

// The one world the platform below serves; an input starts by resetting it.
FuzzWorld &fuzzWorld();

// kSystem with every entry the library reaches the system through replaced
// by one that serves fuzzWorld(). A region opened through it is always new:
// it is zero-filled and built, as nobody else uses it.
const platform::Platform &fuzzPlatform();

}  // namespace sorvik::fuzz

#endif
