// The journal lives in a mapping that only attached processes open; a tool
// that wants to read it from outside is told that it cannot.
#include "platform/platform.h"

namespace sorvik::platform {

bool readJournalStart(const char *, const char *, void *, size_t) { return false; }

}  // namespace sorvik::platform
