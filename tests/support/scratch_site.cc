/*
 * Gives each ScratchSite its own directory, configuration path and region name, tagged with the
 * process id and a per-process serial, and on Linux a run directory too; the destructor deletes
 * them. The helpers reach into a Client's attachment, asking or changing its journal's tallies and
 * table records directly, as a recount would. Whole-file reads and writes and a thread-bounded
 * runner complete the support.
 */
#include "support/scratch_site.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace sorvik::test {
namespace {

// fetch_add hands each construction a distinct serial, even across threads: the first site gets 0,
// the next 1.
std::atomic<int> gScratchCounter{0};

}  // namespace

#ifdef _WIN32

ScratchSite::ScratchSite() {
    const int serial = gScratchCounter.fetch_add(1);
    char temp[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof temp, temp);
    std::string base(temp, length);
    // GetTempPathA's path ends in a backslash; dropping it keeps `directory` without a trailing
    // separator.
    if (!base.empty() && base.back() == '\\') base.pop_back();
    // For example, pid 4120 and serial 2 give tag "4120_2" and region "sorvik_t4120_2".
    const std::string tag = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(serial);
    directory = base + "\\sorvik-test-" + tag;
    CreateDirectoryA(directory.c_str(), nullptr);
    configPath = directory + "\\Sorvik.sys";
    regionName = "sorvik_t" + tag;
}

ScratchSite::~ScratchSite() {
    // A file a test made read-only is deleted like any other.
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const std::string path = directory + "\\" + found.cFileName;
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path.c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    RemoveDirectoryA(directory.c_str());
}

#else

ScratchSite::ScratchSite() {
    const int serial = gScratchCounter.fetch_add(1);
    // mkdtemp replaces the Xs in place and creates the directory with mode 0700.
    char pattern[] = "/tmp/sorvik-test-XXXXXX";
    directory = mkdtemp(pattern);
    configPath = directory + "/Sorvik.sys";
    regionName = "sorvik_t" + std::to_string(getpid()) + "_" + std::to_string(serial);
    char runPattern[] = "/tmp/sorvik-run-XXXXXX";
    runDirectory = mkdtemp(runPattern);
    // Widened from mkdtemp's 0700 so that processes of other users can enter the run directory.
    chmod(runDirectory.c_str(), 0755);
}

ScratchSite::~ScratchSite() {
    // The error_code overload reports failures instead of throwing them out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(runDirectory, ignored);
    std::filesystem::remove_all(directory, ignored);
}

#endif

void ScratchSite::writeConfig(const std::string &text) const { writeFile(configPath, text); }

std::string ScratchSite::readConfig() const { return readFile(configPath); }

bool holdsSlot(const Client &client) {
    // A client without a journal holds no slot, and its seat is never consulted.
    return client.attachment.journal && sorvik::holdsSlot(&client.attachment.journal->tallies, client.attachment.seat);
}

void bindRecords(Client *client) {
    rebindTallies(&client->attachment.journal->tallies, client->attachment.table);
    nextGeneration(&client->attachment.journal->tallies);
}

void setRunningCount(Client *client, int32_t record, uint32_t count) {
    Tallies &tallies = client->attachment.journal->tallies;
    ProTable *table = client->attachment.table;
    int16_t tally;
    uint16_t tag;
    // ASSERT_TRUE returns from this void function on failure, so an unbound `tally` is never used.
    ASSERT_TRUE(tallyOfRecord(&tallies, table, record, &tally, &tag)) << "record " << record << " is bound";
    TallyWord word = TallyWord::of(tallies.words[tally]);
    word.count = count;
    // The count is written both to the tally word and to the record's exeCount, keeping the two
    // views in agreement.
    tallies.words[tally] = word.word();
    table->records[record].exeCount = static_cast<int32_t>(count);
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool finishesWithin(std::chrono::milliseconds limit, const std::function<void()> &body) {
    // Shared ownership keeps the task alive for a detached thread after this function returns.
    auto task = std::make_shared<std::packaged_task<void()>>(body);
    std::future<void> done = task->get_future();
    std::thread runner([task] { (*task)(); });
    if (done.wait_for(limit) != std::future_status::ready) {
        runner.detach();  // stuck for good; the caller fails
        return false;
    }
    // Joined, not left to end on its own: a thread still ending may hold the
    // allocator's locks (a sanitizer's allocator takes no care at fork), and
    // a child the caller forks next would start with them held for ever.
    runner.join();
    return true;
}

}  // namespace sorvik::test
