// Which names the kernel cut a census looks up in full: only those whose
// task could be one it counts, and never one fewer.
#include "census/cut_names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "census/recount.h"
#include "control/recounted_calls.h"
#include "census/snapshot.h"
#include "support/fake_processes.h"
#include "support/scratch_site.h"
#include "support/scratch.h"
#include "table/names.h"
#include "table/record_lookup.h"

namespace sorvik {
namespace {

TEST(CutNames, AKeyWantsTheCutNamesItsTasksCouldBear) {
    const struct {
        const char *what;
        std::string counted;
        std::string cut;
        bool wanted;
    } cases[] = {
        {"a long name begins with the cut one", "a_long_program_name", "a_long_program_", true},
        {"letters are folded", "A_Long_Program_Name", "a_long_PROGRAM_", true},
        {"a long name that differs within the cut", "a_long_program_name", "a_long_program-", false},
        {"a name of exactly 15 characters", "fifteen_letters", "fifteen_letters", true},
        {"a short name followed by its extension", "short", "short.extension", true},
        {"a short name followed by more name", "short", "short_and_long_", false},
        {"a short name that is the start of a second extension", "pack.tar", "pack.tar.gzippe", true},
        {"a short name followed by an extension that is not the last", "pack", "pack.tar.gzippe", false},
        {"a leading dot is no extension", ".hidden", ".hidden.extensi", true},
        {"an empty cut's leading dot is no task", "", ".configuration_", false},
        {"a short name folded before its extension", "Short", "SHORT.extension", true},
        {"a long name with a dot past the cut", "a_long_program_name.d", "a_long_program_", true},
        {"a name of 14 characters without an extension", "fourteen_lette", "fourteen_letter", false},
    };
    for (const auto &c : cases) {
        CutNameKeys keys;
        keys.add(c.counted);
        keys.add("unrelated_program");
        EXPECT_EQ(keys.mayCount(c.cut), c.wanted) << c.what;
        EXPECT_TRUE(keys.covers(c.counted)) << c.what;
    }
    CutNameKeys none;
    EXPECT_FALSE(none.mayCount("a_long_program_"));
    EXPECT_FALSE(none.covers("a_long_program_name"));
}

TEST(CutNames, MoreNamesThanTheKeysHoldWantEveryName) {
    CutNameKeys keys;
    for (int i = 0; i <= CutNameKeys::kMaxKeys; ++i) keys.add("program_" + std::to_string(i) + "_of_many");
    EXPECT_TRUE(keys.mayCount("anything_at_all"));
    EXPECT_TRUE(keys.covers("never_added"));
}

// Every long file name whose task (the name less its last extension, or the
// cut name's, should the full one not be found) is a counted name is wanted
// by the keys of that name.
TEST(CutNames, NoCutNameOfACountedTaskIsPassedOver) {
    std::mt19937 random(20261213);
    const std::string letters = "aAbB.._-x";
    auto word = [&](size_t length) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += letters[random() % letters.size()];
        return text;
    };
    for (int round = 0; round < 20000; ++round) {
        const std::string file = word(15 + random() % 12);
        const std::string cut = file.substr(0, 15);
        char task[sizeof(Task::taskName)];
        for (const std::string &shown : {file, cut}) {
            ASSERT_TRUE(taskNameOf(shown.data(), shown.size(), task));
            std::string counted = task;
            // Its folded twin is the same name.
            if (round % 2 == 1)
                for (char &c : counted) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
            CutNameKeys keys;
            keys.add(counted);
            ASSERT_TRUE(keys.mayCount(cut)) << "file " << file << ", counted " << counted;
        }
        // A random name that its task is not need not be wanted, but then no
        // task of this file may be that name.
        const std::string other = word(1 + random() % 20);
        CutNameKeys keys;
        keys.add(other);
        if (!keys.mayCount(cut)) {
            ASSERT_TRUE(taskNameOf(file.data(), file.size(), task));
            EXPECT_FALSE(sameFolded(task, other)) << file;
            ASSERT_TRUE(taskNameOf(cut.data(), cut.size(), task));
            EXPECT_FALSE(sameFolded(task, other)) << file;
        }
    }
}

// Through a walk that shows long names cut unless asked (as Linux does):
// the snapshot for a few names holds their tasks whole and counts them
// right, and leaves every other long name cut.
TEST(CutNames, ASnapshotForSomeNamesLooksUpOnlyTheirs) {
    test::gFakeProcesses = {
        {1, "a_long_program_name"},      {2, "a_long_program_name.bin"}, {3, "a_long_program_nothing"},
        {4, "short.long_extension"},     {5, "short_but_longer_name"},   {6, "another_long_program"},
        {7, "short"},                    {8, "A_LONG_PROGRAM_NAME.exe"},
    };
    test::gFakeProcessesFail = false;
    CutNameKeys keys;
    keys.add("a_long_program_name");
    keys.add("short");
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, test::fakePlatform(), &keys);
    ASSERT_EQ(snapshot.coverage, Coverage::complete);
    std::map<uint32_t, std::string> names;
    for (const Task &task : snapshot.tasks) names[task.processId] = task.taskName;
    const std::map<uint32_t, std::string> expected = {
        {1, "a_long_program_name"}, {2, "a_long_program_name"}, {3, "a_long_program_nothing"},
        {4, "short"},               {5, "short_but_longe"},     {6, "another_long_pr"},
        {7, "short"},               {8, "A_LONG_PROGRAM_NAME"},
    };
    EXPECT_EQ(names, expected);

