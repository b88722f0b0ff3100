// The first process to load the library builds the table without asking a
// resolver anything: every other attach waits while it builds, and a
// resolver may wait on the network for as long as it likes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/probe_session.h"

namespace sorvik {
namespace {

// In a network and mount namespace of their own, a hosts file that does not
// name the host and a name server on the loopback that notes any query: the
// resolver would ask it, the machine's own files and interfaces never do.
TEST(FirstLoad, TheFirstLoaderQueriesNoNameServer) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for namespaces and mounts";
    if (access("/usr/bin/unshare", X_OK) != 0 || access("/usr/sbin/ip", X_OK) != 0)
        GTEST_SKIP() << "needs unshare (util-linux) and ip (iproute2)";
    char pattern[] = "/tmp/sorvik-first-load-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    test::writeFile(dir + "/hosts", "127.0.0.1 localhost\n");
    test::writeFile(dir + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    test::writeFile(dir + "/nsswitch.conf", "hosts: files dns\n");
    test::writeFile(dir + "/server.py",
                    "import socket, sys\n"
                    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                    "s.bind(('127.0.0.1', 53))\n"
                    "open(sys.argv[1] + '/ready', 'w').close()\n"
                    "s.settimeout(30)\n"
                    "try:\n"
                    "    s.recvfrom(512)\n"
                    "    open(sys.argv[1] + '/queried', 'w').close()\n"
                    "except socket.timeout:\n"
                    "    pass\n");
    test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
    test::writeFile(test::kSiteConfig, "report 0 1 0 0\n");
    const std::string script =
            "d=$1; shift; ip link set lo up && mount --bind \"$d/hosts\" /etc/hosts && "
            "mount --bind \"$d/resolv.conf\" /etc/resolv.conf && mount --bind \"$d/nsswitch.conf\" /etc/nsswitch.conf "
            "&& { /usr/bin/python3 \"$d/server.py\" \"$d\" & } && "
            "for i in $(seq 100); do [ -e \"$d/ready\" ] && break; sleep 0.05; done && [ -e \"$d/ready\" ] && "
            "\"$@\" && sleep 0.2 && kill $! 2>/dev/null; [ ! -e \"$d/queried\" ] && echo 'no query'";
    int status = -1;
    const std::string out = test::runProgram({"/usr/bin/unshare", "-n", "-m", "--propagation", "private", "/bin/sh",
                                              "-c", script, "sh", dir, test::kProbe, "dump"},
                                             &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("\nno query\n"), std::string::npos) << "the first loader asked a name server\n" << out;
    test::removeRegion(test::kSiteRunDir, test::kSiteRegion);
    std::remove(test::kSiteConfig.c_str());
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace sorvik
