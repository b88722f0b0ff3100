// add, modify and delete: the library's result code as the exit status,
// and in words what it means for this record.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "file_state.h"
#include "records.h"
#include "site.h"
#include "waits.h"

namespace sorvikctl {
namespace {

// Gives a count with its number agreement: 1 yields "1 copy of NAME is running", and any other
// count, 0 included, yields for example "3 copies of NAME are running".
std::string copies(int32_t count, const std::string &name) {
    if (count == 1) return "1 copy of " + name + " is running";
    return std::to_string(count) + " copies of " + name + " are running";
}

// The running count the library recounted before it refused; it stays in the table.
int32_t recounted(const std::string &name, bool wholeName) {
    // With no record under the name, the count reported is 0.
    const auto record = findRecord(name, wholeName);
    return record ? record->fields.exeCount : 0;
}

// SORVIK_NOT_SAVED in words: the library refuses to save a table that would not
// read back, and a table that was loaded without its file's records, or
// without the end of its file.
void notSaved(const char *changed, int savedErrno) {
    // At most one of these three reasons is found. The record is looked for only on EINVAL. The
    // unreadable reason is sought only when no record was found. The unread end is sought only
    // when neither was found and errno is EBADMSG or EFBIG.
    const std::string record = savedErrno == EINVAL ? unsavableRecord() : "";
    const std::string unreadable = record.empty() ? unreadableReason() : "";
    const std::string unread =
        record.empty() && unreadable.empty() && (savedErrno == EBADMSG || savedErrno == EFBIG) ? unreadRest() : "";
    // A changed file is reported first, whatever the three reasons hold.
    if (savedErrno == SORVIK_FILE_CHANGED) {
        std::fprintf(stderr,
                     "%s in the shared table, but %s was not saved: the file was changed since the table last read "
                     "or wrote it, and saving would undo that. `sorvikctl reload` takes the file's records into the "
                     "table (without this change, unless the file has it too); `sorvikctl save` writes the table "
                     "over the file\n",
                     changed, kConfigPath);
    } else if (!unread.empty()) {
        std::fprintf(stderr,
                     "%s in the shared table, but %s was not saved: the table was loaded without the end of the "
                     "file, which was read only up to %s. No change is saved to it until the file is mended and "
                     "read again with `sorvikctl reload`\n",
                     changed, kConfigPath, unread.c_str());
    } else if (!record.empty()) {
        std::fprintf(stderr,
                     "%s, but %s was not saved: %s, which the file cannot hold; nothing is saved until that record "
                     "is given a name of 1 to 99 characters without white space\n",
                     changed, kConfigPath, record.c_str());
    } else if (!unreadable.empty()) {
        std::fprintf(stderr,
                     "%s in the shared table, but %s was not saved: %s (%s). The table was loaded without its "
                     "records, so no change is saved to it until the file can be read and is read again with "
                     "`sorvikctl reload`\n",
                     changed, kConfigPath, unreadable.c_str(), std::strerror(savedErrno));
    } else {
        std::fprintf(stderr,
                     "%s, but %s could not be written: %s; the change is in the shared table and will be saved "
                     "with the next change that can be written\n",
                     changed, kConfigPath, std::strerror(savedErrno));
    }
}

int report(int32_t result, int savedErrno, const std::string &done, const std::string &refused,
           const std::string &missing, const char *changed) {
    // The timeout is handled before the result is looked at, since it can come with
    // SORVIK_NOT_SAVED or with any other answer.
    if (savedErrno == ETIMEDOUT) {
        // The library gave up waiting for another process: before any change
        // (2), or with the change in the table but not saved (3).
        errno = ETIMEDOUT;
        gaveUp(result == SORVIK_NOT_SAVED ? std::string(changed) + " in the shared table, but not save it; the change "
                                                "stays in the table and is saved by the next program that can"
                                          : std::string("change the table; nothing was changed"));
        // When the change reached the table, the exit status stays SORVIK_NOT_SAVED; otherwise it
        // is kGaveUp.
        return result == SORVIK_NOT_SAVED ? result : kGaveUp;
    }
    switch (result) {
    case SORVIK_DONE:
        std::printf("%s\n", done.c_str());
        break;
    case SORVIK_COPIES_RUN:
        std::fprintf(stderr, "refused: %s\n", refused.c_str());
        break;
    case SORVIK_NO_RECORD:
        std::fprintf(stderr, "%s\n", missing.c_str());
        break;
    case SORVIK_NOT_SAVED:
        notSaved(changed, savedErrno);
        break;
    // Every known result is returned as the exit status; an unknown one becomes 70, so it is never
    // mistaken for a known code.
    default:
        std::fprintf(stderr, "the library answered %d, which this sorvikctl does not know\n", result);
        return 70;  // EX_SOFTWARE
    }
    return result;
}

// Why running copies refuse a permit; a negative permit allows none, as 0 does.
std::string tooMany(int32_t count, const std::string &name, int32_t permit) {
    // With count 2, for example, permit 1 gives "2 copies of x are running, more than the 1
    // permitted", and permit 0 or -1 gives "..., and none is permitted".
    if (permit <= 0) return copies(count, name) + ", and none is permitted";
    return copies(count, name) + ", more than the " + std::to_string(permit) + " permitted";
}

// A record named by a whole name that the calls by name cannot reach.
int unreachable(const Address &to) {
    std::fprintf(stderr, "%s; nothing changed\n", to.refusal.c_str());
    return kNoSuchRecord;
}

std::string limits(int32_t min, int32_t permit) {
    return "min " + std::to_string(min) + ", permit " + std::to_string(permit);
}

}  // namespace

int addRecord(const std::string &name, int32_t min, int32_t permit, int32_t a, int32_t b) {
    // errno is cleared so that gaveUp judges only this table read.
    errno = 0;
    // Whether the record existed is read before the add, so the message can tell "added" from
    // "updated".
    const bool existed = findRecord(name, true).has_value();
    if (gaveUp("read the table; nothing was changed")) return kGaveUp;
    // errno is cleared again so that savedErrno holds the add's own errno and not one left by the
    // read.
    errno = 0;
    const int32_t result = addOneProcess(name.c_str(), min, permit, a, b);
    // errno is saved at once, before the strings built below can change it.
    const int savedErrno = errno;
    const std::string settings = limits(min, permit) + ", A " + std::to_string(a) + ", B " + std::to_string(b);
    const std::string reason = unstorableReason(name);
    // For an add, SORVIK_NO_RECORD means the record could not be made. When the name is storable,
    // the table is full; otherwise the reason it cannot be stored is given.
    const std::string missing = reason.empty() ? "the table is full (" + std::to_string(SORVIK_MAX_RECORDS) + " records)"
                                               : "the name cannot be stored: " + reason;
    return report(result, savedErrno, (existed ? "updated " : "added ") + name + ": " + settings,
                  result == SORVIK_COPIES_RUN ? tooMany(recounted(name, true), name, permit) : "",
                  missing, existed ? "updated" : "added");
}

int modifyRecord(const std::string &name, int32_t min, int32_t permit) {
    errno = 0;
    // The name is resolved to the form the by-name calls take. A name those calls cannot reach
    // carries a refusal instead.
    const Address to = address(name);
    if (gaveUp("read the table; nothing was changed")) return kGaveUp;
    if (!to.refusal.empty()) return unreachable(to);
    errno = 0;
    const int32_t result = ModifyOneProcess(to.call.c_str(), min, permit);
    const int savedErrno = errno;
    return report(result, savedErrno, "changed " + name + ": " + limits(min, permit),
                  result == SORVIK_COPIES_RUN ? tooMany(recounted(to.call, false), name, permit) : "",
                  "no record named " + name, "changed");
}

int deleteRecord(const std::string &name) {
    errno = 0;
    const Address to = address(name);
    if (gaveUp("read the table; nothing was changed")) return kGaveUp;
    if (!to.refusal.empty()) return unreachable(to);
    errno = 0;
    const int32_t result = DeleteOneProcess(to.call.c_str());
    const int savedErrno = errno;
    return report(result, savedErrno, "deleted " + name,
                  result == SORVIK_COPIES_RUN ? copies(recounted(to.call, false), name) : "",
                  "no record named " + name, "deleted");
}

}  // namespace sorvikctl
