// A census through the real /proc that counts a few names looks up in full
// only the processes whose cut names could be theirs: the others are handed
// on by the 15 characters the kernel keeps, so neither their executable
// links nor their command lines were read.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "census/cut_names.h"
#include "census/recount.h"
#include "census/snapshot.h"
#include "support/probe_session.h"
#include "support/scratch_site.h"

namespace sorvik {
namespace {

TEST(CutNamesOnProc, OnlyTheCountedNamesAreLookedUpInFull) {
    // The run's own tag comes first, so that the 15 characters the kernel
    // keeps tell these names apart, and from any other run's.
    const std::string tag = test::uniqueName("c");
    const std::string counted = tag + "_counted_program_name";
    const std::string shortCounted = tag + "_s";
    const std::string other = tag + "_another_program_name";
    const std::string sameStart = counted.substr(0, 15) + "_but_another";
    const struct {
        std::string file;
        std::string task;  // as the snapshot must name it
    } programs[] = {
        {counted, counted},
        {counted + ".bin", counted},
        {shortCounted + ".long_extension", shortCounted},
        // Cut like a counted name, so looked up, and found to be another.
        {sameStart, sameStart},
        // Nothing a counted name could be: the kernel's cut name stands.
        {other, other.substr(0, 15)},
        {shortCounted + "_longer_program", (shortCounted + "_longer_program").substr(0, 15)},
    };
    test::Sleepers sleepers;
    std::map<uint32_t, std::string> expected;
    for (const auto &program : programs)
        expected[static_cast<uint32_t>(sleepers.start(program.file))] = program.task;

    CutNameKeys keys;
    keys.add(counted);
    keys.add(shortCounted);
    TaskSnapshot snapshot;
    takeSnapshot(&snapshot, platform::kSystem, &keys);
    ASSERT_NE(snapshot.coverage, Coverage::failed);
    std::map<uint32_t, std::string> seen;
    for (const Task &task : snapshot.tasks)
        if (expected.count(task.processId)) seen[task.processId] = task.taskName;
    EXPECT_EQ(seen, expected);

    // And the counts of the counted names are those of a whole snapshot.
    test::ScratchSite scratch;
    Client client;
    ASSERT_TRUE(attach(&client, scratch.site(), platform::kSystem));
    ProTable &table = *client.attachment.table;
    table.proCount = 2;
    counted.copy(table.records[0].proName, counted.size());
    ("x:\\" + shortCounted).copy(table.records[1].proName, shortCounted.size() + 3);
    test::bindRecords(&client);
    snapshot.coverage = Coverage::complete;
    recountAll(&client, &table, snapshot);
    EXPECT_EQ(table.records[0].exeCount, 2);
    EXPECT_EQ(table.records[1].exeCount, 1);
    TaskSnapshot whole;
    takeSnapshot(&whole, platform::kSystem);
    ASSERT_NE(whole.coverage, Coverage::failed);
    whole.coverage = Coverage::complete;
    recountAll(&client, &table, whole);
    EXPECT_EQ(table.records[0].exeCount, 2);
    EXPECT_EQ(table.records[1].exeCount, 1);
    detach(&client);
}

}  // namespace
}  // namespace sorvik
