// Crashes: clients of the real library killed with SIGKILL at random
// instants, many times over, in the middle of changes, of saves and all at
// once. The others go on, and the table and its file stay whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "control/admission.h"
#include "control/liveness.h"
#include "control/recounted_calls.h"
#include "reliability/clients.h"
#include "support/child_process.h"
#include "support/record_entry.h"
#include "support/probe_session.h"
#include "table/administration.h"
#include "table/config_file.h"
#include "table/record_lookup.h"
#include "census/recount.h"

namespace sorvik {
namespace {

constexpr int kKills = 200;

using Entry = test::RecordEntry;

std::string configOf(const std::vector<Entry> &entries) {
    std::string text;
    for (const Entry &e : entries)
        text += e.name + "    " + std::to_string(e.minimum) + "\t" + std::to_string(e.permit) + "   " +
                std::to_string(e.a) + "   " + std::to_string(e.b) + "\r\n";
    return text;
}

// A churn client deletes a record and adds it back, so at any moment the
// records in use are all the entries, or all but one for each client that
// churns, each whole and once.
void expectRotationOf(const std::vector<Entry> &entries, const ProTable &table, const std::string &where,
                      int32_t churners) {
    const int32_t n = static_cast<int32_t>(entries.size());
    ASSERT_TRUE(table.proCount <= n && table.proCount >= n - churners) << where << ": proCount " << table.proCount;
    std::set<std::string> seen;
    for (int32_t i = 0; i < table.proCount; ++i) {
        const ProStru &r = table.records[i];
        ASSERT_NE(memchr(r.proName, 0, sizeof r.proName), nullptr) << where << ": record " << i << " unterminated";
        EXPECT_TRUE(seen.insert(r.proName).second) << where << ": " << r.proName << " twice";
        bool known = false;
        for (const Entry &e : entries) {
            if (e.name != r.proName) continue;
            known = true;
            EXPECT_EQ(r.minExeCount, e.minimum) << where << ": " << e.name;
            EXPECT_EQ(r.permitExeCount, e.permit) << where << ": " << e.name;
            EXPECT_EQ(r.userParamA, e.a) << where << ": " << e.name;
            EXPECT_EQ(r.userParamB, e.b) << where << ": " << e.name;
        }
        EXPECT_TRUE(known) << where << ": record " << i << " is named '" << r.proName << "'";
    }
}

// The file is one the library wrote whole: it reads back to a table that
// writes exactly the same bytes.
void expectWholeFile(const std::vector<Entry> &entries, const std::string &where, int32_t churners) {
    const std::string file = test::readFile(test::kSiteConfig);
    ProTable read;
    const uint8_t host[4] = {0, 0, 0, 0};
    fillDefaults(&read, host);
    parseConfig(file.data(), file.size(), &read);
    EXPECT_EQ(formatConfig(read), file) << where << ": the file is not whole";
    expectRotationOf(entries, read, where + ", in the file", churners);
}

class Crashes : public test::OnTestSite {
  protected:
    std::vector<Entry> entries() const {
        return {{test::uniqueName("rota"), 1, 2, -1, 0},
                {test::uniqueName("rotb"), 0, 3, 5, 7},
                {test::uniqueName("rotc"), 2, 2, 11, -12},
                {test::uniqueName("rotd"), 0, 0, 0, 0},
                {test::uniqueName("rote"), 4, 9, 100, 200}};
    }
    std::vector<std::string> churnArgs(const std::vector<Entry> &list) const {
        std::vector<std::string> args{"churn"};
        for (const Entry &e : list)
            args.push_back(test::entryArgument(e));
        return args;
    }
    // Takes the lock as a call does and checks the table in it with
    // `check`, counting the kills that left the lock held and, of those, the
    // ones that left a change to roll back. Fails when the lock cannot be had.
    template <typename Check>
    void inspectLocked(const std::string &where, int *killedHolding, int *rolledBack, Check check) {
        ASSERT_TRUE(test::finishesWithin(std::chrono::seconds(10), [&] {
            const platform::LockResult got = platform::lockRegion(&observer.attachment.region);
            ASSERT_NE(got, platform::LockResult::failed);
            if (got == platform::LockResult::ownerDied) {
                ++*killedHolding;
                if (observer.attachment.journal->undo.pending) ++*rolledBack;
                repairAfterDeath(&observer);
            }
            check();
            platform::unlockRegion(&observer.attachment.region);
        })) << where << ": the lock could not be had";
    }
    std::mt19937 random{test::replayableSeed()};
};

TEST_F(Crashes, ClientsKilledAtRandomInstantsLeaveTheTableWholeAndTheOthersGoingOn) {
    const std::vector<Entry> list = entries();
    test::writeFile(test::kSiteConfig, configOf(list));
    ASSERT_TRUE(attach(&observer, test::testSite(), platform::kSystem));
    test::ProbeSession survivor;
    int killedHolding = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const std::string where = "after kill " + std::to_string(kill + 1);
        test::Child victim = test::startClient(churnArgs(list));
        // Most kills land in the middle of the churn; some while the client
        // is still loading the library.
        if (random() % 4 != 0) {
            std::string line;
            ASSERT_TRUE(test::readLine(victim, &line)) << where << ": the client did not start";
            ASSERT_EQ(line, "churning");
        }
        usleep(static_cast<useconds_t>(random() % 20000));
        ::kill(victim.pid, SIGKILL);
        test::waitChild(&victim);

        int rolledBack = 0;
        inspectLocked(where, &killedHolding, &rolledBack, [&] { expectRotationOf(list, *observer.attachment.table, where, 1); });
        if (HasFatalFailure()) return;
        expectWholeFile(list, where, 1);
        const std::string name = list[static_cast<size_t>(kill) % list.size()].name;
        EXPECT_EQ(survivor.ask("msg " + name + " alive"), "msg " + name + " 1") << where;
        if (HasFailure()) break;
    }
    // The table still takes changes, and that save leaves no temporary of
    // the killed ones behind.
    EXPECT_EQ(survivor.ask("add " + test::uniqueName("after") + " 0 1 0 0"),
              "add " + test::uniqueName("after") + " 0");
    const std::filesystem::path config(test::kSiteConfig);
    for (const auto &item : std::filesystem::directory_iterator(config.parent_path()))
        EXPECT_NE(item.path().filename().string().rfind(config.filename().string() + ".", 0), 0u)
            << item.path() << " left behind";
    std::printf("[ figures  ] %d clients killed, %d of them holding the lock\n", kKills, killedHolding);
    RecordProperty("killed", kKills);
    RecordProperty("killedHoldingTheLock", killedHolding);
}

// A holder killed anywhere, in a login, a logout or a recount, counts no
// longer than until the next recount; a live one keeps its slot through it.
TEST_F(Crashes, AHolderKilledAnywhereCountsNoLongerThanTheNextRecount) {
    const std::string name = test::uniqueName("slots");
    test::writeFile(test::kSiteConfig, name + " 0 2 -1 0\n");
    ASSERT_TRUE(attach(&observer, test::testSite(), platform::kSystem));
    test::ProbeSession holder;
    ASSERT_EQ(holder.ask("login " + name), "login " + name + " 1");
    int overcounted = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        const std::string where = "after kill " + std::to_string(kill + 1);
        test::Child victim = test::startClient({"slots", name});
        std::string line;
        ASSERT_TRUE(test::readLine(victim, &line)) << where << ": the client did not start";
        ASSERT_EQ(line, "slotting");
        usleep(static_cast<useconds_t>(random() % 5000));
        ::kill(victim.pid, SIGKILL);
        test::waitChild(&victim);
        overcounted += observer.attachment.table->records[0].exeCount > 1 ? 1 : 0;
        ASSERT_TRUE(test::finishesWithin(std::chrono::seconds(10), [&] { recountAll(&observer); })) << where;
        ASSERT_EQ(observer.attachment.table->records[0].exeCount, 1) << where << ": only the live holder counts";
        ASSERT_EQ(holder.ask("is " + name), "is " + name + " 1") << where;
    }
    EXPECT_EQ(holder.ask("logout " + name), "logout " + name + " 1");
    recountAll(&observer);
    EXPECT_EQ(observer.attachment.table->records[0].exeCount, 0);
    std::printf("[ figures  ] %d holders killed, %d of them counted until the recount\n", kKills, overcounted);
}

