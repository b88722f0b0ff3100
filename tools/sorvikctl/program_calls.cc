// The calls a controlled program makes about itself, made here on its
// behalf: the three questions, liveness, messages and reset.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "commands.h"
#include "records.h"
#include "waits.h"

namespace sorvikctl {
namespace {

std::string copies(int32_t count) {
    if (count == 0) return "no copy";
    return count == 1 ? "1 copy" : std::to_string(count) + " copies";
}

int answer(bool yes, const std::string &why) {
    std::printf("%s: %s\n", yes ? "yes" : "no", why.c_str());
    return yes ? kYes : kNo;
}

int noRecord(const std::string &name) {
    std::fprintf(stderr, "no record named %s; nothing changed\n", name.c_str());
    return kNoSuchRecord;
}

// A record named by a whole name that the calls by name cannot reach.
int unreachable(const Address &to) {
    std::fprintf(stderr, "%s; nothing done\n", to.refusal.c_str());
    return kNoSuchRecord;
}

}  // namespace

int ask(Question question, const std::string &name) {
    const Address to = address(name);
    if (!to.refusal.empty()) return unreachable(to);
    const char *n = to.call.c_str();
    errno = 0;
    const int32_t result = question == Question::canExecute    ? processCanExecute(n)
                           : question == Question::isExecuting ? processIsExecuting(n)
                                                               : IsProcessMustReExecute(n);
    if (gaveUp("count the copies of " + name)) return kGaveUp;
    // The question recounted the record; its count explains the answer.
    const auto record = findRecord(to.call);
    if (!record) return answer(result != 0, "no record named " + name + (result ? " limits it" : ""));
    const ProStru &f = record->fields;
    const std::string running = copies(f.exeCount) + " of " + name + " running";
    switch (question) {
    case Question::canExecute:
        return answer(result != 0, running + ", " + std::to_string(f.permitExeCount) + " permitted");
    case Question::isExecuting:
        return answer(result != 0, running);
    case Question::mustReExecute:
        return answer(result != 0, running + ", the minimum is " + std::to_string(f.minExeCount));
    }
    return kNo;
}

int reportActive(const std::string &name) {
    const Address to = address(name);
    if (!to.refusal.empty()) return unreachable(to);
    errno = 0;
    processActive(to.call.c_str());
    // A change that could not wait is kept, and made once the table is free.
    if (gaveUp("report " + name + " now; it is kept and made once the table is free")) return kGaveUp;
    if (!findRecord(to.call)) return noRecord(name);
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::printf("%s reported alive at %s\n", name.c_str(), stamp);
    return 0;
}

int leaveMessage(const std::string &name, const std::string &text) {
    const Address to = address(name);
    if (!to.refusal.empty()) return unreachable(to);
    errno = 0;
    processMsg(to.call.c_str(), text.c_str());
    // A change that could not wait is kept, and made once the table is free.
    if (gaveUp("leave a message for " + name + " now; it is kept and made once the table is free")) return kGaveUp;
    const auto record = findRecord(to.call);
    if (!record) return noRecord(name);
    const std::string kept = fieldText(record->fields.message, sizeof record->fields.message);
    if (kept.size() < text.size())
        std::printf("left the message \"%s\" for %s (cut to %zu characters)\n", kept.c_str(), name.c_str(),
                    kept.size());
    else
        std::printf("left the message \"%s\" for %s\n", kept.c_str(), name.c_str());
    return 0;
}

int resetRunState(const std::string &name) {
    const Address to = address(name);
    if (!to.refusal.empty()) return unreachable(to);
    errno = 0;
    processMsgReset(to.call.c_str());
    // A change that could not wait is kept, and made once the table is free.
    if (gaveUp("reset " + name + " now; it is kept and made once the table is free")) return kGaveUp;
    if (!findRecord(to.call)) return noRecord(name);
    std::printf("reset %s: running count 0, no message, liveness \"reset\"\n", name.c_str());
    return 0;
}

}  // namespace sorvikctl
