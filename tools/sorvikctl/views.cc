// list, tasks, controlled and watch.
#include <cerrno>
#include <chrono>
#include <optional>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <thread>

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include <algorithm>

#include "commands.h"
#include "file_state.h"
#include "site.h"
#include "listing.h"
#include "process_view.h"
#include "waits.h"

namespace sorvikctl {
namespace {

volatile std::sig_atomic_t gStop = 0;

void stop(int) { gStop = 1; }

// On standard error, so that the JSON for scripts stays as it is.
void noteProcessView() {
    const std::string note = processViewNote();
    if (!note.empty()) std::fprintf(stderr, "sorvikctl: %s\n", note.c_str());
}

// The running counts in the table are only as fresh as the last recount;
// none when the library gave up waiting for the table.
std::optional<std::vector<Record>> recountedRecords() {
    errno = 0;
    RefreshAllSorvikStr();
    if (gaveUp("count the copies")) return std::nullopt;
    std::vector<Record> records = readRecords();
    if (gaveUp("read the table")) return std::nullopt;
    return records;
}

// Waits in short steps, so that Ctrl-C ends the watch at once.
void pause(double seconds) {
    using namespace std::chrono;
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (!gStop && steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(50), until - steady_clock::now()));
}

}  // namespace

int listTable(bool json) {
    noteProcessView();
    const std::optional<std::vector<Record>> recounted = recountedRecords();
    if (!recounted) return kGaveUp;
    const std::vector<Record> &records = *recounted;
    // On standard error, so that the JSON for scripts stays as it is.
    const std::string unreadable = unreadableReason();
    if (!unreadable.empty())
        std::fprintf(stderr,
                     "the table could not be read from %s: %s. A table loaded while it could not be read lacks its "
                     "records, and every change is then refused saving (result 3) until the file can be read and is "
                     "read again with `sorvikctl reload`\n",
                     kConfigPath, unreadable.c_str());
    const std::string unread = unreadable.empty() ? unreadRest() : "";
    if (!unread.empty())
        std::fprintf(stderr,
                     "the table was loaded without the end of %s, which was read only up to %s. Every change is "
                     "refused saving (result 3), so that the file keeps what the table lacks, until the file is "
                     "mended and read again with `sorvikctl reload`\n",
                     kConfigPath, unread.c_str());
    if (unreadable.empty() && unread.empty() && changedSinceTable())
        std::fprintf(stderr,
                     "%s was changed since the table last read or wrote it, and the table does not hold that "
                     "change: `sorvikctl reload` takes the file's records into the table, running programs keeping "
                     "their counts; `sorvikctl save` writes the table over the file\n",
                     kConfigPath);
    if (const std::string unsaved = unsavedNote(); !unsaved.empty()) std::fprintf(stderr, "%s\n", unsaved.c_str());
    const std::vector<ReportAge> ages = reportAges(records);
    std::fputs((json ? tableJson(records, ages) : tableText(records, ages)).c_str(), stdout);
    return 0;
}

int listTasks(bool controlledOnly, bool json) {
    noteProcessView();
    errno = 0;
    const std::vector<_TASK_LIST> tasks = readTasks(controlledOnly);
    if (gaveUp("list the processes")) return kGaveUp;
    // A task list holds at most SORVIK_MAX_TASKS entries; a full one may
    // leave processes out, which the counts still see.
    if (tasks.size() == SORVIK_MAX_TASKS)
        std::fprintf(stderr,
                     "sorvikctl: the list shows only the first %d %s, all a task list holds; more may run (the "
                     "counts of sorvikctl list see every one)\n",
                     SORVIK_MAX_TASKS, controlledOnly ? "processes of controlled programs" : "processes");
    std::fputs((json ? tasksJson(tasks)
                : tasksText(tasks, controlledOnly ? "no process of a controlled program runs" : "no process runs")).c_str(), stdout);
    return 0;
}

int watchTable(int count, double interval) {
    std::signal(SIGINT, stop);
    std::signal(SIGTERM, stop);
    const bool terminal = isatty(fileno(stdout));
    for (int frame = 0; !gStop && (count == 0 || frame < count); ++frame) {
        if (frame > 0) pause(interval);
        if (gStop) break;
        const std::optional<std::vector<Record>> recounted = recountedRecords();
        if (!recounted) return kGaveUp;
        const std::vector<Record> &records = *recounted;
        const std::time_t now = std::time(nullptr);
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", std::localtime(&now));
        // On a terminal each frame replaces the last; in a file they follow each other.
        std::printf("%sSorvik table at %s, every %gs%s\n\n%s", terminal ? "\033[H\033[2J" : (frame > 0 ? "\n" : ""),
                    clock, interval, terminal ? " (Ctrl-C to stop)" : "", tableText(records, reportAges(records)).c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace sorvikctl
