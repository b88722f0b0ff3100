/*
 * Stands in for the system's process walk with a list that tests set through globals.
 * fakeProcesses hands out gFakeProcesses, counts what it hands out, cuts long names as the kernel
 * does and reports gFakeCoverage. fakePlatform is the system platform with only listProcesses
 * swapped. fakeSnapshot sets the list, clears the failure flag and takes a snapshot through that
 * platform.
 */
#include "support/fake_processes.h"

namespace sorvik::test {

std::vector<FakeProcess> gFakeProcesses;
bool gFakeProcessesFail = false;
size_t gFakeProcessesVisited = 0;
size_t gFakeCutNamesShown = 0;
platform::WalkCoverage gFakeCoverage = platform::WalkCoverage::whole;

platform::WalkCoverage fakeProcesses(platform::ProcessVisitor visit, void *context,
                                     platform::CutNameFilter wantFullName) {
    // Both counters are reset on every walk, even one that fails.
    gFakeProcessesVisited = 0;
    gFakeCutNamesShown = 0;
    if (gFakeProcessesFail) return platform::WalkCoverage::failed;
    for (const FakeProcess &p : gFakeProcesses) {
        ++gFakeProcessesVisited;
        // As the kernel keeps them: a name of 15 characters or more is cut,
        // and is shown whole only when the walk's filter wants it.
        size_t length = p.exeText.size();
        // With no filter, a long name goes out whole. When the filter refuses the first
        // kKernelNameCut characters, the name goes out with length kKernelNameCut and is counted.
        if (length >= platform::kKernelNameCut && wantFullName &&
            !wantFullName(context, p.exeText.data(), platform::kKernelNameCut)) {
            length = platform::kKernelNameCut;
            ++gFakeCutNamesShown;
        }
        // A visitor that returns false stops the walk, and gFakeCoverage is still returned.
        if (!visit(context, {p.processId, p.parentId, p.exeText.data(), length})) break;
    }
    return gFakeCoverage;
}

const platform::Platform &fakePlatform() {
    // The platform is built on the first call and shared after that.
    static const platform::Platform kFake = [] {
        platform::Platform fake = platform::kSystem;
        fake.listProcesses = fakeProcesses;
        return fake;
    }();
    return kFake;
}

TaskSnapshot fakeSnapshot(const std::vector<FakeProcess> &processes) {
    gFakeProcesses = processes;
    // gFakeCoverage is not reset here, so a coverage a test set earlier still applies.
    gFakeProcessesFail = false;
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, fakePlatform());
    return snapshot;
}

}  // namespace sorvik::test
