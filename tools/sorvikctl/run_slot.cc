/*
 * Holds the slot-taking steps that both platform launchers share. These are a first recount and
 * login, the stderr wording for a refusal or a timed-out wait, and a warning when the command
 * would not count as a copy. Each platform's takeSlot calls tryFirst once and, only on
 * FirstTry::wait, goes on polling processLogIn itself.
 */
#include "run_slot.h"

#include <cerrno>
#include <cstdio>

#include "records.h"
#include "sorvik.h"
#include "waits.h"

namespace sorvikctl {

std::string occupancy(const std::string &name) {
    const auto record = findRecord(name);
    if (!record) return "no record named " + name;
    const int32_t running = record->fields.exeCount;
    const std::string copies = running == 0 ? "no copy" : running == 1 ? "1 copy" : std::to_string(running) + " copies";
    // Zero and one take the singular verb: 1 copy of job runs, 3 copies of job run.
    return copies + " of " + name + (running == 1 || running == 0 ? " runs" : " run") + ", " +
           std::to_string(record->fields.permitExeCount) + " permitted";
}

Try firstTry(const std::string &name) {
    processCanExecute(name.c_str());
    // Cleared only after the recount, so an ETIMEDOUT seen below can come only from processLogIn.
    errno = 0;
    if (processLogIn(name.c_str())) return Try::taken;
    return errno == ETIMEDOUT ? Try::gaveUp : Try::refused;
}

FirstTry tryFirst(const std::string &name, bool mayWait, int refusedStatus, int *status) {
    const Try first = firstTry(name);
    if (first == Try::taken) return FirstTry::taken;
    *status = refusedStatus;
    if (first == Try::gaveUp) std::fprintf(stderr, "sorvikctl run: no slot yet: %s\n", gaveUpWaiting().c_str());
    if (mayWait) return FirstTry::wait;
    if (first == Try::refused) std::fprintf(stderr, "sorvikctl run: refused: %s\n", occupancy(name).c_str());
    return FirstTry::stop;
}

void noteTheName(const std::string &name, const std::vector<std::string> &command) {
    const auto record = findRecord(name);
    if (!record) {
        std::fprintf(stderr, "sorvikctl run: no record named %s limits it; starting it without a slot\n",
                     name.c_str());
    } else if (!countsAs(taskNameOf(command.front()), *record)) {
        std::fprintf(stderr,
                     "sorvikctl run: warning: the command's process is named %s, not %s: this launcher holds its "
                     "slot while it runs, but a copy started otherwise does not count as %s\n",
                     taskNameOf(command.front()).c_str(), record->baseName.c_str(), name.c_str());
    }
}

}  // namespace sorvikctl
