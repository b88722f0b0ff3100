// Windows keeps the region in named objects that vanish with their last
// user; nothing of them is read from outside.
#include "platform/platform.h"

namespace sorvik::platform {

bool readJournal(const char *, const char *, void *, size_t, size_t) { return false; }

RegionUse regionUse(const char *, const char *) { return RegionUse::unknown; }

}  // namespace sorvik::platform
