// Whether this process got the shared table, asked before any command by
// calls that change nothing. With the table, a question about a name that
// no record can hold answers yes at once, without counting anything; a
// process without the table answers every question no. Only then, when
// there is no table that anything could change, is an administration call
// made, for the errno it answers 2 with: why the library could not attach.
// The library leaves errno alone otherwise, so the number read is the
// attach's own, never one left by another call.
#include <errno.h>

#include <cstdio>
#include <string>

#include "attachment.h"
#include "commands.h"
#include "sorvik.h"
#include "waits.h"

namespace sorvikctl {

int checkAttachment() {
    errno = 0;
    if (IsProcessTableOpen() == 1) return 0;
    const int error = errno;
    if (error == 0) return 0;
    // Another process kept this one from attaching: worth trying again once
    // it lets go.
    if (error == ETIMEDOUT) {
        std::fprintf(stderr, "sorvikctl: cannot reach the shared table %s: %s\n", tablePlace().c_str(),
                     gaveUpWaiting().c_str());
        return kGaveUp;
    }
    std::fprintf(stderr, "sorvikctl: cannot open the shared table %s: %s\n", tablePlace().c_str(),
                 attachDiagnosis(error).c_str());
    return kNotAttached;
}

}  // namespace sorvikctl
