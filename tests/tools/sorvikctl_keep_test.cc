// sorvikctl keep end to end: real copies started through `sorvikctl run`,
// killed, restarted and stopped by signals, against the test site's table,
// with other launchers and copies started by hand competing for the slots.
#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/json_reader.h"
#include "support/probe_session.h"
#include "support/text.h"
#include "support/tool_launch.h"

namespace sorvik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::eventually;
using test::Launch;
using test::uniqueName;

const std::string kCtl = SORVIKCTL;
constexpr int kAlreadyKept = 75;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The live processes (zombies aside) that the kernel names `name`, cut to
// its 15 characters, with their command lines' words.
struct Process {
    pid_t pid;
    std::vector<std::string> words;
};
std::vector<Process> processesNamed(const std::string &name) {
    std::vector<Process> found;
    const std::string cut = name.substr(0, 15);
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = test::readFile(entry.path().string() + "/stat");
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
        if (stat.substr(open + 1, close - open - 1) != cut) continue;
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') continue;
        Process process{std::stoi(pid), {}};
        const std::string line = test::readFile(entry.path().string() + "/cmdline");
        for (size_t at = 0, end; at < line.size() && (end = line.find('\0', at)) != std::string::npos; at = end + 1)
            process.words.push_back(line.substr(at, end - at));
        found.push_back(process);
    }
    return found;
}

