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

// What fakeProcesses lists; `fakeProcessesFail` makes it report that no list
// could be had. `fakeProcessesVisited` counts the processes handed out,
// `fakeCutNamesShown` those handed out by the first kKernelCut characters of
// their names, as Linux shows a long name that the walk's filter does not
// want whole.
constexpr size_t kKernelCut = 15;
extern std::vector<FakeProcess> gFakeProcesses;
extern bool gFakeProcessesFail;
extern size_t gFakeProcessesVisited;
extern size_t gFakeCutNamesShown;

bool fakeProcesses(platform::ProcessVisitor visit, void *context, platform::CutNameFilter wantFullName);

// What fakeView answers: the whole machine unless a test says otherwise.
extern platform::ProcessView::Kind gFakeView;
platform::ProcessView fakeView();

// The system's platform with its process list and view replaced by
// fakeProcesses and fakeView.
const platform::Platform &fakePlatform();

// A snapshot of the fake list, through fakeView.
TaskSnapshot fakeSnapshot(const std::vector<FakeProcess> &processes);

}  // namespace sorvik::test

#endif
