// The configuration file edited by hand while a table loaded from it is in
// use, the way administrators edit files: sed -i (a new file renamed over the
// old), an append from the shell, an editor's write and rename, a rewrite in
// place that keeps the size and the modification time. Each is run as the
// real program on the real file; a save after it must leave it as edited,
// and a save after what changes no byte of it goes ahead.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/scratch.h"
#include "table/accessors.h"
#include "table/administration.h"
#include "table/config_file.h"

namespace sorvik {
namespace {

const std::string kOld = "viewer    1\t2   -1   0\r\nreport    1\t1   0   0\r\n";

// Runs `script` with the shell, "$1" the file; fails the test when it fails.
void edit(const std::string &script, const std::string &path) {
    int status = -1;
    const std::string out = test::runProgram({"/bin/sh", "-c", script, "sh", path}, &status);
    ASSERT_EQ(status, 0) << script << "\n" << out;
}

struct Edit {
    const char *what;
    std::string script;
    bool changesText;  // whether the file's bytes differ afterwards
};

const Edit kEdits[] = {
    {"sed -i", "sed -i 's/^viewer /viewer2 /' \"$1\"", true},
    {"an append from the shell", "printf 'added    0\\t1   0   0\\r\\n' >> \"$1\"", true},
    {"an editor's write and rename", "sed 's/\\t1   0   0/\\t5   0   0/' \"$1\" > \"$1.swp\" && mv \"$1.swp\" \"$1\"", true},
    // The same size, the same inode and the old modification time: only the
    // bytes tell.
    {"a rewrite in place keeping size and time",
     "cp -p \"$1\" \"$1.was\" && sed 's/^viewer/Viewer/' \"$1.was\" > \"$1.new\" && cat \"$1.new\" > \"$1\" && "
     "touch -r \"$1.was\" \"$1\" && rm \"$1.was\" \"$1.new\"",
     true},
    {"a touch", "touch \"$1\"", false},
    {"a copy of the same bytes renamed over it", "cp \"$1\" \"$1.copy\" && mv \"$1.copy\" \"$1\"", false},
};

class HandEdits : public ::testing::Test {
  protected:
    void start(const std::string &file) {
        scratch = std::make_unique<test::ScratchSite>();
        if (!file.empty()) scratch->writeConfig(file);
        ASSERT_TRUE(attach(&client, scratch->site(), platform::kSystem));
        table = client.attachment.table;
    }
    void TearDown() override { detach(&client); }

    // Changes viewer's permit, which saves the table; errno as the call left it.
    int32_t change(int32_t permit, int *error) {
        const int32_t index = findByBaseName(table, "viewer");
        EXPECT_GE(index, 0);
        errno = 0;
        const int32_t result = finishChange(&client, changeLimits(&client, table, index, 1, permit));
        *error = errno;
        return result;
    }

    std::unique_ptr<test::ScratchSite> scratch;
    Client client;
    ProTable *table = nullptr;
};

// After the table read the file, and after it last wrote it.
TEST_F(HandEdits, AFileEditedSinceTheTableReadOrWroteItIsNeverSavedOver) {
    for (const bool savedFirst : {false, true}) {
        for (const Edit &e : kEdits) {
            SCOPED_TRACE(std::string(e.what) + (savedFirst ? ", after a save" : ", after the load"));
            start(kOld);
            int error = 0;
            if (savedFirst) {
                ASSERT_EQ(change(4, &error), kDone) << std::strerror(error);
            }
            edit(e.script, scratch->configPath);
            const std::string edited = scratch->readConfig();
            EXPECT_EQ(edited != formatConfig(*table), e.changesText);

            const int32_t result = change(9, &error);
            EXPECT_EQ(table->records[0].permitExeCount, 9) << "the change stays in the table";
            if (e.changesText) {
                EXPECT_EQ(result, kNotSaved);
                EXPECT_EQ(error, kFileChanged) << std::strerror(error);
                EXPECT_EQ(scratch->readConfig(), edited) << "the edit is lost";
                // And so every save after it, until the table takes the file or is told to write over it.
                EXPECT_EQ(change(8, &error), kNotSaved);
                EXPECT_EQ(scratch->readConfig(), edited);
            } else {
                EXPECT_EQ(result, kDone) << std::strerror(error);
                EXPECT_EQ(scratch->readConfig(), formatConfig(*table));
            }
            detach(&client);
        }
    }
}

// A table loaded where there was no file takes a file written since for an
// edit; a file removed since holds nothing to lose, and is written anew.
TEST_F(HandEdits, AFileMadeWhereThereWasNoneIsAnEditAndOneRemovedIsWrittenAnew) {
    start("");
    std::remove(scratch->configPath.c_str());
    // The table read "no file": none is there, and a save writes one.
    int error = 0;
    {
        const int32_t added = finishChange(&client, appendRecord(&client, table, "viewer", {0, 1, 0, 0}));
        EXPECT_EQ(added, kDone);
    }
    EXPECT_EQ(scratch->readConfig(), "viewer    0\t1   0   0\r\n");
    edit("rm \"$1\"", scratch->configPath);
    EXPECT_EQ(change(3, &error), kDone) << std::strerror(error);
    EXPECT_EQ(scratch->readConfig(), formatConfig(*table));
    detach(&client);

    scratch = std::make_unique<test::ScratchSite>();
    ASSERT_TRUE(attach(&client, scratch->site(), platform::kSystem));
    table = client.attachment.table;
    edit("printf 'written    0\\t1   0   0\\n' > \"$1\"", scratch->configPath);
    errno = 0;
    EXPECT_EQ(finishChange(&client, appendRecord(&client, table, "viewer", {0, 1, 0, 0})), kNotSaved);
    EXPECT_EQ(errno, kFileChanged);
    EXPECT_EQ(scratch->readConfig(), "written    0\t1   0   0\n");
}

}  // namespace
}  // namespace sorvik
