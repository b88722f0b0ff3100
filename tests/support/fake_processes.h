// An injected process list for logic tests.
#ifndef SORVIK_TESTS_SUPPORT_FAKE_PROCESSES_H
#define SORVIK_TESTS_SUPPORT_FAKE_PROCESSES_H

#include <string>
#include <vector>

#include "census/snapshot.h"

namespace sorvik::test {

struct FakeProcess {
    uint32_t processId;
    std::string exeText;
    uint32_t parentId = 1;
};

// What fakeProcesses lists, and how much of the machine it says that is
// (`gFakeCoverage`, the whole unless a test says otherwise);
// `fakeProcessesFail` makes it report that no list could be had.
// `fakeProcessesVisited` counts the processes handed out,
// `fakeCutNamesShown` those handed out by the first kKernelNameCut
// characters of their names, as Linux shows a long name that the walk's
// filter does not want whole.
extern std::vector<FakeProcess> gFakeProcesses;
extern bool gFakeProcessesFail;
extern size_t gFakeProcessesVisited;
extern size_t gFakeCutNamesShown;
extern platform::WalkCoverage gFakeCoverage;

platform::WalkCoverage fakeProcesses(platform::ProcessVisitor visit, void *context,
                                     platform::CutNameFilter wantFullName);

// The system's platform with its process list replaced by fakeProcesses.
const platform::Platform &fakePlatform();

// A snapshot of the fake list.
TaskSnapshot fakeSnapshot(const std::vector<FakeProcess> &processes);

}  // namespace sorvik::test

#endif