TEST_F(Crashes, ChangesOfAFullTableCutShortByDeathAreRolledBack) {
    // Saves fail at once here (the directory is missing), so nearly all the
    // time goes into the changes themselves: moving up to 349 records down
    // and appending one, the kind of change a kill must not leave half done.
    test::ScratchSite scratch;
    const std::string missing = scratch.directory + "/missing/Sorvik.sys";
    const Site site{missing.c_str(), scratch.regionName.c_str(), scratch.runDirectory.c_str()};
    std::vector<Entry> list;
    for (int i = 0; i < kMaxRecords; ++i) list.push_back({"program" + std::to_string(i), i % 5, i % 7, i, -i});
    scratch.writeConfig(configOf(list));
    const Site loading{scratch.configPath.c_str(), scratch.regionName.c_str(), scratch.runDirectory.c_str()};
    ASSERT_TRUE(attach(&observer, loading, platform::kSystem));
    ASSERT_EQ(observer.attachment.table->proCount, kMaxRecords);

    // Each kill is cheap here, and a change is a small part of each call, so
    // this one kills more often.
    constexpr int kChangerKills = 5 * kKills;
    int rolledBack = 0, killedHolding = 0;
    for (int kill = 0; kill < kChangerKills; ++kill) {
        const std::string where = "after kill " + std::to_string(kill + 1);
        test::Child changer = test::forkChild([&](int out) {
            Client mine;
            if (!attach(&mine, site, platform::kSystem)) return 1;
            const Entry *missing = nullptr;
            {
                // Whichever entry an earlier changer's death left out.
                TableLock lock(&mine);
                std::set<std::string> present;
                for (int32_t i = 0; i < lock.table()->proCount; ++i) present.insert(lock.table()->records[i].proName);
                for (const Entry &e : list)
                    if (!present.count(e.name)) missing = &e;
            }
            test::sendLine(out, "changing");
            for (;;) {
                // Each change under the lock, its (failing) save after it.
                Change change;
                {
                    TableLock lock(&mine);
                    ProTable *table = lock.table();
                    if (missing) {
                        change = appendRecord(&mine, table, missing->name.c_str(),
                                              RecordSettings{missing->minimum, missing->permit, missing->a, missing->b});
                        missing = nullptr;
                    } else {
                        for (const Entry &e : list)
                            if (e.name == table->records[0].proName) missing = &e;
                        change = deleteRecord(&mine, table, 0);
                    }
                }
                finishChange(&mine, change);
            }
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(changer, &line));
        usleep(static_cast<useconds_t>(random() % 3000));
        test::killChild(&changer);
        inspectLocked(where, &killedHolding, &rolledBack, [&] { expectRotationOf(list, *observer.attachment.table, where, 1); });
        if (HasFailure()) break;
    }
    std::printf("[ figures  ] %d changers killed, %d holding the lock, %d changes cut short rolled back\n", kChangerKills,
                killedHolding, rolledBack);
    RecordProperty("changesRolledBack", rolledBack);
}

// A reloader killed at random instants, over and over, between two files
// of the same programs in other orders and settings, each with one program
// of its own: every time, the table holds the one file's records or the
// other's, whole and in order, found by name where they lie, and the
// running count and message of a program that is in both stay with it.
TEST_F(Crashes, AReloadKilledAtAnyInstantLeavesTheOldRecordsOrTheNewWhole) {
    test::ScratchSite scratch;
    std::vector<Entry> files[2];
    for (int i = 0; i < 200; ++i) {
        files[0].push_back({"program" + std::to_string(i), i % 5, i % 7, i, -i});
        files[1].insert(files[1].begin(), {"program" + std::to_string(i), i % 3, 1 + i % 4, -i, i});
    }
    files[0].push_back({"steady", 0, 9, 0, 0});
    files[1].push_back({"steady", 1, 9, 1, 1});
    files[0].push_back({test::uniqueName("onlya"), 1, 1, 1, 1});
    files[1].insert(files[1].begin() + 50, {test::uniqueName("onlyb"), 2, 2, 2, 2});
    scratch.writeConfig(configOf(files[0]));
    ASSERT_TRUE(attach(&observer, scratch.site(), platform::kSystem));
    ASSERT_EQ(logIn(&observer, "steady"), 1);
    {
        TableLock lock(&observer);
        leaveMessage(&observer, lock.table(), "steady", "kept");
    }
    auto expectOneOfTheFiles = [&](const std::string &where) {
        const ProTable &table = *observer.attachment.table;
        const std::vector<Entry> &list = files[0][0].name == table.records[0].proName ? files[0] : files[1];
        ASSERT_EQ(table.proCount, static_cast<int32_t>(list.size())) << where;
        for (int32_t i = 0; i < table.proCount; ++i) {
            const ProStru &r = table.records[i];
            const Entry &e = list[static_cast<size_t>(i)];
            ASSERT_EQ(std::string(r.proName), e.name) << where << ": record " << i;
            ASSERT_EQ(r.minExeCount, e.minimum) << where << ": " << e.name;
            ASSERT_EQ(r.permitExeCount, e.permit) << where << ": " << e.name;
            ASSERT_EQ(r.userParamA, e.a) << where << ": " << e.name;
            ASSERT_EQ(r.userParamB, e.b) << where << ": " << e.name;
            ASSERT_EQ(firstByWholeName(&observer, &table, e.name.c_str()), i) << where << ": " << e.name;
            if (e.name == "steady") {
                ASSERT_EQ(r.exeCount, 1) << where << ": the slot's copy is lost";
                ASSERT_STREQ(r.message, "kept") << where;
            }
        }
    };
    const std::string next = scratch.configPath + ".next";
    // A reload's change is a small part of each reload (the reading and the
    // recount come first), so this one kills more often.
    constexpr int kReloaderKills = 5 * kKills;
    int killedHolding = 0, rolledBack = 0;
    for (int kill = 0; kill < kReloaderKills; ++kill) {
        const std::string where = "after kill " + std::to_string(kill + 1);
        test::Child reloader = test::forkChild([&](int out) {
            Client mine;
            if (!attach(&mine, scratch.site(), platform::kSystem)) return 1;
            test::sendLine(out, "reloading");
            for (int round = 0;; ++round) {
                // Each file written whole and renamed over the last, as an editor does.
                test::writeFile(next, configOf(files[round % 2]));
                std::rename(next.c_str(), scratch.configPath.c_str());
                runReload(&mine);
            }
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(reloader, &line));
        usleep(static_cast<useconds_t>(random() % 30000));
        test::killChild(&reloader);
        inspectLocked(where, &killedHolding, &rolledBack, [&] { expectOneOfTheFiles(where); });
        if (HasFailure()) break;
    }
    // The table still takes the file in, and a change after it is saved.
    scratch.writeConfig(configOf(files[1]));
    EXPECT_EQ(runReload(&observer).value, kDone);
    Change change;
    {
        TableLock lock(&observer);
        change = changeLimits(&observer, lock.table(), 0, 3, 3);
    }
    EXPECT_EQ(finishChange(&observer, change), kDone);
    EXPECT_EQ(scratch.readConfig(), formatConfig(*observer.attachment.table));
    std::printf("[ figures  ] %d reloaders killed, %d holding the lock, %d reloads cut short rolled back\n",
                kReloaderKills, killedHolding, rolledBack);
    RecordProperty("reloadsRolledBack", rolledBack);
}

TEST_F(Crashes, ASaveKilledAtAnyInstantLeavesTheOldOrTheNewFileWhole) {
    test::ScratchSite scratch;
    ProTable small, large;
    const uint8_t host[4] = {127, 0, 0, 1};
    fillDefaults(&small, host);
    fillDefaults(&large, host);
    const std::string smallText = "one    1\t2   3   4\r\ntwo    0\t1   -1   0\r\n";
    parseConfig(smallText.data(), smallText.size(), &small);
    std::string largeText;
    for (int i = 0; i < kMaxRecords; ++i)
        largeText += "d:\\a\\long\\directory\\name\\program" + std::to_string(i) + "    1\t2   -1   0\r\n";
    parseConfig(largeText.data(), largeText.size(), &large);
    ASSERT_EQ(formatConfig(small), smallText);
    ASSERT_EQ(formatConfig(large), largeText);
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), small));

    for (int kill = 0; kill < kKills; ++kill) {
        test::Child saver = test::forkChild([&](int out) {
            test::sendLine(out, "saving");
            for (;;) {
                saveTable(platform::kSystem, scratch.configPath.c_str(), large);
                saveTable(platform::kSystem, scratch.configPath.c_str(), small);
            }
            return 0;
        });
        std::string line;
        ASSERT_TRUE(test::readLine(saver, &line));
        usleep(static_cast<useconds_t>(random() % 10000));
        test::killChild(&saver);
        const std::string file = scratch.readConfig();
        ASSERT_TRUE(file == smallText || file == largeText)
            << "after kill " << kill + 1 << " the file holds " << file.size() << " bytes, neither old nor new";
    }
    // A save after all those deaths leaves only the file itself behind.
    ASSERT_TRUE(saveTable(platform::kSystem, scratch.configPath.c_str(), small));
    std::vector<std::string> left;
    for (const auto &item : std::filesystem::directory_iterator(scratch.directory))
        left.push_back(item.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"Sorvik.sys"}) << left.size() << " files left in the directory";
    std::printf("[ figures  ] %d saves killed, the file always old or new and whole\n", kKills);
}

