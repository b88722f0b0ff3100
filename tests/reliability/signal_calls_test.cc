// Calls from a signal handler: a client whose thread is inside calls of the
// real library gets SIGTERM again and again, and its handler stamps its
// record, leaves a message and gives its slot back, as programs do when
// they are asked to end. The handler's calls must come back at once, the
// other processes' calls must go on being answered, and what the handler
// asked for must be done.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "reliability/clients.h"
#include "support/child_process.h"
#include "support/probe_session.h"

namespace sorvik {
namespace {

using std::chrono::milliseconds;

const std::string kSignalledClient = SORVIK_SIGNALLED_CLIENT;

// Longer than any call takes on a loaded machine, far shorter than forever.
constexpr milliseconds kAnswerLimit{5000};
constexpr int kRoundsPerCall = 60;

// The calls the client's thread is inside when the signals come: the lock
// held throughout, the lock taken twice around a snapshot, a snapshot and
// then the lock.
const char *const kInterruptedCalls[] = {"active", "can", "list"};

// The probe's dump line of the record `name`, empty when there is none.
std::string recordLine(const std::string &dump, const std::string &name) {
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line))
        if (line.find("|" + name + "|") != std::string::npos) return line;
    return std::string();
}

// The number after "|FIELD=" in a dump line; text after it up to the next '|'.
std::string field(const std::string &line, const std::string &name) {
    const size_t at = line.find("|" + name + "=");
    if (at == std::string::npos) return "<none>";
    const size_t start = at + name.size() + 2;
    return line.substr(start, line.find('|', start) - start);
}

class SignalHandlerCalls : public test::OnTestSite {
  protected:
    // The client and the pipe to its input, ended however the test leaves.
    struct Running {
        test::Child client;
        int input;
        ~Running() {
            close(input);
            test::killChild(&client);
        }
    };

    // Another process's calls, bounded: the table as it sees it, then the
    // slot's run-time state cleared for the next round. Empty, with a
    // failure, when they did not come back.
    std::string otherProcessDumpsAndResets(const std::string &slot, const std::string &where) {
        int status = 0;
        const std::string out =
            test::runProgram({test::kProbe, "dump", "reset", slot}, &status, kAnswerLimit);
        EXPECT_EQ(status, 0) << where << ": another process's calls were not answered within "
                             << kAnswerLimit.count() << " ms";
        return status == 0 ? out : std::string();
    }

    void signalRepeatedly(const std::string &call) {
        const std::string slot = test::uniqueName("sigslot");
        const std::string other = test::uniqueName("sigother");
        test::writeFile(test::kSiteConfig, slot + " 0 1 0 0\n" + other + " 0 5 0 0\n");

        int input[2];
        ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
        test::Program program{{kSignalledClient, call, slot, other}};
        program.in = test::Stream::descriptor(input[0]);
        Running running{test::startProgram(program), input[1]};
        close(input[0]);
        test::Child &client = running.client;

        std::string line;
        int inside = 0, handled = 0;
        ASSERT_TRUE(test::readLine(client, &line, kAnswerLimit)) << call << ": the client never started";
        EXPECT_EQ(line, "in 1") << call << ": its first login";
        for (int round = 1; round <= kRoundsPerCall && !HasFailure(); ++round) {
            const std::string where = call + ", signal " + std::to_string(round);
            // Somewhere inside the calls that follow the login.
            usleep(static_cast<useconds_t>(random() % 2000));
            if (::kill(client.pid, SIGTERM) != 0) {
                ADD_FAILURE() << where << ": the client is gone";
                break;
            }
            if (!test::readLine(client, &line, kAnswerLimit)) {
                ADD_FAILURE() << where << ": the client's calls did not come back within " << kAnswerLimit.count()
                              << " ms of the signal (the handler waits for its own thread)";
                // Another process waits behind it too.
                otherProcessDumpsAndResets(slot, where);
                break;
            }
            // The handler's changes are kept, and answer so. When it
            // interrupted a call, its reads answer as for no table and its
            // administration changes nothing; otherwise they are answered.
            const std::string expected = "handled " + std::to_string(round) + " active=1 msg=1 logout=1 ";
            EXPECT_EQ(line.rfind(expected, 0), 0u) << where << ": " << line;
            const std::string rest = line.substr(std::min(line.size(), expected.size()));
            EXPECT_TRUE(rest == "records=0 can=0 modify=2" || rest == "records=2 can=1 modify=0") << where << ": "
                                                                                                  << line;
            if (rest.rfind("records=0", 0) == 0) ++inside;
            ++handled;

            // What the handler asked for is done by the time the
            // interrupted call returned: the slot given back, the record
            // stamped and its message left.
            const std::string dump = otherProcessDumpsAndResets(slot, where);
            const std::string record = recordLine(dump, slot);
            if (HasFailure()) break;
            EXPECT_FALSE(record.empty()) << where;
            EXPECT_EQ(field(record, "exe"), "0") << where << ": the slot was not given back: " << record;
            EXPECT_EQ(field(record, "msg"), "term" + std::to_string(round)) << where << ": " << record;
            EXPECT_GT(std::atol(field(record, "active").c_str()), 0) << where << ": not stamped: " << record;
            const std::string otherRecord = recordLine(dump, other);
            EXPECT_TRUE(field(otherRecord, "min") == "0" && field(otherRecord, "permit") == "5") << where << ": "
                                                                                                  << otherRecord;

            // And the freed slot is there to be taken again.
            test::sendLine(running.input, "again");
            EXPECT_TRUE(test::readLine(client, &line, kAnswerLimit)) << where << ": no login after the signal";
            EXPECT_EQ(line, "in 1") << where << ": the slot was not free again";
        }
        std::printf("[ figures  ] %s: %d signals handled, %d of them while the thread was inside a call\n",
                    call.c_str(), handled, inside);
    }

    std::mt19937 random{test::replayableSeed()};
};

TEST_F(SignalHandlerCalls, AHandlerThatInterruptsACallGivesTheSlotBackWithoutWaitingForItsOwnThread) {
    for (const char *call : kInterruptedCalls) {
        signalRepeatedly(call);
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace sorvik
