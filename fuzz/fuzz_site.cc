// The site of the library the fuzz targets link: nothing real lies at any
// of its paths, and the fuzz platform, which serves every call, ignores them.
#include "library.h"

namespace sorvik {
const Site kBuildSite = {"/nonexistent-sorvik-fuzz-directory/Sorvik.sys", "Sorvik_fuzz",
                         "/nonexistent-sorvik-fuzz-directory"};
}
