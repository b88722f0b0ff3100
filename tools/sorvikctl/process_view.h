// What this process can see of the machine's processes, in words: a
// recount made from a view that misses some of them never lowers a count,
// and one made without /proc changes none.
#ifndef SORVIKCTL_PROCESS_VIEW_H
#define SORVIKCTL_PROCESS_VIEW_H

#include <string>

namespace sorvikctl {

// "" when this process sees every process of the machine; else which part
// it sees, what that does to the counts, and how to mend it. Changes nothing.
std::string processViewNote();

}  // namespace sorvikctl

#endif
