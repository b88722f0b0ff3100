// What the tools read of a region from outside, on Windows: the journal,
// through its named mapping opened read-only, and whether anybody holds the
// region's objects, which Windows keeps exactly as long as a handle does.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/platform.h"
#include "support/windows_support.h"
#include "table/shared_layout.h"

namespace sorvik {
namespace {

using platform::RegionUse;

class RegionReader : public test::ScratchSiteTest {};

TEST_F(RegionReader, ReadsTheJournalWhileTheRegionLivesAndSaysWhetherItIsHeld) {
    const char *name = scratch.regionName.c_str();
    char read[16] = {};
    EXPECT_EQ(platform::regionUse("", name), RegionUse::unused) << "nothing made yet";
    EXPECT_FALSE(platform::readJournal("", name, read, sizeof read, 0));

    Client *client = attached(0);
    ASSERT_NE(client->attachment.journal, nullptr);
    const char mark[] = "journal marker";
    auto *bytes = reinterpret_cast<char *>(client->attachment.journal);
    const size_t at = offsetof(Journal, reload);
    std::memcpy(bytes + at, mark, sizeof mark);
    EXPECT_TRUE(platform::readJournal("", name, read, sizeof mark, at));
    EXPECT_STREQ(read, mark);
    EXPECT_FALSE(platform::readJournal("", name, read, sizeof read, sizeof(Journal) - 8)) << "past the journal's end";
    EXPECT_EQ(platform::regionUse("", name), RegionUse::inUse);

    detach(client);
    EXPECT_EQ(platform::regionUse("", name), RegionUse::unused) << "gone with the last handle";
    EXPECT_FALSE(platform::readJournal("", name, read, sizeof mark, at));
}

// Any object under one of the region's names is held by somebody, whatever
// made it; a journal mapping without the builder's mark is not read.
TEST_F(RegionReader, AnObjectOfAnotherProgramUnderTheNamesIsHeldAndNotRead) {
    const std::string name = scratch.regionName;
    char read[16] = {};
    for (const char *suffix : {"", ".journal", ".lock", ".attach", ".save"}) {
        SCOPED_TRACE(suffix);
        {
            const wintest::Held squatter = wintest::namedMapping(name + suffix, 1 << 20);
            ASSERT_TRUE(squatter.valid());
            EXPECT_EQ(platform::regionUse("", name.c_str()), RegionUse::inUse);
            EXPECT_FALSE(platform::readJournal("", name.c_str(), read, sizeof read, 0));
        }
        EXPECT_EQ(platform::regionUse("", name.c_str()), RegionUse::unused);
    }
}

}  // namespace
}  // namespace sorvik
