// On Windows the table's lock is a named mutex, whose holder the system
// tells nobody, so there is nobody to name while a command waits: the wait
// still lasts at most the site's bound, and a command that gives up says so.
#include "commands.h"

namespace sorvikctl {

void watchTheLock() {}

}  // namespace sorvikctl
