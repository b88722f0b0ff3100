/*
 * Binds each site constant to a macro the build defines, so a build missing any of these macros
 * does not compile.
 */
#include "site.h"

namespace sorvikctl {

const char *const kConfigPath = SORVIKCTL_CONFIG_PATH;
const char *const kRunDir = SORVIKCTL_RUN_DIR;
const char *const kMakeRunDir = SORVIKCTL_MAKE_RUN_DIR;
const char *const kRegionName = SORVIKCTL_REGION_NAME;
const char *const kTaskIterator = SORVIKCTL_TASK_ITERATOR;
const unsigned kWaitMilliseconds = SORVIKCTL_WAIT_MILLISECONDS;

}  // namespace sorvikctl
