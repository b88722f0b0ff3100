// Why the library could not attach, on Windows: the region is five named
// objects of the session (NAME, NAME.journal, NAME.lock, NAME.attach,
// NAME.save) that the first program makes for its user alone. An object of
// the name made by another user, or of another size or layout, is refused.
// Windows removes a named object with its last handle and offers no way to
// remove it by hand, so the only mend is to end whoever holds it; whether
// anybody still does is the system's word (platform::regionUse).
#include <errno.h>

#include <cstring>
#include <string>

#include "attachment.h"
#include "platform/platform.h"
#include "site.h"
#include "waits.h"

namespace sorvikctl {
namespace {

std::string objects() {
    const std::string name(kRegionName);
    return name + ", " + name + ".journal, " + name + ".lock, " + name + ".attach or " + name + ".save";
}

// What the system says of the objects that were refused.
std::string holders() {
    switch (sorvik::platform::regionUse(kRunDir, kRegionName)) {
        case sorvik::platform::RegionUse::inUse:
            return "a process still holds it, and Windows keeps it until that process ends; end that process "
                   "(Sysinternals' handle -a " + std::string(kRegionName) + " names it) and run this command again";
        case sorvik::platform::RegionUse::unused:
            return "no process holds it any more, so Windows has removed it; run this command again";
        case sorvik::platform::RegionUse::unknown:
            break;
    }
    return "whether a process still holds it cannot be told; Windows keeps it until every process holding it ends";
}

}  // namespace

std::string tablePlace() { return "(named objects " + std::string(kRegionName) + "*)"; }

std::string attachDiagnosis(int error) {
    switch (error) {
        case EACCES:
            return "an object of the table's name (" + objects() + ") belongs to another user, who made it "
                   "first; " + holders();
        case EINVAL:
            return "an object of the table's name (" + objects() + ") is too small or holds another layout: it was "
                   "made by another build of the library or by another program; " + holders();
        case ENOMEM:
        case ENOSPC:
            return "the system has no memory left for the table; end some programs and run this command again";
        case ETIMEDOUT:
            return gaveUpWaiting();
        default:
            return std::strerror(error);
    }
}

}  // namespace sorvikctl
