// The configuration file, region name, run directory and bound of every
// wait of one build of the library; each build variant compiles this file with its own.
#include "library.h"

#ifndef SORVIK_CONFIG_PATH
#error "SORVIK_CONFIG_PATH must name the configuration file"
#endif
#ifndef SORVIK_REGION_NAME
#error "SORVIK_REGION_NAME must name the shared region"
#endif
#ifndef SORVIK_TASK_ITERATOR
#error "SORVIK_TASK_ITERATOR must name where the task iterator may be pinned"
#endif
#ifndef SORVIK_RUN_DIR
#error "SORVIK_RUN_DIR must name the directory that holds the shared region"
#endif

#ifndef SORVIK_WAIT_MILLISECONDS
#error "SORVIK_WAIT_MILLISECONDS must give the bound of every wait on another process"
#endif

namespace sorvik {
const Site kBuildSite = {SORVIK_CONFIG_PATH, SORVIK_REGION_NAME, SORVIK_RUN_DIR, SORVIK_TASK_ITERATOR,
                         SORVIK_WAIT_MILLISECONDS};
}
