/*
 * Forks a child that attaches to a site, runs the Holding steps, prints "holding" and pauses until
 * it is killed, keeping its attachment and any lock. The parent returns only after reading that
 * line or killing the child.
 */
#include "support/forked_holder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace sorvik::test {

bool forkHolder(const Site &site, const Holding &holding, Child *holder) {
    *holder = forkChild([&](int out) {
        Client mine;
        // A child that cannot attach exits without printing the line, so the parent's readLine
        // fails.
        if (!attach(&mine, site, platform::kSystem)) return 1;
        if (holding.before) holding.before(&mine);
        if (!holding.locked) {
            sendLine(out, "holding");
            pause();
            return 0;
        }
        // pause never returns on its own, so the lock stays held until the child dies.
        TableLock lock(&mine);
        if (holding.underLock) holding.underLock(&mine);
        sendLine(out, "holding");
        pause();
        return 0;
    });
    std::string line;
    if (readLine(*holder, &line) && line == "holding") return true;
    ADD_FAILURE() << "the holder did not attach and tell";
    killChild(holder);
    return false;
}

}  // namespace sorvik::test
