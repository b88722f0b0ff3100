// The head of the journal's mapping, NAME.journal: the mark its builder
// writes last, the layout every later attach checks, the sharers' slots and
// the records handed to each; the journal follows it. Read by the attach
// and, from outside, by the tools' region reader.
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

// Beside each sharer slot, the record slots whose pointers were handed to
// its attachment, a bit each: a note stands while the slot's holder holds
// it and its process runs, on the system's word, since the pointers are
// good exactly while the attachment's views are mapped. Only the holder
// sets its row's bits, under the table lock; whoever takes the slot next
// clears the row first.
struct JournalHeader {
    volatile LONG built;
    volatile LONG lastToken;  // the last token given out
    volatile LONG tableBytes;  // the layout the builder made, checked by every later attach
    volatile LONG journalBytes;
    Sharer sharers[kMaxSharers];
    volatile LONG handedOut[kMaxSharers][kMaxHandedOut / 32];
};
// Processes of both widths share the header: no field's place may depend on
// the width.
static_assert(sizeof(Sharer) == 16, "a sharer is four 32-bit words");
static_assert(offsetof(JournalHeader, sharers) == 16, "the header's words, then the sharers");
static_assert(offsetof(JournalHeader, handedOut) == 16 + 16 * kMaxSharers, "the sharers, then their notes");
static_assert(sizeof(JournalHeader) == 16 + (16 + kMaxHandedOut / 8) * kMaxSharers, "no padding");
// The mark, the sharers and their notes, then the journal.
constexpr size_t kJournalHeader = (sizeof(JournalHeader) + 63) / 64 * 64;

}  // namespace sorvik::platform

#endif
