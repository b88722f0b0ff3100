// A client program whose thread is inside calls of the test site's library
// when SIGTERM arrives, and whose SIGTERM handler gives its slot back as
// programs do:
//
//   signalled_client CALL SLOT OTHER
//
// It logs in under SLOT and prints "in N" with the answer, then calls CALL
// without pause: "active" processActive(OTHER), "can"
// processCanExecute(OTHER), "list" GetControllableTaskList. The SIGTERM
// handler stamps SLOT, leaves the message "termK" (K the signals so far) and
// logs out of SLOT. It also asks for the number of records, whether a copy
// of OTHER may start and to set OTHER's limits to what they are, which a
// call nested in another answers 0, 0 and 2, and any other 2, 1 and 0.
// Between two calls the client reports a handled signal as
// "handled K active=A msg=M logout=L records=R can=C modify=D" with the
// handler's answers, then
// waits for a line on standard input before it logs in again and goes on
// ("in N"); at the end of its input it exits.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sorvik.h"

#if defined(__SANITIZE_THREAD__)
// A signal that lands after an exported call was entered but before the call
// marked its thread finds no call to nest in: the handler's calls then run
// as calls made outside any, which take the lock and allocate, as the header
// says such calls may (the interrupted one holds nothing yet, and is in no
// allocation). ThreadSanitizer reports every allocation in a handler,
// whatever was interrupted, so this one program leaves that report out; a
// nested call that took the lock or waited would still hang the test.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options() {
    return "report_signal_unsafe=0";
}
#endif

namespace {

const char *gSlot;
const char *gOther;
volatile sig_atomic_t gSignals = 0;
volatile sig_atomic_t gActive = -1, gMessage = -1, gLogOut = -1, gRecords = -1, gCan = -1, gModify = -1;

void onTerm(int) {
    const int saved = errno;
    const int count = gSignals + 1;
    // "term" and the count's digits, built without the C library.
    char text[16] = "term";
    char digits[8];
    int length = 0;
    for (int n = count; n > 0 && length < 7; n /= 10) digits[length++] = static_cast<char>('0' + n % 10);
    for (int i = 0; i < length; ++i) text[4 + i] = digits[length - 1 - i];
    text[4 + length] = '\0';
    gRecords = GetControllableProcessNum();
    gCan = processCanExecute(gOther);
    gModify = ModifyOneProcess(gOther, 0, 5);
    gActive = processActive(gSlot);
    gMessage = processMsg(gSlot, text);
    gLogOut = processLogOut(gSlot);
    gSignals = count;
    errno = saved;
}

_TASK_LIST gList[SORVIK_MAX_TASKS];

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc != 4) return 64;
    const std::string call = argv[1];
    gSlot = argv[2];
    const char *other = gOther = argv[3];
    if (call != "active" && call != "can" && call != "list") return 64;

    struct sigaction action {};
    action.sa_handler = onTerm;
    sigaction(SIGTERM, &action, nullptr);

    std::printf("in %d\n", static_cast<int>(processLogIn(gSlot)));
    int reported = 0;
    char line[64];
    for (;;) {
        if (call == "active")
            processActive(other);
        else if (call == "can")
            processCanExecute(other);
        else
            GetControllableTaskList(gList);
        if (gSignals == reported) continue;
        reported = gSignals;
        std::printf("handled %d active=%d msg=%d logout=%d records=%d can=%d modify=%d\n", reported,
                    static_cast<int>(gActive), static_cast<int>(gMessage), static_cast<int>(gLogOut),
                    static_cast<int>(gRecords), static_cast<int>(gCan), static_cast<int>(gModify));
        if (!std::fgets(line, sizeof line, stdin)) return 0;
        std::printf("in %d\n", static_cast<int>(processLogIn(gSlot)));
    }
}
