/*
 * Finds the record a keep acts for and takes the lock of its base name, saying on stderr why when
 * either step fails. It also words the note keep prints when the record's limits come back or
 * change. takeRecordToKeep copies the record out before it takes the lock, so the caller holds the
 * record once 0 comes back.
 */
#include "keep_record.h"

#include <cstdio>
#include <cstring>

#include "commands.h"
#include "keep_lock.h"

namespace sorvikctl {

int takeRecordToKeep(const std::string &name, const std::vector<std::string> &command, Record *record) {
    const auto found = findRecord(name);
    if (!found) {
        std::fprintf(stderr, "sorvikctl keep: no record named %s; add one first (sorvikctl add %s MIN PERMIT)\n",
                     name.c_str(), name.c_str());
        return kNoSuchRecord;
    }
    *record = *found;
    // Each copy counts through the slot its run holds; one that ends without
    // its run, or a copy started otherwise, counts only under the record's
    // names.
    const std::string task = taskNameOf(command.front());
    // A mismatch only warns, and keep goes on.
    if (!countsAs(task, *record))
        std::fprintf(stderr,
                     "sorvikctl keep: warning: the command's process is named %s, not %s: each copy counts while its "
                     "run holds its slot, but a copy started otherwise does not count as %s\n",
                     task.c_str(), record->baseName.c_str(), record->baseName.c_str());
    const KeepLock lock = takeKeepLock(record->baseName);
    // Only a held lock gives 0. A failed attempt that carries an error gives kRunFailed, and a
    // lock held elsewhere gives kAlreadyKept.
    if (lock.taken) return 0;
    if (lock.error != 0) {
        std::fprintf(stderr, "sorvikctl keep: cannot take the lock %s: %s\n", lock.path.c_str(),
                     std::strerror(lock.error));
        return kRunFailed;
    }
    // The holder's pid is named only when it is known, that is, above zero.
    const std::string who = lock.holder > 0 ? " (process " + std::to_string(lock.holder) + ")" : "";
    std::fprintf(stderr, "sorvikctl keep: refused: another keep%s already keeps %s on this machine\n", who.c_str(),
                 record->baseName.c_str());
    return kAlreadyKept;
}

std::string limitsNote(bool hadRecord, int32_t min, int32_t permit, int32_t oldMin, int32_t oldPermit) {
    const std::string limits = "minimum " + std::to_string(min) + ", permit " + std::to_string(permit);
    if (!hadRecord) return "the record is back: " + limits;
    if (min == oldMin && permit == oldPermit) return "";
    // For min 2 and permit 3 after 1 and 3, this gives "limits changed: minimum 2, permit 3 (were
    // 1 and 3)".
    return "limits changed: " + limits + " (were " + std::to_string(oldMin) + " and " + std::to_string(oldPermit) + ")";
}

}  // namespace sorvikctl
