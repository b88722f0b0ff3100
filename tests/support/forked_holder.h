// A forked child that holds an attachment to a site, and maybe the table's
// lock, until the test kills it: a process that dies holding them.
#ifndef SORVIK_TESTS_SUPPORT_FORKED_HOLDER_H
#define SORVIK_TESTS_SUPPORT_FORKED_HOLDER_H

#include <functional>

#include "support/child_process.h"
#include "support/scratch.h"
#include "table/attachment.h"

namespace sorvik::test {

// What a holder does with its attachment before it waits to be killed, in
// this order: `before`; then, when `locked`, it takes the table lock (as the
// library's calls take it) and does `underLock`. Empty steps are skipped.
struct Holding {
    std::function<void(Client *)> before = nullptr;
    bool locked = false;
    std::function<void(Client *)> underLock = nullptr;
};

// Forks a child that attaches to `site`, does `holding`, tells the test and
// then waits, keeping all it holds, until killChild ends it. True once the
// child has told; false, with a test failure, when it could not attach or
// did not tell within ten seconds (it is killed then).
bool forkHolder(const Site &site, const Holding &holding, Child *holder);

}  // namespace sorvik::test

#endif