// The same, pids alone, read fast enough to look every 20 ms on a machine
// of many processes: one read of each process's stat.
std::vector<pid_t> copiesNamed(const std::string &name) {
    std::vector<pid_t> found;
    const std::string cut = name.substr(0, 15);
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    char stat[512];
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const int fd = openat(dirfd(proc), (std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (got <= 0) continue;
        const std::string_view text(stat, static_cast<size_t>(got));
        const size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string_view::npos || close == std::string_view::npos || close + 2 >= text.size()) continue;
        if (text.substr(open + 1, close - open - 1) != cut || text[close + 2] == 'Z' || text[close + 2] == 'X') continue;
        found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    closedir(proc);
    return found;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> result;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        result.push_back(text.substr(at, end - at));
    return result;
}

class SorvikctlKeep : public ::testing::Test {
  protected:
    void SetUp() override {
        // A child that dumps core leaves no file behind.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
        char pattern[] = "/tmp/sorvikctl-keep-XXXXXX";
        jobs = mkdtemp(pattern);
        useTable(job + " 2 3 0 0\n");
    }
    void TearDown() override {
        holder.reset();
        // Whatever a failed test left running under the job's name.
        for (const Process &process : processesNamed(job)) kill(process.pid, SIGKILL);
        for (const pid_t group : groups) kill(-group, SIGKILL);
        test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
        std::filesystem::remove_all(test::kSiteConfig);
        std::filesystem::remove(lockPath());
        std::filesystem::remove_all(jobs);
    }
    // A fresh table from `config`, kept while the test runs by a process
    // that holds the library loaded, as the programs of a site do.
    void useTable(const std::string &config) {
        holder.reset();
        holder = test::freshTable(config);
    }
    std::string lockPath() const { return test::kSiteRunDir + "/keep." + job + ".lock"; }

    // A script named `fileName` in the jobs directory that notes its pid in
    // FILE.started, then runs `body`. bash, so that "read -t S <> $0.fifo"
    // waits S seconds without another process (a fork of the script would
    // be a second process of its name for a moment).
    std::string script(const std::string &fileName, const std::string &body) {
        const std::string path = jobs + "/" + fileName;
        mkfifo((path + ".fifo").c_str(), 0600);
        test::writeFile(path, "#!/bin/bash\necho $$ >> \"$0.started\"\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    size_t started(const std::string &path) { return linesOf(test::readFile(path + ".started")).size(); }
    size_t running() { return processesNamed(job).size(); }
    // The copies `keep` has started, as it says.
    static size_t startsBy(const Launch &keep) {
        const std::string err = keep.err();
        size_t n = 0;
        for (size_t at = 0; (at = err.find(": started copy ", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // The running count the table holds, as it stands (no recount).
    int exeCount() {
        const std::string answer = holder->ask("exe 0");
        return answer.rfind("exe 0 ", 0) == 0 ? std::stoi(answer.substr(6)) : -1;
    }
    // keep with short pauses, unless `options` name their own.
    std::vector<std::string> keepArgs(const std::string &command, const std::vector<std::string> &options = {}) {
        std::vector<std::string> args{"keep"};
        args.insert(args.end(), options.begin(), options.end());
        for (const std::string option : {"--backoff", "--grace"})
            if (std::find(options.begin(), options.end(), option) == options.end())
                args.insert(args.end(), {option, option == "--grace" ? "1" : "0.1:0.4"});
        args.insert(args.end(), {job, "--", command});
        return args;
    }
    // Stops `keep` as an administrator or systemd does; its exit status.
    int stopKeep(Launch &keep, int signal = SIGTERM) {
        kill(keep.pid(), signal);
        return keep.wait(20s);
    }

    std::string jobs;
    const std::string job = uniqueName("job");
    std::unique_ptr<test::ProbeSession> holder;
    std::vector<pid_t> groups;  // process groups a test started, ended in any case
};

TEST_F(SorvikctlKeep, KeepsTheMinimumAcrossKillsCountingEveryCopy) {
    const std::string command = script(job, "read line < \"$0.fifo\"");
    Launch keep(kCtl, keepArgs(command));
    ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << keep.describe();

    // sorvikctl list counts them as any copies.
    Launch list(kCtl, {"list", "--json"});
    ASSERT_EQ(list.wait(), 0) << list.describe();
    const auto listed = test::parseJson(list.out());
    ASSERT_TRUE(listed) << list.out();
    EXPECT_EQ((*listed)["records"][0]["running"].numeric, 2) << list.out();

    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kill(processesNamed(job).front().pid, SIGKILL);
        ASSERT_TRUE(eventually([&] { return started(command) == 2 + round && running() == 2; }, 10s))
            << keep.describe();
    }

    // A copy started by hand counts as well: one of keep's copies that ends
    // then is not replaced, for the minimum still runs.
    const pid_t byHand = test::startProcess(command);
    ASSERT_TRUE(eventually([&] { return running() == 3; }, 10s));
    const size_t before = startsBy(keep);
    for (const Process &process : processesNamed(job))
        if (process.pid != byHand) {
            kill(process.pid, SIGKILL);
            break;
        }
    // Time for a recount, a back-off and a start several times over.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(startsBy(keep), before) << keep.describe();
    EXPECT_EQ(running(), 2u);
    // When the hand-started copy ends, keep sees it in its next recount.
    test::stopProcess(byHand);
    EXPECT_TRUE(eventually([&] { return startsBy(keep) == before + 1 && running() == 2; }, 10s))
        << keep.describe();

    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
}

TEST_F(SorvikctlKeep, MeetsARaisedMinimumWithoutFillingThePermit) {
    useTable(job + " 1 4 0 0\n");
    const std::string command = script(job, "read line < \"$0.fifo\"");
    Launch keep(kCtl, keepArgs(command));
    ASSERT_TRUE(eventually([&] { return running() == 1; }, 10s)) << keep.describe();

    Launch modify(kCtl, {"modify", job, "3", "4"});
    ASSERT_EQ(modify.wait(), 0) << modify.describe();
    const auto changed = Clock::now();
    // keep promises 2 s; the bound is generous for a loaded machine, and the
    // time taken is reported.
    ASSERT_TRUE(eventually([&] { return running() == 3; }, 10s)) << keep.describe();
    const double seconds = secondsSince(changed);
    RecordProperty("seconds_to_meet_raised_minimum", std::to_string(seconds));
    std::printf("raised minimum met %.2fs after the change\n", seconds);
    EXPECT_NE(keep.err().find("limits changed: minimum 3, permit 4 (were 1 and 4)\n"), std::string::npos)
        << keep.err();

    // The minimum, not the permit.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(running(), 3u) << keep.describe();
    EXPECT_EQ(started(command), 3u);
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
}

// The load a site puts on one record, for a minute, on a machine of some
// six hundred processes: two keeps (one refused) holding a minimum of two
// copies that end every 0.3 s, three `run` loops, two loops of copies that
// log themselves in as a program linked with the library does (the probe
// program under the record's name), and bystanders recounting the table
// every 0.2 s with `list` and `metrics`, each of which used to forget
// the slot of a launcher between its login and its command's start, or take
// a second one from a launcher between its command's end and its logout.
// An observer reads /proc every 20 ms. Above the permit there may only be
// copies that log themselves in, from their start until they learn whether
// they may run, and after they were refused or gave their slot back, on
// their way out; below the minimum, never for more than 2 s.
TEST_F(SorvikctlKeep, HoldsThePermitAndTheMinimumWhileLaunchersCompeteAndBystandersRecount) {
    constexpr size_t kPermit = 3, kMinimum = 2;
    constexpr auto kSoak = 60s;
    useTable(job + " 2 3 0 0\n");
    // Others of another name: a walk of /proc as long as a real machine's.
    test::Sleepers crowd;
    const std::string other = uniqueName("crowd");
    for (int i = 0; i < 600; ++i) crowd.start(other);
    const std::string command = script(job, "read -t 0.3 <> \"$0.fifo\"\nexit 0");

    // Copies that log themselves in: the probe program under the job's name.
    std::filesystem::create_directory(jobs + "/hand");
    const std::string hand = jobs + "/hand/" + job;
    std::filesystem::copy_file(test::kProbe, hand);
    chmod(hand.c_str(), 0755);
    std::mutex mutex;
    // For each copy that logs itself in: from when it may stand above the
    // permit until it has logged in, and from when again, once it was
    // refused or told to give its slot back and end.
    struct Excused {
        double started, admitted, leaving;
    };
    std::map<pid_t, Excused> selfCopies;
    size_t refused = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> handAdmitted{0}, recounts{0};

    struct Sample {
        double at;
        std::vector<pid_t> copies;
    };
    std::vector<Sample> samples;
    const auto begin = Clock::now();
    std::thread observer([&] {
        while (!stop) {
            Sample sample{secondsSince(begin), copiesNamed(job)};
            samples.push_back(sample);
            std::this_thread::sleep_for(20ms);
        }
    });

    Launch first(kCtl, keepArgs(command));
    Launch second(kCtl, keepArgs(command));
    ASSERT_TRUE(eventually([&] { return first.ended() || second.ended(); }, 15s)) << "no keep was refused";
    Launch &refusedKeep = first.ended() ? first : second;
    Launch &keeper = first.ended() ? second : first;
    EXPECT_EQ(refusedKeep.wait(), kAlreadyKept) << refusedKeep.describe();
    EXPECT_EQ(refusedKeep.err(), "sorvikctl keep: refused: another keep (process " + std::to_string(keeper.pid()) +
                                     ") already keeps " + job + " on this machine\n");

    const std::string loop = jobs + "/loop";
    test::writeFile(loop, "#!/bin/sh\nwhile :; do \"$1\" run \"$2\" -- \"$3\" 2>/dev/null; sleep 0.02; done\n");
    chmod(loop.c_str(), 0755);
    for (int i = 0; i < 3; ++i) {
        test::Program program{{loop, kCtl, job, command}};
        program.out = test::Stream::null();
        program.unset = {"LD_LIBRARY_PATH"};
        program.beforeExec = [] { setpgid(0, 0); };
        const test::Child child = test::startProgram(program);
        ASSERT_GT(child.pid, 0);
        groups.push_back(child.pid);
    }

    auto byHand = [&] {
        while (!stop) {
            int input[2];
            // Its own copy of the writing end would keep it waiting for ever.
            if (pipe2(input, O_CLOEXEC) != 0) return;
            test::Program program{{hand, "login", job, "hold", "logout", job}};
            program.in = test::Stream::descriptor(input[0]);
            program.unset = {"LD_LIBRARY_PATH"};
            // Under LeakSanitizer a program that ends starts a tracer, a
            // process under the program's own name, which the observer would
            // take for one more copy; these copies' leaks are checked
            // elsewhere.
            if (const char *asan = std::getenv("ASAN_OPTIONS"))
                program.environment.push_back({"ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0"});
            const double started = secondsSince(begin);
            test::Child child = test::startProgram(program);
            close(input[0]);
            std::string line;
            if (test::readLine(child, &line, 10s) && line == "login " + job + " 1") {
                const double admitted = secondsSince(begin);
                ++handAdmitted;
                std::this_thread::sleep_for(200ms);
                std::lock_guard<std::mutex> lock(mutex);
                selfCopies[child.pid] = {started, admitted, secondsSince(begin)};
            } else {
                std::lock_guard<std::mutex> lock(mutex);
                selfCopies[child.pid] = {started, started, started};
                ++refused;
            }
            close(input[1]);
            test::waitChild(&child);
            std::this_thread::sleep_for(30ms);
        }
    };
    std::thread byHandFirst(byHand), byHandSecond(byHand);

    std::thread bystander([&] {
        for (int i = 0; !stop; ++i) {
            Launch recount(kCtl, {i % 2 ? "metrics" : "list"});
            recount.out();
            if (recount.wait() == 0) ++recounts;
            std::this_thread::sleep_for(200ms);
        }
    });

    std::this_thread::sleep_for(kSoak);
    for (const pid_t group : groups) kill(-group, SIGTERM);
    EXPECT_EQ(stopKeep(keeper), 0) << keeper.describe();
    stop = true;
    byHandFirst.join();
    byHandSecond.join();
    bystander.join();
    observer.join();
    for (const pid_t group : groups) {
        kill(-group, SIGKILL);
        test::awaitExit(group, 10s, "a run loop");
    }
    groups.clear();

    // Only what kept running while keep was at work.
    const double keptUntil = secondsSince(begin) - 1;
    std::vector<std::string> overruns;
    size_t most = 0;
    double below = -1, longestBelow = 0, above = -1, longestAbove = 0;
    for (const Sample &sample : samples) {
        if (sample.at < 5 || sample.at > keptUntil) continue;
        size_t unexcused = 0;
        for (const pid_t pid : sample.copies) {
            const auto self = selfCopies.find(pid);
            const bool excused = self != selfCopies.end() && (sample.at <= self->second.admitted ||
                                                               sample.at >= self->second.leaving);
            unexcused += excused ? 0 : 1;
        }
        most = std::max(most, sample.copies.size());
        if (unexcused > kPermit && overruns.size() < 5) {
            std::string line = "at " + std::to_string(sample.at) + " s, " + std::to_string(unexcused) + " copies:";
            for (const pid_t pid : sample.copies) {
                line += " " + std::to_string(pid);
                const auto self = selfCopies.find(pid);
                if (self != selfCopies.end())
                    line += " (logged itself in " + std::to_string(self->second.started) + " to " +
                            std::to_string(self->second.leaving) + ")";
            }
            overruns.push_back(line);
        }
        if (sample.copies.size() > kPermit) {
            if (above < 0) above = sample.at;
            longestAbove = std::max(longestAbove, sample.at - above);
        } else {
            above = -1;
        }
        if (sample.copies.size() < kMinimum) {
            if (below < 0) below = sample.at;
            longestBelow = std::max(longestBelow, sample.at - below);
        } else {
            below = -1;
        }
    }
    EXPECT_TRUE(overruns.empty()) << "over the permit of " << kPermit << " with copies that were not leaving:\n"
                                  << overruns.front() << "\n" << keeper.describe();
    EXPECT_LE(longestBelow, 2.0) << "below the minimum of " << kMinimum << "\n" << keeper.describe();
    EXPECT_GE(most, kPermit) << "the permit was never reached: nothing competed";
    EXPECT_GT(handAdmitted.load(), 0);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(recounts.load(), 100);
    EXPECT_NE(keeper.err().find("started copy 2 "), std::string::npos) << keeper.describe();
    std::printf("%zu samples, %zu starts through run, %d copies that logged themselves in admitted and %zu refused, "
                "%d recounts; longest above the permit %.2f s (copies ending), below the minimum %.2f s\n",
                samples.size(), started(command), handAdmitted.load(), refused, recounts.load(), longestAbove,
                longestBelow);
}

// A machine of more processes than a task list holds: six hundred of another
// name, which the table also controls. Counts see every process all the
// same: keep --enforce stops its own copy above the permit beside one started
// by hand, run refuses at the permit, and `controlled` says that it shows
// only the first 500 of the copies it lists.
TEST_F(SorvikctlKeep, CountsEveryProcessOnAMachineOfMoreThanATaskListHolds) {
    const std::string crowdName = uniqueName("crowd");
    useTable(job + " 1 1 0 0\n" + crowdName + " 0 1000 0 0\n");
    test::Sleepers crowd;
    for (int i = 0; i < 600; ++i) crowd.start(crowdName);

    const std::string command = script(job, "read line < \"$0.fifo\"");
    Launch keep(kCtl, keepArgs(command, {"--enforce"}));
    ASSERT_TRUE(eventually([&] { return running() == 1; }, 10s)) << keep.describe();
    const pid_t byHand = test::startProcess(command);
    ASSERT_TRUE(eventually([&] { return started(command) == 2; }, 10s)) << keep.describe();
    EXPECT_TRUE(eventually([&] { return running() == 1 && keep.err().find(": stopping copy 1 (pid ") !=
                                                             std::string::npos; },
                           10s))
        << keep.describe();
    EXPECT_NE(keep.err().find("): over the permit (2 copies run, 1 permitted)\n"), std::string::npos) << keep.err();
    EXPECT_EQ(processesNamed(job).front().pid, byHand);

    Launch run(kCtl, {"run", job, "--", command});
    EXPECT_EQ(run.wait(), 250) << run.describe();
    EXPECT_EQ(run.err(), "sorvikctl run: refused: 1 copy of " + job + " runs, 1 permitted\n");
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
    test::stopProcess(byHand);

    Launch controlled(kCtl, {"controlled"});
    EXPECT_EQ(controlled.wait(), 0) << controlled.describe();
    EXPECT_EQ(linesOf(controlled.out()).size(), 501u) << "a title and 500 copies";
    EXPECT_NE(controlled.err().find("the list shows only the first 500 processes of controlled programs"),
              std::string::npos)
        << controlled.err();
}

TEST_F(SorvikctlKeep, RestartsItsCopiesOneAtATimeWhenTheRecordsLivenessReportIsStale) {
    const std::string command = script(job, "read line < \"$0.fifo\"");
    useTable(job + " 2 2 0 0\n");
    Launch keep(kCtl, keepArgs(command, {"--stale", "1"}));
    ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << keep.describe();

    // While someone reports for the record (any copy of the program may),
    // its copies are left alone.
    const auto reporting = Clock::now();
    while (Clock::now() - reporting < 3s) {
        EXPECT_EQ(holder->ask("active " + job), "active " + job + " 1");
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(started(command), 2u) << keep.describe();
    EXPECT_EQ(keep.err().find("stale"), std::string::npos) << keep.describe();

    // Without reports each copy is restarted once it is over a second old.
    ASSERT_TRUE(eventually([&] { return started(command) >= 6; }, 20s)) << keep.describe();
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();

    // One at a time: each stale copy has ended and been replaced before the
    // next is stopped.
    int stopping = 0, restarts = 0;
    for (const std::string &line : linesOf(keep.err())) {
        if (line.find(": stale: ") != std::string::npos) {
            EXPECT_EQ(stopping, 0) << "a second stale copy stopped while one was restarting\n" << keep.err();
            EXPECT_NE(line.find("s, over 1s; restarting it"), std::string::npos) << line;
            stopping = 1;
        } else if (stopping == 1 && line.find(") ended with status ") != std::string::npos) {
            stopping = 2;
        } else if (stopping == 2 && line.find(": started copy ") != std::string::npos) {
            stopping = 0;
            ++restarts;
        }
    }
    EXPECT_GE(restarts, 3) << keep.err();
}

// Liveness judged by whether the stamp changes, on keep's own clock: a
// program whose clock lies hours behind or ahead of keep's, or steps, stamps
// its record through the pointer it was handed, as such a program's calls
// would. Reports that keep coming keep the copies, whatever they say; a stamp
// that stands still, even one hours ahead, restarts them.
TEST_F(SorvikctlKeep, JudgesLivenessByTheStampChangingWhateverClockWroteIt) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    constexpr int64_t kHours3 = 3 * 3600;
    struct Case {
        const char *what;
        std::function<int64_t(int)> stampAt;  // the stamp of report n (a report every 0.2 s), or none after
        int reports;
        bool restarted;
    } cases[] = {
        {"reports from a clock 3 hours behind", [&](int n) { return now - kHours3 + n / 5; }, 30, false},
        {"reports from a clock 3 hours ahead", [&](int n) { return now + kHours3 + n / 5; }, 30, false},
        {"a clock stepped back 3 hours, then forward 6", [&](int n) {
             return now + n / 5 - (n >= 10 ? kHours3 : 0) + (n >= 20 ? 2 * kHours3 : 0);
         }, 30, false},
        {"a stamp 3 hours ahead that stands still", [&](int) { return now + kHours3; }, 30, true},
        {"a stamp 3 hours behind that stands still", [&](int) { return now - kHours3; }, 30, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        useTable(job + " 1 1 0 0\n");
        const std::string command = script(job, "read line < \"$0.fifo\"");
        Launch keep(kCtl, keepArgs(command, {"--stale", "2"}));
        ASSERT_TRUE(eventually([&] { return running() == 1; }, 10s)) << keep.describe();
        // The copy runs longer than the limit meanwhile: only the stamp decides.
        for (int n = 0; n < c.reports; ++n) {
            EXPECT_EQ(holder->ask("stamp 0 " + std::to_string(c.stampAt(n))), "stamp set");
            std::this_thread::sleep_for(200ms);
        }
        const bool restarted = keep.err().find(": stale: ") != std::string::npos;
        EXPECT_EQ(restarted, c.restarted) << keep.describe();
        if (c.restarted) {
            EXPECT_NE(keep.err().find("stale: the liveness stamp has not changed for "), std::string::npos)
                << keep.err();
        }
        EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
    }
}

// Copies above the permit: here one started by hand, without a slot, beside
// keep's two. Only with --enforce does keep stop one of its own, the newest.
TEST_F(SorvikctlKeep, StopsItsNewestCopyAboveThePermitOnlyWithEnforce) {
    for (const bool enforce : {false, true}) {
        SCOPED_TRACE(enforce ? "--enforce" : "without --enforce");
        useTable(job + " 2 2 0 0\n");
        const std::string command = script(job, "read line < \"$0.fifo\"");
        std::vector<std::string> options;
        if (enforce) options.push_back("--enforce");
        Launch keep(kCtl, keepArgs(command, options));
        ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << keep.describe();
        ASSERT_TRUE(eventually([&] { return keep.err().find("started copy 2 (pid ") != std::string::npos; }));

        const pid_t byHand = test::startProcess(command);
        // Counted from when it runs the command, not from its fork.
        ASSERT_TRUE(eventually([&] { return started(command) == 3; }, 10s)) << keep.describe();
        if (enforce) {
            EXPECT_TRUE(eventually([&] { return running() == 2; }, 10s)) << keep.describe();
            EXPECT_NE(keep.err().find(": stopping copy 2 (pid "), std::string::npos) << keep.err();
            EXPECT_NE(keep.err().find("): over the permit (3 copies run, 2 permitted)\n"), std::string::npos)
                << keep.err();
            EXPECT_EQ(keep.err().find(": stopping copy 1 "), std::string::npos) << keep.err();
        } else {
            // Time for a few recounts.
            std::this_thread::sleep_for(2500ms);
            EXPECT_EQ(running(), 3u) << keep.describe();
            EXPECT_EQ(keep.err().find("stopping"), std::string::npos) << keep.err();
        }
        EXPECT_EQ(startsBy(keep), 2u) << "keep started no copy again\n" << keep.err();
        test::stopProcess(byHand);
        EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
        std::filesystem::remove(command + ".started");
    }
}

// The library deletes a record only while no copy of it runs, so the copies
// here end at once; a record renamed by a program through the pointer the
// library hands out is gone for keep while its copies run.
TEST_F(SorvikctlKeep, StartsNothingWhileTheRecordIsGone) {
    useTable(job + " 1 1 0 0\n");
    const std::string ending = script(job, "exit 3");
    Launch keep(kCtl, keepArgs(ending, {"--backoff", "0.5:0.5"}));
    ASSERT_TRUE(eventually([&] { return started(ending) >= 1; }, 10s)) << keep.describe();
    ASSERT_TRUE(eventually(
        [&] {
            Launch remove(kCtl, {"delete", job});
            return remove.wait() == 0;
        },
        10s));
    ASSERT_TRUE(eventually([&] { return keep.err().find("the record was deleted; starting no more copies\n") !=
                                        std::string::npos; },
                           10s))
        << keep.describe();
    const size_t before = started(ending);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(started(ending), before) << keep.describe();
    Launch add(kCtl, {"add", job, "1", "1"});
    ASSERT_EQ(add.wait(), 0) << add.describe();
    EXPECT_TRUE(eventually([&] { return started(ending) > before; }, 10s)) << keep.describe();
    EXPECT_NE(keep.err().find("the record is back: minimum 1, permit 1\n"), std::string::npos) << keep.err();
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();

    for (const bool enforce : {false, true}) {
        SCOPED_TRACE(enforce ? "--enforce" : "without --enforce");
        useTable(job + " 2 2 0 0\n");
        std::filesystem::remove(jobs + "/" + job + ".started");
        const std::string command = script(job, "read line < \"$0.fifo\"");
        std::vector<std::string> options;
        if (enforce) options.push_back("--enforce");
        Launch kept(kCtl, keepArgs(command, options));
        ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << kept.describe();
        EXPECT_EQ(holder->ask("name 0 renamed-" + job), "name set");
        ASSERT_TRUE(eventually([&] { return kept.err().find("the record was deleted") != std::string::npos; }, 10s))
            << kept.describe();
        if (enforce) {
            EXPECT_TRUE(eventually([&] { return running() == 0; }, 10s)) << kept.describe();
            EXPECT_NE(kept.err().find("starting no more copies and stopping mine (--enforce)\n"), std::string::npos);
        } else {
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(running(), 2u) << kept.describe();
            EXPECT_NE(kept.err().find("starting no more copies, leaving the running ones alone\n"), std::string::npos);
        }
        EXPECT_EQ(started(command), 2u);
        EXPECT_EQ(stopKeep(kept), 0) << kept.describe();
        EXPECT_EQ(running(), 0u);
        std::filesystem::remove(command + ".started");
    }
}

// Start times as the test sees the copies start.
std::vector<double> startTimes(const std::function<size_t()> &startedCount, size_t count,
                               std::chrono::seconds limit) {
    std::vector<double> times;
    const auto begin = Clock::now();
    size_t seen = 0;
    while (times.size() < count && Clock::now() - begin < limit) {
        const size_t now = startedCount();
        for (; seen < now; ++seen) times.push_back(secondsSince(begin));
        std::this_thread::sleep_for(2ms);
    }
    return times;
}

// keep's lines, each with the time the test first saw it, until `done`
// holds of them or `limit` passes.
struct Seen {
    double at;
    std::string line;
};
std::vector<Seen> linesAsTheyCome(const Launch &keep, const std::function<bool(const std::vector<Seen> &)> &done,
                                  std::chrono::seconds limit) {
    std::vector<Seen> seen;
    const auto begin = Clock::now();
    while (!done(seen) && Clock::now() - begin < limit) {
        const std::vector<std::string> lines = linesOf(keep.err());
        for (size_t i = seen.size(); i < lines.size(); ++i) seen.push_back({secondsSince(begin), lines[i]});
        std::this_thread::sleep_for(2ms);
    }
    return seen;
}

TEST_F(SorvikctlKeep, BacksOffACommandThatKeepsEndingAndResetsAfterALongRun) {
    useTable(job + " 1 1 0 0\n");
    // Ends at once, unless told to run long once.
    const std::string command =
        script(job, "if [ -e \"$0.long\" ]; then rm -f \"$0.long\"; read -t 4 <> \"$0.fifo\"; fi\nexit 3");
    Launch keep(kCtl, keepArgs(command, {"--backoff", "0.4:3.2"}));
    // From each copy's end to the next start, as keep says them (the time a
    // copy takes to start, long on a busy machine, is left out).
    const std::vector<Seen> seen = linesAsTheyCome(
        keep,
        [](const std::vector<Seen> &lines) {
            return std::count_if(lines.begin(), lines.end(), [](const Seen &s) {
                       return s.line.find(": started copy ") != std::string::npos;
                   }) >= 6;
        },
        40s);
    std::vector<double> pauses;
    double ended = -1;
    for (const Seen &s : seen) {
        if (s.line.find(") ended with status 3 ") != std::string::npos) {
            ended = s.at;
        } else if (s.line.find(": started copy ") != std::string::npos && ended >= 0) {
            pauses.push_back(s.at - ended);
            ended = -1;
        }
    }
    ASSERT_EQ(pauses.size(), 5u) << keep.describe();
    std::string shown;
    for (const double pause : pauses) shown += std::to_string(pause) + " ";
    // 0.4, 0.8, 1.6, 3.2 and 3.2 s: growing, then no longer.
    EXPECT_GT(pauses[0], 0.3) << "pauses: " << shown;
    for (size_t i = 0; i + 1 < 4; ++i) EXPECT_GT(pauses[i + 1], pauses[i] * 1.3) << "pauses: " << shown;
    EXPECT_LT(pauses[4], pauses[3] * 1.3) << "the back-off stops at its longest; pauses: " << shown;
    EXPECT_NE(keep.err().find("back-off: next start in 3.2s\n"), std::string::npos) << keep.err();

    // A copy that ran for the longest back-off resets it to the shortest.
    test::writeFile(command + ".long", "");
    const std::string ranLong = "ended with status 3 after 4.";
    ASSERT_TRUE(eventually([&] { return keep.err().find(ranLong) != std::string::npos; }, 20s)) << keep.describe();
    ASSERT_TRUE(eventually([&] { return keep.err().find("\n", keep.err().find(ranLong)) != std::string::npos; }));
    const std::string err = keep.err();
    const size_t next = err.find('\n', err.find(ranLong)) + 1;
    EXPECT_EQ(err.substr(next, err.find('\n', next) - next), "sorvikctl keep " + job + ": back-off: next start in 0.4s")
        << err;
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
}

TEST_F(SorvikctlKeep, RetriesACommandThatCannotRunAtTheLongestBackOff) {
    useTable(job + " 1 1 0 0\n");
    std::filesystem::create_directory(jobs + "/missing");
    const std::string missing = jobs + "/missing/" + job;
    Launch keep(kCtl, keepArgs(missing, {"--backoff", "0.1:1.5"}));
    const std::vector<double> times = startTimes([&] { return startsBy(keep); }, 3, 20s);
    ASSERT_EQ(times.size(), 3u) << keep.describe();
    EXPECT_GT(times[1] - times[0], 1.3) << keep.describe();
    EXPECT_GT(times[2] - times[1], 1.3) << keep.describe();
    EXPECT_NE(keep.err().find("sorvikctl run: cannot run " + missing + ": No such file or directory\n" +
                              "sorvikctl keep " + job + ": copy 1 (pid "),
              std::string::npos)
        << keep.err();
    EXPECT_NE(keep.err().find(": the command cannot be run (status 127); next start in 1.5s\n"), std::string::npos)
        << keep.err();
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
}

TEST_F(SorvikctlKeep, StopsCleanlyOnASignalWithEverySlotBack) {
    const struct {
        int signal;
        std::string body;
        bool killed;  // the copies outlast the grace time
    } cases[] = {
        {SIGTERM, "read line < \"$0.fifo\"", false},
        {SIGINT, "read line < \"$0.fifo\"", false},
        {SIGTERM, "trap '' TERM\necho $$ >> \"$0.ignoring\"\nread line < \"$0.fifo\"", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.killed ? ", copies that ignore SIGTERM" : ""));
        useTable(job + " 3 3 0 0\n");
        const std::string command = script(job, c.body);
        Launch keep(kCtl, keepArgs(command, {"--grace", "0.5"}));
        ASSERT_TRUE(eventually([&] { return running() == 3; }, 10s)) << keep.describe();
        ASSERT_TRUE(eventually([&] { return exeCount() == 3; }, 10s)) << keep.describe();
        // Copies that ignore SIGTERM are sent it only once they do: a copy
        // that has started but not reached its trap still ends by it.
        if (c.killed) {
            ASSERT_TRUE(eventually([&] { return linesOf(test::readFile(command + ".ignoring")).size() == 3; }, 10s))
                << keep.describe();
        }

        EXPECT_EQ(stopKeep(keep, c.signal), 0) << keep.describe();
        EXPECT_EQ(running(), 0u) << keep.describe();
        EXPECT_EQ(exeCount(), 0) << keep.describe();
        const std::string err = keep.err();
        EXPECT_EQ(err.find("did not stop within 0.5s; killing it") != std::string::npos, c.killed) << err;
        EXPECT_EQ(err.substr(err.rfind('\n', err.size() - 2) + 1),
                  "sorvikctl keep " + job + ": stopped; every copy ended and its slot is given back\n");
        std::filesystem::remove(command + ".started");
    }
}

// A process stopped while it holds the table's lock keeps keep's calls
// waiting up to the site's bound, but not its stop: a SIGTERM stops the
// copies at once, and keep starts none after it, not even the one it was
// about to start for a copy that died.
TEST_F(SorvikctlKeep, StopsAtOnceWhileAStoppedProcessHoldsTheTable) {
    useTable(job + " 2 2 0 0\n");
    const std::string command = script(job, "read line < \"$0.fifo\"");
    Launch keep(kCtl, keepArgs(command, {"--grace", "0.5"}));
    ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << keep.describe();
    ASSERT_TRUE(eventually([&] { return exeCount() == 2; }, 10s)) << keep.describe();

    test::ProbeSession busy({"busy"});
    ASSERT_TRUE(test::stopWhileHolding(busy.pid())) << "the busy probe never held the lock";
    const std::vector<Process> copies = processesNamed(job);
    ASSERT_EQ(copies.size(), 2u);
    kill(copies[0].pid, SIGKILL);  // keep now wants a new copy, and waits for the lock
    std::this_thread::sleep_for(300ms);

    kill(keep.pid(), SIGTERM);
    EXPECT_TRUE(eventually([&] { return running() == 0; }, 1500ms))
        << "the copy outlived keep's stop while the lock was held\n"
        << keep.describe();
    kill(busy.pid(), SIGCONT);
    EXPECT_EQ(keep.wait(std::chrono::milliseconds(2 * test::kSiteWait) + 5s), 0) << keep.describe();
    EXPECT_EQ(started(command), 2u) << "a copy was started after the stop\n" << keep.describe();
    EXPECT_EQ(running(), 0u);
}

// Under systemd, standard error is the journal's stream when its device and
// inode are those JOURNAL_STREAM names; keep's lines then carry their
// priorities, which the journal reads and strips.
TEST_F(SorvikctlKeep, BeginsEachLineWithItsPriorityOnTheJournalsStream) {
    useTable(job + " 1 1 0 0\n");
    const std::string command = script(job, "read line < \"$0.fifo\"");
    const std::string journal = jobs + "/journal";
    const int fd = open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    test::Program program{{kCtl}};
    const std::vector<std::string> args = keepArgs(command);
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.out = test::Stream::null();
    program.err = test::Stream::descriptor(fd);
    program.unset = {"LD_LIBRARY_PATH"};
    program.environment = {{"JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)}};
    const test::Child keep = test::startProgram(program);
    close(fd);
    ASSERT_GT(keep.pid, 0);
    EXPECT_TRUE(eventually([&] { return running() == 1; }, 10s)) << test::readFile(journal);
    kill(keep.pid, SIGTERM);
    EXPECT_EQ(test::awaitExit(keep.pid, 20s, "sorvikctl keep"), 0);
    const std::string prefix = "sorvikctl keep " + job + ": ";
    const std::vector<std::string> expected{
        "<6>" + prefix + "keeping at least 1 copy running (permit 1)",
        "<6>" + prefix + "started copy 1 (pid ",
        "<5>" + prefix + "Terminated: stopping 1 copy",
        "<5>" + prefix + "stopping copy 1 (pid ",
        "<6>" + prefix + "copy 1 (pid ",
        "<6>" + prefix + "stopped; every copy ended and its slot is given back",
    };
    const std::vector<std::string> lines = linesOf(test::readFile(journal));
    ASSERT_EQ(lines.size(), expected.size()) << test::readFile(journal);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
}

// A command whose process bears another name: each copy counts through the
// slot its run holds, so keep starts the minimum and no more, and says that
// copies started otherwise do not count.
TEST_F(SorvikctlKeep, KeepsACommandOfAnotherNameCountedByItsRunsSlots) {
    const std::string other = "other-" + job;
    const std::string command = script(other, "read line < \"$0.fifo\"");
    Launch keep(kCtl, keepArgs(command));
    ASSERT_TRUE(eventually([&] { return processesNamed(other).size() == 2; }, 10s)) << keep.describe();
    // Time for several recounts, back-offs and starts.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(processesNamed(other).size(), 2u) << keep.describe();
    EXPECT_EQ(exeCount(), 2);
    EXPECT_EQ(startsBy(keep), 2u) << keep.describe();
    EXPECT_NE(keep.err().find("warning: the command's process is named " + other + ", not " + job +
                              ": each copy counts while its run holds its slot"),
              std::string::npos)
        << keep.err();
    EXPECT_EQ(stopKeep(keep), 0) << keep.describe();
    EXPECT_EQ(exeCount(), 0);
    for (const Process &process : processesNamed(other)) kill(process.pid, SIGKILL);
}

TEST_F(SorvikctlKeep, RefusesWhatItCannotKeep) {
    const std::string command = script(job, "read line < \"$0.fifo\"");
    const std::string unknown = uniqueName("unknown");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"keep", unknown, "--", command},
         2,
         "sorvikctl keep: no record named " + unknown + "; add one first (sorvikctl add " + unknown +
             " MIN PERMIT)\n"},
        {{"keep", "--backoff", "2:1", job, "--", command},
         64,
         "sorvikctl keep: --backoff: '2:1': MIN is above MAX\nTry 'sorvikctl keep --help' for usage.\n"},
        {{"keep", "--backoff", "1", job, "--", command},
         64,
         "sorvikctl keep: --backoff: '1' is not MIN:MAX, two numbers of seconds above 0 and at most 86400\n"
         "Try 'sorvikctl keep --help' for usage.\n"},
        {{"keep", job}, 64, "sorvikctl keep: COMMAND is required\nTry 'sorvikctl keep --help' for usage.\n"},
    };
    for (const auto &c : cases) {
        Launch keep(kCtl, c.args);
        EXPECT_EQ(keep.wait(), c.status) << keep.describe();
        EXPECT_EQ(keep.err(), c.err);
    }
    EXPECT_EQ(started(command), 0u);

    // The lock: the group's, and never followed through a link.
    std::filesystem::remove(lockPath());
    const std::string target = jobs + "/target";
    std::filesystem::create_symlink(target, lockPath());
    Launch linked(kCtl, keepArgs(command));
    EXPECT_EQ(linked.wait(), 125) << linked.describe();
    EXPECT_EQ(linked.err(),
              "sorvikctl keep: cannot take the lock " + lockPath() + ": Too many levels of symbolic links\n");
    EXPECT_FALSE(std::filesystem::exists(target));
    std::filesystem::remove(lockPath());

    Launch first(kCtl, keepArgs(command));
    ASSERT_TRUE(eventually([&] { return running() == 2; }, 10s)) << first.describe();
    struct stat st {};
    ASSERT_EQ(lstat(lockPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // The name as the library compares it: letter case aside.
    Launch second(kCtl, {"keep", test::upperCase(job), "--", command});
    EXPECT_EQ(second.wait(), kAlreadyKept) << second.describe();
    EXPECT_EQ(second.err(), "sorvikctl keep: refused: another keep (process " + std::to_string(first.pid()) +
                                ") already keeps " + job + " on this machine\n");

    // Killed outright, the first leaves the name free at once.
    kill(first.pid(), SIGKILL);
    first.wait();
    for (const Process &process : processesNamed(job)) kill(process.pid, SIGKILL);
    Launch third(kCtl, keepArgs(command));
    EXPECT_TRUE(eventually([&] { return third.err().find("keeping at least 2 copies running (permit 3)\n") !=
                                        std::string::npos; },
                           10s))
        << third.describe();
    EXPECT_FALSE(third.ended()) << third.describe();
    EXPECT_EQ(stopKeep(third), 0) << third.describe();
}

}  // namespace
}  // namespace sorvik
