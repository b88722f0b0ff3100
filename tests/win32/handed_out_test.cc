// Records handed out on Windows: the name index leaves a record out while
// some process may still write its name through the pointer it was handed,
// and takes it back once every such process has ended or let the region go.
// Helper processes of this build's width are the processes handed records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/windows_support.h"
#include "table/attachment.h"
#include "table/record_lookup.h"

#ifndef SORVIK_HELPER
#error "SORVIK_HELPER names the helper program"
#endif

namespace sorvik {
namespace {

constexpr int32_t kRecords = 350;

std::string recordName(int32_t i) { return "rec" + std::to_string(i); }

class HandedOut : public test::ScratchSiteTest {
  protected:
    void SetUp() override {
        std::string config;
        for (int32_t i = 0; i < kRecords; ++i) config += recordName(i) + " 0 5 0 0\r\n";
        scratch.writeConfig(config);
    }

    // A helper attached to this test's region, running `commands`, and
    // ending (run) or holding until killed (startHelper).
    std::string runHelper(const std::vector<std::string> &commands) const {
        std::vector<std::string> argv{wintest::besideThisProgram(SORVIK_HELPER), "attach", scratch.regionName,
                                      scratch.configPath};
        argv.insert(argv.end(), commands.begin(), commands.end());
        int status = -2;
        std::string out = test::runProgram(argv, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    std::unique_ptr<test::ChildGuard> startHelper(std::vector<std::string> commands, std::string *printed) const {
        commands.insert(commands.begin(), {"attach", scratch.regionName, scratch.configPath});
        return wintest::startHolding(wintest::besideThisProgram(SORVIK_HELPER), commands, printed);
    }

    // The slots that some living process may still hold a pointer into, as
    // the platform answers this process.
    static std::vector<int32_t> noted(Client *c) {
        uint32_t held[platform::kMaxHandedOut / 32];
        EXPECT_TRUE(platform::handedOutRecords(&c->attachment.region, held)) << "the system could not tell";
        std::vector<int32_t> slots;
        for (int32_t i = 0; i < platform::kMaxHandedOut; ++i)
            if ((held[i / 32] >> (i % 32)) & 1u) slots.push_back(i);
        return slots;
    }

    // Enough locked calls for the exposures to be checked once.
    static int32_t exposedAfterACheck(Client *c) {
        for (uint32_t i = 0; i <= kCallsBetweenExposureChecks; ++i) TableLock lock(c);
        TableLock lock(c);
        return c->attachment.journal->names.exposedCount;
    }

    static int32_t lookUp(Client *c, const std::string &baseName) {
        TableLock lock(c);
        return firstByBaseName(c, lock.table(), baseName.c_str());
    }
};

// A note lasts while the process handed the pointer runs with the region
// attached: it ends with the process, killed or ended by itself, and with an
// attachment let go of in a process that lives on.
TEST_F(HandedOut, ANoteLastsWhileTheProcessHandedThePointerHoldsTheRegion) {
    Client *c = attached(0);
    EXPECT_TRUE(noted(c).empty());

    EXPECT_EQ(runHelper({"hand-out", "7", "1"}), "attached\nhanded out 1\n");
    EXPECT_TRUE(noted(c).empty()) << "the process handed record 7 has ended";

    std::string printed;
    auto holder = startHelper({"hand-out", "3", "1"}, &printed);
    ASSERT_EQ(printed, "attached\nhanded out 1\n");
    EXPECT_EQ(noted(c), (std::vector<int32_t>{3}));
    test::killChild(holder.get());
    EXPECT_TRUE(noted(c).empty()) << "the process handed record 3 was killed";

    Client *other = attached(1);
    {
        TableLock lock(other);
        handOutRecord(other, lock.table(), 0);
    }
    EXPECT_EQ(noted(c), (std::vector<int32_t>{0})) << "this process's own attachments count too";
    detach(other);
    EXPECT_TRUE(noted(c).empty()) << "the attachment's views are gone, and the pointer with them";
}

// A viewer that read every record and ended leaves no exposure behind: the
// index serves every name again, while the record a living client keeps a
// pointer into stays out of it until that client is killed.
TEST_F(HandedOut, ExposuresEndWithTheProcessesThatWereHandedThePointers) {
    Client *c = attached(0);
    EXPECT_EQ(runHelper({"hand-out", "0", std::to_string(kRecords)}), "attached\nhanded out 350\n");

    std::string printed;
    auto holder = startHelper({"hand-out", "5", "1"}, &printed);
    ASSERT_EQ(printed, "attached\nhanded out 1\n");

    EXPECT_EQ(exposedAfterACheck(c), 1) << "only the keeper's record may still be written";
    EXPECT_EQ(lookUp(c, recordName(kRecords - 1)), kRecords - 1);
    test::killChild(holder.get());
    EXPECT_EQ(exposedAfterACheck(c), 0);
    EXPECT_EQ(lookUp(c, recordName(5)), 5);
}

}  // namespace
}  // namespace sorvik
