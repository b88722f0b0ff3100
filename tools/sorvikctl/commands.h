// The commands of sorvikctl, each answering with its exit status.
#ifndef SORVIKCTL_COMMANDS_H
#define SORVIKCTL_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

namespace sorvikctl {

// Exit statuses besides the library's result codes 0 to 3.
constexpr int kYes = 0;
constexpr int kNo = 1;
constexpr int kNoSuchRecord = 2;
constexpr int kUsage = 64;  // EX_USAGE
constexpr int kNotAttached = 69;  // EX_UNAVAILABLE: this process could not get the shared table

// 0 when this process has the shared table; else says on stderr what is
// wrong and how to mend it, and answers kNotAttached.
int checkAttachment();

// run gives back its command's status, which may be anything from 0 to 125,
// 126 or 127 when it cannot be run, or 128 + N (at most 192) when signal N
// ended it. Its own refusal lies above all of those and below 255 (exit(-1),
// ssh), clear of systemd's 200 to 245, so that a unit can name it in
// SuccessExitStatus= or RestartPreventExitStatus=. A command that may itself
// exit 250 is told apart by another refusal status (--refused-status).
constexpr int kNoSlot = 250;
constexpr int kRunFailed = 125;  // as env(1) and timeout(1): the launcher itself failed

int listTable(bool json);
int listTasks(bool controlledOnly, bool json);
// Redraws the table every `interval` seconds, `count` times (0: until
// interrupted).
int watchTable(int count, double interval);

int addRecord(const std::string &name, int32_t min, int32_t permit, int32_t a, int32_t b);
int modifyRecord(const std::string &name, int32_t min, int32_t permit);
int deleteRecord(const std::string &name);

// Reads the configuration file into the table: the library's result (0
// done, 1 refused because copies run of records the file lacks, 2 the file
// cannot be read, 3 it can be read only in part).
int reloadFile();
// Writes the table over the configuration file: after a confirmation on the
// terminal when the file was changed since the table last read or wrote it,
// unless `yes`; kNo when that was not given (or stdin is no terminal).
// 0 once written, the library's 3 when it could not be.
int saveTable(bool yes);

enum class Question { canExecute, isExecuting, mustReExecute };
int ask(Question question, const std::string &name);

// Whether run waits for a slot, and at most how many seconds (0: no limit).
struct RunWait {
    bool enabled = false;
    double limit = 0;
};
// Takes a slot of `name`, runs `command` as a child while holding it, and
// gives it back when the child ends; the child's status, or `refusedStatus`
// when no slot was had. The command runs in a process group of its own,
// with the terminal when this process has it in the foreground; every
// signal sent to this process (or its group) reaches the command once.
// `slotFd`, unless -1, is written a line and closed once the slot is taken,
// and closed before the command starts in any case.
int runCommand(const std::string &name, const RunWait &wait, int refusedStatus, int slotFd,
               const std::vector<std::string> &command);

// keep's own exit statuses besides 0 (stopped by a signal, every slot given
// back), kNoSuchRecord (no record has the name when it starts), kUsage and
// kNotAttached. Another keep of the name holds the lock: the condition
// clears when that one ends, so a unit may try again later (EX_TEMPFAIL).
constexpr int kAlreadyKept = 75;

struct KeepOptions {
    double stale = 0;  // seconds without a liveness report before copies are restarted; 0: never
    double backoffMin = 1;
    double backoffMax = 60;  // also how long a copy must run to reset the back-off
    double grace = 10;       // seconds between SIGTERM and SIGKILL
    bool enforce = false;    // stop own copies above the permit, and all of them when the record goes
};
// Keeps at least the record's minimum of copies of `command` running, each
// started through `sorvikctl run` so that it holds a slot, until SIGTERM,
// SIGINT or SIGHUP; then stops them and answers 0.
int keepRunning(const std::string &name, const KeepOptions &options, const std::vector<std::string> &command);

// Writes the table in the Prometheus text format to standard output, or
// replaces `outputPath` with it whole when that is not empty.
int writeMetrics(const std::string &outputPath);

// From now on, says once on stderr who holds the table's lock when it has
// been held for a couple of seconds while this command runs.
void watchTheLock();

// `action` install: loads the task iterator and pins it where this site's
// library reads it, readable by root and the run directory's group alone,
// replacing one pinned before; remove: unpins it; status: whether one is
// pinned and answers this process. 0 done (status: it answers), 1 not.
int census(const std::string &action);

int reportActive(const std::string &name);
int leaveMessage(const std::string &name, const std::string &text);
int resetRunState(const std::string &name);

}  // namespace sorvikctl

#endif