    test::ScratchSite scratch;
    Client client;
    ASSERT_TRUE(attach(&client, scratch.site(), test::fakePlatform()));
    ProTable &table = *client.attachment.table;
    table.proCount = 3;
    std::strcpy(table.records[0].proName, "a_long_program_name");
    std::strcpy(table.records[1].proName, "d:\\bin\\short");
    std::strcpy(table.records[2].proName, "another_long_program");
    test::bindRecords(&client);
    snapshot.coverage = Coverage::complete;
    recountOne(&client, &table, 0, snapshot);
    EXPECT_EQ(table.records[0].exeCount, 3);
    recountAll(&client, &table, snapshot);
    EXPECT_EQ(table.records[0].exeCount, 3);
    EXPECT_EQ(table.records[1].exeCount, 2);
    // Not a name the snapshot was taken for: its processes bear cut names.
    EXPECT_FALSE(coversCopyNames(keys, &table));
    keys.add("another_long_program");
    EXPECT_FALSE(coversCopyNames(keys, &table)) << "a program may bear a whole name, directory and all";
    keys.add("D:\\BIN\\SHORT");
    EXPECT_TRUE(coversCopyNames(keys, &table));
    detach(&client);
}

// A record renamed by its client while a count's snapshot is taken: the
// snapshot did not look up the new name in full, so the count takes it
// again whole.
ProStru *gRenamedDuringWalk = nullptr;
const char *gNewName = nullptr;

platform::WalkCoverage renamingSource(platform::ProcessVisitor visit, void *context,
                                      platform::CutNameFilter wantFullName) {
    if (gRenamedDuringWalk) {
        std::strcpy(gRenamedDuringWalk->proName, gNewName);
        gRenamedDuringWalk = nullptr;
    }
    return test::fakeProcesses(visit, context, wantFullName);
}

const platform::Platform &renamingPlatform() {
    static const platform::Platform kRenaming = [] {
        platform::Platform renaming = test::fakePlatform();
        renaming.listProcesses = renamingSource;
        return renaming;
    }();
    return kRenaming;
}

TEST(CutNames, ARecordRenamedDuringTheSnapshotIsCountedFromAWholeOne) {
    const struct {
        const char *what;
        const char *before;
        const char *after;
        bool all;  // RefreshAllSorvikStr's recount, else a question
    } cases[] = {
        {"a recount of all records", "first_long_program_name", "second_long_program_name", true},
        {"a question, its whole name changed under the same baseName", "c:\\second_long_program_name",
         "second_long_program_name", false},
    };
    for (const auto &c : cases) {
        test::ScratchSite scratch;
        scratch.writeConfig(std::string(c.before) + " 0 5 0 0\n");
        Client client;
        ASSERT_TRUE(attach(&client, scratch.site(), renamingPlatform()));
        {
            TableLock lock(&client);
            gRenamedDuringWalk = handOutRecord(&client, lock.table(), 0);
        }
        gNewName = c.after;
        test::gFakeProcesses = {{1, "second_long_program_name"}, {2, "second_long_program_name.bin"},
                                {3, "first_long_program_name"}};
        test::gFakeProcessesFail = false;
        if (c.all)
            recountAll(&client);
        else
            EXPECT_EQ(runRecounted(&client, {RecountedCall::isExecuting, "second_long_program_name"}).value, 1)
                << c.what;
        EXPECT_EQ(client.attachment.table->records[0].exeCount, 2) << c.what;
        detach(&client);
    }
}

}  // namespace
}  // namespace sorvik
