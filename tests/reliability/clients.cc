/*
 * Gives the reliability tests the test site as a Site, a launcher for the stress client, and a
 * random seed that can be replayed from the environment.
 */
#include "reliability/clients.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/child_process.h"
#include "support/probe_session.h"

namespace sorvik::test {

const std::string kStressClient = SORVIK_STRESS_CLIENT;
const std::string kTestSiteLibrary = SORVIK_TESTSITE_LIBRARY;

Site testSite() {
    // The fourth field is left null; the wait goes in as kSiteWait's count in its own units,
    // narrowed to 32 bits.
    return Site{kSiteConfig.c_str(), kSiteRegion.c_str(), kSiteRunDir.c_str(), nullptr,
                static_cast<uint32_t>(kSiteWait.count())};
}

Child startClient(const std::vector<std::string> &args) {
    Program client{{kStressClient}};
    // The stress client's path is argv[0], with the caller's arguments after it.
    client.argv.insert(client.argv.end(), args.begin(), args.end());
    return startProgram(client);
}

unsigned replayableSeed() {
    const char *given = std::getenv("SORVIK_TEST_SEED");
    // An empty SORVIK_TEST_SEED counts as unset; "42" gives seed 42.
    const unsigned seed =
        given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    // Outside a running test this is null, so the printed filter falls back to "*".
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[ seed     ] %u (to replay: SORVIK_TEST_SEED=%u sorvik_reliability_tests --gtest_filter=%s.%s)\n",
                seed, seed, test ? test->test_suite_name() : "*", test ? test->name() : "*");
    // Flushed at once so the seed is shown even if the test is then killed.
    std::fflush(stdout);
    return seed;
}

}  // namespace sorvik::test