TEST_F(Crashes, WhenEveryUserDiesAtOnceTheNextLoadStartsAfreshFromTheFile) {
    const std::vector<Entry> list = entries();
    for (int round = 0; round < 10; ++round) {
        const std::string where = "round " + std::to_string(round + 1);
        test::writeFile(test::kSiteConfig, configOf(list));
        std::vector<test::Child> users;
        for (int i = 0; i < 3; ++i) users.push_back(test::startClient(churnArgs(list)));
        for (test::Child &u : users) {
            std::string line;
            ASSERT_TRUE(test::readLine(u, &line)) << where;
        }
        usleep(static_cast<useconds_t>(random() % 20000));
        for (test::Child &u : users) ::kill(u.pid, SIGKILL);
        for (test::Child &u : users) test::waitChild(&u);

        expectWholeFile(list, where, static_cast<int32_t>(users.size()));
        const std::string fresh = test::uniqueName("fresh");
        test::writeFile(test::kSiteConfig, fresh + " 1 2 3 4\n");
        const std::string out = test::probe({"dump"});
        EXPECT_EQ(out.rfind("count 1\n0|" + fresh + "|" + fresh + "|min=1|permit=2|exe=0|active=0|a=3|b=4|preset=100|msg=|",
                            0),
                  0u)
            << where << ":\n"
            << out;
    }
}

