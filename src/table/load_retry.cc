/*
 * Retries a configuration load that failed because another program held the file, and brings what
 * it reads into the live table. retryHeldLoad runs before the table lock is taken. It claims the
 * once-a-second try on the shared retry moment, reads the file while holding nothing, then takes a
 * TableLock. Under that lock it either ends the tries on a hard failure or hands the text to
 * takeInHeldFile. takeInHeldFile parses the text into a heap table of defaults, appends the
 * records the live table holds that the file lacks, and swaps the result in, storing the load's
 * new error and report.
 */
#include "table/load_retry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "table/accessors.h"
#include "table/config_file.h"
#include "table/file_stamp.h"
#include "table/kept_errno.h"
#include "table/reload.h"
#include "table/table_save.h"

namespace sorvik {

void retryHeldLoad(Client *client) {
    Attachment &attachment = client->attachment;
    LoadState &load = attachment.journal->load;
    if (std::atomic_ref<uint32_t>(load.held).load(std::memory_order_acquire) == 0) return;
    const platform::Platform &platform = *attachment.platform;
    // One try a steady second among every sharer: whoever moves the moment
    // on makes it.
    std::atomic_ref<int64_t> retryAfter(load.retryAfter);
    int64_t due = retryAfter.load(std::memory_order_relaxed);
    const int64_t now = platform.steadyTime();
    // Only the caller whose compare-exchange moves the moment from `due` to now + 1 reads the
    // file. With due 100 and now 100, one caller wins and the rest wait until 101.
    if (now < due || !retryAfter.compare_exchange_strong(due, now + 1)) return;
    KeptErrno kept;
    platform::FileText text;
    int error = 0;
    // One byte beyond kMaxConfigRead is asked for so that a longer file shows as size >
    // kMaxConfigRead and is parsed as cut.
    const platform::ReadResult read = platform.readFile(attachment.configPath, kMaxConfigRead + 1, &text, &error);
    if (read != platform::ReadResult::held) {
        // The nested lock finds no try due, the moment having moved on.
        TableLock lock(client);
        // held is checked again under the lock, since another thread may have taken the file in
        // meanwhile.
        if (lock.table() && load.held) {
            if (read == platform::ReadResult::failed) {
                // A failure that left no errno still ends the tries with an error, so the saves
                // stay refused.
                load.error = error != 0 ? error : EINVAL;
                std::atomic_ref<uint32_t>(load.held).store(0, std::memory_order_release);
            } else {
                takeInHeldFile(client, lock.table(), text.data, text.size);
            }
        }
    }
    std::free(text.data);
}

bool takeInHeldFile(Client *client, ProTable *table, const char *text, size_t size) {
    auto *file = static_cast<ProTable *>(std::malloc(sizeof(ProTable)));
    if (!file) return false;
    fillDefaults(file, table->records[0].hostAddr);
    ConfigReport report{};
    FileStamp read = noFile();
    if (text) {
        const bool cut = size > kMaxConfigRead;
        report = parseConfig(text, cut ? kMaxConfigRead : size, file, cut);
        read = stampOf(text, size);
    }
    int16_t fileIndex[kMaxRecords];
    matchRecords(*table, *file, fileIndex);
    // What was added meanwhile follows the file's records, where there is room.
    bool added = false;
    const int32_t records = recordsInUse(table);
    for (int32_t i = 0; i < records; ++i) {
        // A record the file already holds is skipped. Once the file is full, the unmatched records
        // that remain are skipped as well.
        if (fileIndex[i] >= 0 || file->proCount >= kMaxRecords) continue;
        const ProStru &own = table->records[i];
        ProStru &entry = file->records[file->proCount];
        std::memcpy(entry.proName, own.proName, sizeof entry.proName);
        entry.minExeCount = own.minExeCount;
        entry.permitExeCount = own.permitExeCount;
        entry.userParamA = own.userParamA;
        entry.userParamB = own.userParamB;
        fileIndex[i] = static_cast<int16_t>(file->proCount++);
        added = true;
    }
    const bool replaced = replaceRecords(client, table, *file, fileIndex, read);
    std::free(file);
    if (!replaced) return false;
    // A file read only in part refuses the saves, as at a build.
    LoadState &load = client->attachment.journal->load;
    load.error = loadErrorOf(report.stop);
    load.report = report;
    if (added) numberChange(client);
    return true;
}

}  // namespace sorvik
