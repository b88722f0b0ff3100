// What a refused attach means on this system, and how to mend it.
#ifndef SORVIKCTL_ATTACHMENT_H
#define SORVIKCTL_ATTACHMENT_H

#include <string>

namespace sorvikctl {

// Where the shared table lives, as a message names it ("in /run/sorvik").
std::string tablePlace();

// What is wrong when the library answered `error` (an errno value) for its
// attach, and how to mend it; never advice to remove what a live process
// may hold.
std::string attachDiagnosis(int error);

}  // namespace sorvikctl

#endif
