#include "support/fake_processes.h"

namespace sorvik::test {

std::vector<FakeProcess> gFakeProcesses;
bool gFakeProcessesFail = false;
size_t gFakeProcessesVisited = 0;

bool fakeProcesses(platform::ProcessVisitor visit, void *context) {
    gFakeProcessesVisited = 0;
    if (gFakeProcessesFail) return false;
    for (const FakeProcess &p : gFakeProcesses) {
        ++gFakeProcessesVisited;
        if (!visit(context, p.processId, p.exeText.data(), p.exeText.size())) break;
    }
    return true;
}

platform::ProcessView::Kind gFakeView = platform::ProcessView::whole;

platform::ProcessView fakeView() {
    platform::ProcessView view;
    view.kind = gFakeView;
    return view;
}

const platform::Platform &fakePlatform() {
    static const platform::Platform kFake = [] {
        platform::Platform fake = platform::kSystem;
        fake.listProcesses = fakeProcesses;
        fake.processView = fakeView;
        return fake;
    }();
    return kFake;
}

TaskSnapshot fakeSnapshot(const std::vector<FakeProcess> &processes) {
    gFakeProcesses = processes;
    gFakeProcessesFail = false;
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, fakePlatform());
    return snapshot;
}

}  // namespace sorvik::test
