#include "file_state.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "records.h"
#include "site.h"
#include "waits.h"
#include "platform/platform.h"
#include "sorvik.h"
#include "table/config_file.h"
#include "table/file_stamp.h"
#include "table/names.h"
#include "table/attachment.h"

namespace sorvikctl {
namespace {

// A name as it can be shown on one line.
std::string shown(std::string name) {
    for (char &c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return name;
}

}  // namespace

namespace {

// Which value of an entry a reading stopped at, by its place in the entry.
std::string valueName(int32_t place) {
    switch (place) {
        case 2:
            return "the minimum belongs";
        case 3:
            return "the permit belongs";
        case 4:
            return "the number A belongs";
        default:
            return "the number B may stand";
    }
}

// Why the file cannot be read by this user now, the way the library reads it.
std::string unreadableNow() {
    struct stat st;
    if (stat(kConfigPath, &st) != 0) return errno == ENOENT ? "" : std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file (a FIFO, a device or a socket)";
#ifdef _WIN32
    std::FILE *file = std::fopen(kConfigPath, "rb");
    if (!file) return std::strerror(errno);
    std::fclose(file);
#else
    // Never waits: the path may have become a FIFO since the stat.
    const int fd = open(kConfigPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
#endif
    return "";
}

// Why the table was not loaded from the whole file, as the journal keeps
// it. Null when it cannot be read.
std::unique_ptr<sorvik::LoadState> loadState() {
    auto load = std::make_unique<sorvik::LoadState>();
    if (!sorvik::platform::readJournal(kRunDir, kRegionName, load.get(), sizeof(sorvik::LoadState),
                                       offsetof(sorvik::Journal, load)))
        return nullptr;
    return load;
}

}  // namespace

std::string unreadableReason() {
    // A file another program held open without sharing it (an editor, a
    // backup, a virus scanner) past the load's retries: the table lacks its
    // records until a later call finds the file free and takes it in.
    const auto held = loadState();
    if (held && held->held != 0)
        return "another program held it open without sharing it when the table was loaded, past a second of "
               "retries (" + std::string(std::strerror(held->error ? held->error : EACCES)) + "); the first call "
               "of any program that finds it free takes it in";
    const std::string now = unreadableNow();
    if (!now.empty()) return now;
    // The reason the loader met, which the file as it is now does not show
    // (descriptors or memory ran out in the process that loaded it); a load
    // that stopped before the file's end is unreadRest's to tell.
    const auto load = loadState();
    if (load && load->error != 0 && load->report.stop == sorvik::ConfigStop::none)
        return std::string(std::strerror(load->error)) + " in the process that loaded the table";
    return "";
}

std::string stopText(const sorvik::ConfigReport &r) {
    const std::string found = shown(fieldText(r.found, sizeof r.found));
    const std::string line = "line " + std::to_string(r.line) + ": ";
    switch (r.stop) {
        case sorvik::ConfigStop::none:
            return "";
        case sorvik::ConfigStop::nameTooLong:
            return line + "the name beginning \"" + found + "\" is longer than " +
                   std::to_string(sorvik::kMaxNameLength) + " characters";
        case sorvik::ConfigStop::nameHoldsNul:
            return line + "the name beginning \"" + found + "\" holds a NUL byte";
        case sorvik::ConfigStop::notANumber:
            return line + "\"" + found + "\" stands where " + valueName(r.value) + ", and is not a whole number";
        case sorvik::ConfigStop::numberOutOfRange:
            return line + "\"" + found + "\" stands where " + valueName(r.value) +
                   ", and lies beyond -2147483648 to 2147483647";
        case sorvik::ConfigStop::endsInEntry:
            return line + "the file ends in the entry \"" + found + "\", before its fourth value";
        case sorvik::ConfigStop::pastLastRecord:
            return line + "the entry \"" + found + "\" comes after the " + std::to_string(SORVIK_MAX_RECORDS) +
                   "th, and the table has no more slots";
        case sorvik::ConfigStop::fileTooLarge:
            return line + "the file goes on beyond the " + std::to_string(sorvik::kMaxConfigRead >> 20) +
                   " MiB that are read";
    }
    return line + "the reader stopped for a reason this sorvikctl does not know";
}

std::string unreadRest() {
    const auto load = loadState();
    return load ? stopText(load->report) : "";
}

std::optional<sorvik::ReloadReport> lastRefusedReload() {
    sorvik::ReloadReport report{};
    if (!sorvik::platform::readJournal(kRunDir, kRegionName, &report, sizeof report, offsetof(sorvik::Journal, reload)))
        return std::nullopt;
    return report;
}

std::string unsavedNote() {
    sorvik::SaveState state{};
    if (!sorvik::platform::readJournal(kRunDir, kRegionName, &state, sizeof state, offsetof(sorvik::Journal, save)) ||
        state.changed <= state.saved)
        return "";
    const uint64_t count = state.changed - state.saved;
    std::string why;
    if (state.failed != 0 && state.error == SORVIK_FILE_CHANGED)
        why = "the file was changed since the table last read or wrote it, and saving would undo that (`sorvikctl "
              "reload` or `sorvikctl save`)";
    else if (state.failed != 0 && state.error != 0)
        why = "the last save failed: " + std::string(std::strerror(state.error)) +
              "; the next change or call that can write the file saves them";
    else if (const std::string who = whoKeepsTheTable(); !who.empty())
        why = "a save is held up: " + who;
    else
        why = "a save is under way, or the program that made them ended before it saved them; the next call of any "
              "program saves them";
    return std::to_string(count) + (count == 1 ? " change" : " changes") + " not saved to " + kConfigPath +
           ", though in effect in the table: " + why;
}

bool changedSinceTable() {
    sorvik::FileState known{};
    if (!sorvik::platform::readJournal(kRunDir, kRegionName, &known, sizeof known, offsetof(sorvik::Journal, file)))
        return false;
    // Only a regular file is read, as the library reads it: a FIFO there
    // would wait for a writer. One that is gone holds nothing a save loses.
    struct stat st;
    if (stat(kConfigPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::FILE *file = std::fopen(kConfigPath, "rb");
    if (!file) return false;
    std::string text;
    char chunk[65536];
    size_t got;
    while (text.size() <= sorvik::kMaxConfigRead && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    // As many bytes as the library stamps: one more than it reads.
    if (text.size() > sorvik::kMaxConfigRead + 1) text.resize(sorvik::kMaxConfigRead + 1);
    const sorvik::FileStamp now = sorvik::stampOf(text.data(), text.size());
    return !sorvik::sameStamp(now, known.known) && !(known.writing.present && sorvik::sameStamp(now, known.writing));
}

std::string unsavableRecord() {
    const int32_t count = GetControllableProcessNum();
    for (int32_t i = 0; i < count; ++i) {
        const ProStru *record = GetProcessStruAt(i);
        if (!record) break;
        const std::string name = fieldText(record->proName, sizeof record->proName);
        const std::string which = "record " + std::to_string(i);
        switch (sorvik::readBackFault(name)) {
            case sorvik::NameFault::none:
            case sorvik::NameFault::endsInBackslash:
                break;
            case sorvik::NameFault::empty:
                return which + " has an empty name";
            // A name in its field is too long only when it fills the field.
            case sorvik::NameFault::tooLong:
                return which + " has a name of " + std::to_string(name.size()) +
                       " characters without a terminator (it begins \"" + shown(name.substr(0, 20)) + "\")";
            case sorvik::NameFault::holdsNul:
                return which + " is named \"" + shown(name) + "\", which holds a NUL byte";
            case sorvik::NameFault::holdsSeparator:
                return which + " is named \"" + shown(name) + "\", which holds white space";
        }
    }
    return "";
}

}  // namespace sorvikctl
