// The head of the journal's mapping, NAME.journal: the mark its builder
// writes last, the layout every later attach checks, and the sharers' slots;
// the journal follows it. Read by the attach and, from outside, by the
// tools' region reader.
#ifndef SORVIK_PLATFORM_WIN32_JOURNAL_HEADER_H
#define SORVIK_PLATFORM_WIN32_JOURNAL_HEADER_H

#include <windows.h>

#include <cstddef>

#include "platform/platform.h"

namespace sorvik::platform {

constexpr LONG kBuiltMark = 0x536f7242;  // "SorB"

// One attachment's slot. `token` is 0 while the slot is free, kTaking while
// an attachment takes it (and describes itself), and the attachment's own
// positive token while it holds it. The process and its creation time name
// the holder on the system's word: a process of that id created at that
// time is the same process, and once it has ended the slot may be taken by
// another. An attachment closed in a living process frees its slot itself.
constexpr LONG kTaking = static_cast<LONG>(0x80000000u);
struct Sharer {
    volatile LONG token;
    volatile LONG processId;
    volatile LONG createdLow;
    volatile LONG createdHigh;
};

struct JournalHeader {
    volatile LONG built;
    volatile LONG lastToken;  // the last token given out
    volatile LONG tableBytes;  // the layout the builder made, checked by every later attach
    volatile LONG journalBytes;
    Sharer sharers[kMaxSharers];
};
// The mark and the sharers, then the journal.
constexpr size_t kJournalHeader = (sizeof(JournalHeader) + 63) / 64 * 64;

}  // namespace sorvik::platform

#endif
