// The name index answers exactly as the walk of the table does, however
// the table was changed: by the library's own changes, which rebuild it,
// or through the pointers handed to clients, which it cannot see.
#include "table/name_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "control/admission.h"
#include "support/scratch.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/record_lookup.h"

namespace sorvik {
namespace {

const std::string kFull(100, 'q');  // fills the field, no terminator

// The whole field is zeroed before the copy, so a shorter name leaves no tail of the one before
// it; at most 100 bytes are copied, so kFull fills them with no zero after and a longer name is
// cut to 100.
void setName(ProStru *record, const std::string &name) {
    std::memset(record->proName, 0, sizeof record->proName);
    std::memcpy(record->proName, name.data(), name.size() < 100 ? name.size() : 100);
}

// Pairs a zeroed table with its index: add and remove change the table as the library does and
// rebuild the index, while renameThroughPointer only exposes the record and writes it, with no
// rebuild.
struct Indexed {
    std::unique_ptr<ProTable> table = std::make_unique<ProTable>();
    std::unique_ptr<NameIndex> index = std::make_unique<NameIndex>();
    Indexed() {
        // Zeroing leaves the table with proCount 0 and the index with every field 0, built
        // included, until the first rebuild.
        std::memset(table.get(), 0, sizeof *table);
        std::memset(index.get(), 0, sizeof *index);
    }
    void add(const std::string &name) {
        // Appends at slot proCount, so callers must keep proCount below kMaxRecords; the random
        // test checks that before each add.
        setName(&table->records[table->proCount++], name);
        rebuildNameIndex(index.get(), table.get());
    }
    void remove(int32_t at) {
        // Shifts every record after `at` down one slot, as a deletion does: with proCount 5 and at
        // 1, the 3 records in slots 2..4 move to 1..3; memmove because the two ranges overlap.
        std::memmove(&table->records[at], &table->records[at + 1],
                     sizeof(ProStru) * static_cast<size_t>(table->proCount - 1 - at));
        --table->proCount;
        rebuildNameIndex(index.get(), table.get());
    }
    // Renames a record as a client does, through the pointer it was handed.
    void renameThroughPointer(int32_t at, const std::string &name) {
        // The record is exposed before the write and nothing is rebuilt after it, so the index
        // must answer right for a name it has not indexed.
        exposeRecord(index.get(), table.get(), at, true);
        setName(&table->records[at], name);
    }
    // Every probe, from every start, answers as the walk.
    void expectAsTheWalk(const std::vector<std::string> &probes, const std::string &when) const {
        for (const std::string &probe : probes) {
            // The whole-name lookup is checked once per probe.
            EXPECT_EQ(indexedByWholeName(index.get(), table.get(), probe.c_str()),
                      findByWholeName(table.get(), probe.c_str()))
                << when << ": whole \"" << probe << '"';
            // Starts run from -1 to proCount, one before the first record and one past the last,
            // so out-of-range starts are checked too; ASSERT stops at the first mismatch rather
            // than reporting every start.
            for (int32_t from = -1; from <= table->proCount; ++from)
                ASSERT_EQ(indexedByBaseName(index.get(), table.get(), probe.c_str(), from),
                          findByBaseName(table.get(), probe.c_str(), from))
                    << when << ": base \"" << probe << "\" from " << from;
        }
        // A null name gives -1 from both indexed lookups.
        EXPECT_EQ(indexedByBaseName(index.get(), table.get(), nullptr), -1);
        EXPECT_EQ(indexedByWholeName(index.get(), table.get(), nullptr), -1);
    }
};

// Names that share a base and differ by case, directory or suffix, plus an empty name, a trailing
// backslash, a forward slash, UTF-8 bytes differing in case, kFull, and a 99-byte name ("c:\" plus
// 96 'q'): 24 in all, so records 0..23.
const std::vector<std::string> kAwkward = {
    "viewer", "d:\\apps\\Viewer", "tools\\", "", "a/b", "\\\\x", "xviewer", "d:\\xviewer", "VIEWER.exe",
    "d:\\apps\\report", "report\\sub", kFull, "q", "c:\\" + std::string(96, 'q'), "\\", "x\\viewer", "Viewer",
    "VIEWER", "d:\\apps\\viewer", "D:\\APPS\\VIEWER", "caf\xc3\xa9", "CAF\xc3\xa9", "caf\xc3\x89", "report"};
// Besides stored names, the probes hold names no record has ("nothing", "x", "d:") and kFull +
// "q", 101 bytes, longer than any stored name.
const std::vector<std::string> kProbes = {
    "viewer", "VIEWER", "Viewer", "", "a/b", "x", "report", "apps\\report", "sub", "viewer.exe", kFull,
    std::string(96, 'q'), "q", "xviewer", "d:", "tools", "\\", kFull + "q", "d:\\apps\\viewer", "D:\\Apps\\Viewer",
    "tools\\", "caf\xc3\xa9", "CAF\xc3\xa9", "caf\xc3\x89", "report\\sub", "c:\\" + std::string(96, 'Q'), "nothing"};

TEST(NameIndex, AnswersAsTheWalkOnAwkwardNames) {
    Indexed t;
    // Each add rebuilds, so the index covers all 24 records before the probes.
    for (const std::string &name : kAwkward) t.add(name);
    t.expectAsTheWalk(kProbes, "built");
}

TEST(NameIndex, SeesNamesWrittenThroughHandedPointers) {
    const struct {
        const char *what;
        int32_t record;
        std::string name;
    } cases[] = {
        {"an earlier record takes a name a later one has", 1, "xviewer"},
        {"the first record of a name loses it", 0, "renamed"},
        {"a record takes a name nobody had", 7, "brand_new"},
        {"a record takes a name differing only in case", 12, "XVIEWER"},
        {"a name fills the field without a terminator", 3, kFull},
        {"a whole name becomes another's", 5, "D:\\APPS\\REPORT"},
        {"the last record takes the first one's name", 23, "viewer"},
    };
    Indexed t;
    for (const std::string &name : kAwkward) t.add(name);
    // The cases change the same table in turn with no rebuild between them, so each one is checked
    // on top of the renames before it.
    for (const auto &c : cases) {
        t.renameThroughPointer(c.record, c.name);
        t.expectAsTheWalk(kProbes, c.what);
        // The new name is probed as well, since kProbes may not hold it.
        t.expectAsTheWalk({c.name}, c.what);
    }
    // The library's own changes keep what was exposed: a deletion moves
    // another record into a slot whose pointer a client still holds.
    t.remove(0);
    t.expectAsTheWalk(kProbes, "after a deletion");
    // A direct write with no new exposeRecord: slot 0 must still be consulted after the rebuild.
    setName(&t.table->records[0], "moved_under_a_pointer");
    t.expectAsTheWalk({"moved_under_a_pointer", "renamed", "viewer"}, "a write to the slot after the deletion");
}

TEST(NameIndex, AnIndexNotBuiltForTheTableIsNotUsed) {
    Indexed t;
    for (const std::string &name : kAwkward) t.add(name);
    // Records added without the library (as a test does) or an index whose
    // builder died half-way: the walk answers.
    setName(&t.table->records[t.table->proCount++], "added_behind_its_back");
    t.expectAsTheWalk({"added_behind_its_back", "viewer"}, "a record not indexed");
    rebuildNameIndex(t.index.get(), t.table.get());
    // Clearing built after a complete rebuild stands for an index whose builder stopped half-way;
    // the write to record 0 then goes through no exposure at all.
    t.index->built = 0;
    setName(&t.table->records[0], "renamed_while_unbuilt");
    t.expectAsTheWalk({"renamed_while_unbuilt", "viewer"}, "an unfinished index");
    // With a null index the indexed lookup must answer as the walk, here with the start left to
    // its default.
    EXPECT_EQ(indexedByBaseName(nullptr, t.table.get(), "viewer"), findByBaseName(t.table.get(), "viewer"));
}

// Random additions, deletions and renames through handed pointers on a
// table of few, colliding names: after each step, every lookup answers as
// the walk.
TEST(NameIndex, RandomChangesKeepTheAnswersOfTheWalk) {
    // A fixed seed makes a failure repeat step for step; the message built from `did` names the
    // step.
    std::mt19937 random(1213);
    // Few names, many sharing the base "app" or "tool" in other cases or directories, so records
    // collide often.
    const std::vector<std::string> names = {"app", "APP", "d:\\app", "D:\\App", "x\\app", "tool", "Tool.exe",
                                            "c:\\tool", "app\\", "a",   "A",      kFull,    "d:\\" + kFull};
    std::vector<std::string> probes = names;
    probes.insert(probes.end(), {"d:", "missing", "tool.exe", "x"});
    for (int round = 0; round < 20; ++round) {
        Indexed t;
        for (int step = 0; step < 300; ++step) {
            const int32_t count = t.table->proCount;
            const unsigned choice = random() % 10;
            const std::string &name = names[random() % names.size()];
            std::string did;
            // An empty table always adds, since delete and rename need count > 0 for the modulo; a
            // full table turns an add (choice < 4) into a delete, as choice < 6 then holds.
            // Otherwise adds take choices 0..3, deletes 4..5, renames 6..8 and rewrites 9.
            if ((choice < 4 || count == 0) && count < kMaxRecords) {
                t.add(name);
                did = "add " + name;
            } else if (choice < 6) {
                const int32_t at = static_cast<int32_t>(random() % static_cast<unsigned>(count));
                t.remove(at);
                did = "delete " + std::to_string(at);
            } else if (choice < 9) {
                const int32_t at = static_cast<int32_t>(random() % static_cast<unsigned>(count));
                t.renameThroughPointer(at, name);
                did = "rename " + std::to_string(at) + " to " + name;
            } else {
                // A handed pointer written again later, without a new hand-out.
                bool wrote = false;
                // Bit at % 32 of word at / 32 marks an exposed record; the first exposed record is
                // rewritten, and when none is exposed the step is skipped unchecked.
                for (int32_t at = 0; at < count && !wrote; ++at)
                    if (t.index->exposed[at / 32] >> (at % 32) & 1u) {
                        setName(&t.table->records[at], name);
                        did = "rewrite " + std::to_string(at) + " to " + name;
                        wrote = true;
                    }
                if (!wrote) continue;
            }
            t.expectAsTheWalk(probes, "round " + std::to_string(round) + " step " + std::to_string(step) + ": " + did);
            // An ASSERT failure inside expectAsTheWalk only leaves that helper, so the test stops
            // here instead of failing again on every later step.
            if (HasFatalFailure()) return;
        }
    }
}

// Through a client's attachment: the pointer GetProcessStruAt hands out,
// written by the client, and the library's changes around it.
TEST(NameIndex, AClientsRegionFindsRecordsRenamedThroughItsPointers) {
    test::ScratchSite scratch;
    Client client;
    ASSERT_TRUE(attach(&client, scratch.site(), platform::kSystem));
    ProTable *table = client.attachment.table;
    for (const char *name : {"first", "second", "d:\\apps\\third", "last"})
        ASSERT_EQ(finishChange(&client, appendRecord(&client, table, name, {0, 5, 0, 0})), kDone);
    EXPECT_EQ(firstByBaseName(&client, table, "last"), 3);
    ProStru *second = handOutRecord(&client, table, 1);
    ASSERT_NE(second, nullptr);
    // The write goes through the handed pointer, not through the library.
    std::strcpy(second->proName, "LAST");
    // "last" and "Last" are expected to find "LAST", so these lookups match regardless of case,
    // and record 1 now comes before record 3.
    EXPECT_EQ(firstByBaseName(&client, table, "last"), 1);
    EXPECT_EQ(firstByWholeName(&client, table, "Last"), 1);
    // logIn counts one execution on the first match, record 1, and none on record 3.
    EXPECT_EQ(logIn(&client, "last"), 1);
    EXPECT_EQ(table->records[1].exeCount, 1);
    EXPECT_EQ(table->records[3].exeCount, 0);
    char *third = handOutBaseName(&client, table, 2);
    ASSERT_NE(third, nullptr);
    // Only the base of record 2's name is overwritten; "third" must no longer be found.
    std::strcpy(third, "fourth");
    EXPECT_EQ(firstByBaseName(&client, table, "fourth"), 2);
    EXPECT_EQ(firstByBaseName(&client, table, "third"), -1);
    // The deletion moves records 1..3 to 0..2, so the renamed records are found at their new
    // slots, and a start of 1 skips the "LAST" now in slot 0 to find "last" in slot 2.
    ASSERT_EQ(finishChange(&client, deleteRecord(&client, table, 0)), kDone);
    EXPECT_EQ(firstByBaseName(&client, table, "first"), -1);
    EXPECT_EQ(firstByBaseName(&client, table, "fourth"), 1);
    EXPECT_EQ(firstByBaseName(&client, table, "last"), 0);
    EXPECT_EQ(firstByBaseName(&client, table, "last", 1), 2);
    detach(&client);
}

}  // namespace
}  // namespace sorvik