TEST_F(Crashes, AClientKilledWhileLoadingTheTableLeavesTheNextLoadAFreshOne) {
    // Nobody else holds the region, so each victim builds it from the file
    // and is killed at a random instant of that, or just after.
    const std::vector<Entry> lists[2] = {entries(), {{test::uniqueName("other"), 3, 4, 5, 6}}};
    for (int round = 0; round < 50; ++round) {
        const std::string where = "round " + std::to_string(round + 1);
        const std::vector<Entry> &list = lists[round % 2];
        test::writeFile(test::kSiteConfig, configOf(list));
        const pid_t victim = test::startProcess(test::kProbe, {"dump"});
        usleep(static_cast<useconds_t>(random() % 3000));
        test::stopProcess(victim);
        const std::string out = test::probe({"dump"});
        const Entry &e = list[0];
        EXPECT_EQ(out.rfind("count " + std::to_string(list.size()) + "\n0|" + e.name + "|" + e.name + "|min=" +
                                std::to_string(e.minimum) + "|permit=" + std::to_string(e.permit) +
                                "|exe=0|active=0|a=" + std::to_string(e.a) + "|b=" + std::to_string(e.b) +
                                "|preset=100|msg=|",
                            0),
                  0u)
            << where << ":\n"
            << out;
        if (HasFailure()) break;
    }
}

}  // namespace
}  // namespace sorvik
