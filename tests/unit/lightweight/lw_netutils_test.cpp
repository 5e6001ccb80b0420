/*
 * Checks host naming and outgoing connections of the lightweight network utilities. Names are
 * compared with the output of a separate program run through a shell, and failures must give -1.
 * The mode without name resolution runs in a child process, because its setting is read once per
 * process. The connection tests use a loopback listener on a port picked by the kernel, kept open
 * for success and closed for refusal.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "lw_netutils.h"

namespace {

// The portability layer's name for a host, from its own program.
std::string full_Library_Name(const std::string& host)
{
    std::string command = std::string(NETWORK_NAME_PATH) + " '" + host + "' 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    char line[512] = "";
    // If the program cannot be started or prints nothing, the result is an empty string.
    if (out == nullptr || fgets(line, sizeof(line), out) == nullptr)
        line[0] = '\0';
    if (out != nullptr)
        pclose(out);
    std::string name(line);
    if (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

// A failure gives the text "-1", which differs from the empty string full_Library_Name gives, so
// two failures never compare as equal.
std::string own_Name(const char* host)
{
    char name[NetUtils_NameSize];
    if (NetUtils_GetNetworkName(host, name, sizeof(name)) != 0)
        return "-1";
    return name;
}

TEST(LwNetUtils, NamesHostsAsTheFullLibraryDoes)
{
    char self[NetUtils_NameSize];
    ASSERT_EQ(0, NetUtils_GetLocalHostName(self, sizeof(self)));
    // The cast gives all four elements one type; self would otherwise decay to char* and the
    // list's type could not be deduced.
    for (const char* host : {"localhost", "127.0.0.1", "127.0.0.2", static_cast<const char*>(self)})
        EXPECT_EQ(full_Library_Name(host), own_Name(host)) << host;
}

TEST(LwNetUtils, FailuresGiveMinusOne)
{
    char name[NetUtils_NameSize];
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, NetUtils_GetNetworkName("", name, sizeof(name)));
    // The .invalid domain is reserved and has no hosts, so the lookup fails on any network.
    EXPECT_EQ(-1, NetUtils_GetNetworkName("no-such-host.invalid", name, sizeof(name)));
    EXPECT_EQ(-1, NetUtils_GetHostName("no-such-host.invalid", name, sizeof(name)));
    testing::internal::GetCapturedStderr();
}

TEST(LwNetUtils, HostNameIsTheNetworkNameUpToItsFirstDot)
{
    char network[NetUtils_NameSize], host[NetUtils_NameSize];
    ASSERT_EQ(0, NetUtils_GetNetworkName("localhost", network, sizeof(network)));
    ASSERT_EQ(0, NetUtils_GetHostName("localhost", host, sizeof(host)));
    // Without a dot find gives npos and substr keeps the whole name, so the check holds for
    // "localhost" and "localhost.localdomain" alike.
    EXPECT_EQ(std::string(network).substr(0, std::string(network).find('.')), host);
}

// The resolve settings are read once per process: these run in one of
// their own.
class LwNetUtilsUnresolved : public testing::Test {
protected:
    // The threadsafe style runs the test binary anew for the child. A plain fork would inherit the
    // settings that earlier tests had already caused to be read.
    static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// With resolution off every name is the host as given, when it fits with
// its NUL.
bool unresolved_Names_Fit()
{
    // This has to come before the first NetUtils call in the process, or the setting would already
    // be fixed.
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
    char name[NetUtils_NameSize];
    // 255 characters and the NUL take 256 bytes and must be accepted; one character more must give
    // -1. In the same way "abc" needs 4 bytes and is refused with a size of 3.
    std::string fits(255, 'h');
    std::string too_long(256, 'h');
    return NetUtils_GetNetworkName("some.host", name, sizeof(name)) == 0 && std::string(name) == "some.host" &&
           NetUtils_GetHostName("some.host", name, sizeof(name)) == 0 && std::string(name) == "some" &&
           NetUtils_GetNetworkName(fits.c_str(), name, sizeof(name)) == 0 && std::string(name) == fits &&
           NetUtils_GetNetworkName(too_long.c_str(), name, sizeof(name)) == -1 &&
           NetUtils_GetNetworkName("abc", name, 3) == -1;
}

TEST_F(LwNetUtilsUnresolved, NameIsTheHostItselfWhenItFits)
{
    // The child passes its result back as the exit code, since a failed expectation in it would
    // not reach the parent process.
    EXPECT_EXIT(exit(unresolved_Names_Fit() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// A listening socket on 127.0.0.1 and its port.
int listen_Loopback(uint16_t* port)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The address was zeroed, so bind gets port 0 and the kernel picks a free port; getsockname
    // then reads back which one.
    if (bind(sock, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(sock, 4) != 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    *port = ntohs(address.sin_port);
    return sock;
}

TEST(LwConnectHost, ConnectsWithoutDelay)
{
    uint16_t port;
    int listener = listen_Loopback(&port);
    ASSERT_NE(-1, listener);
    int sock = -1;
    // No accept is needed: the kernel completes the connection into the listener's backlog.
    ASSERT_EQ(0, connectHost(&sock, "127.0.0.1", port, -1));
    ASSERT_NE(-1, sock);
    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    ASSERT_EQ(0, getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length));
    EXPECT_EQ(1, nodelay);
    close(sock);
    close(listener);
}

TEST(LwConnectHost, RefusalsAreRetriedUpToTheLimit)
{
    uint16_t port;
    int listener = listen_Loopback(&port);
    ASSERT_NE(-1, listener);
    // Closing the listener leaves a port number that was just free, so connections to it are
    // refused.
    close(listener);
    int sock = -1;
    EXPECT_EQ(-1, connectHost(&sock, "127.0.0.1", port, 2));
    // The caller's descriptor must still be -1 after a failure, so there is nothing to close.
    EXPECT_EQ(-1, sock);
}

TEST(LwConnectHost, UnknownHostFailsAtOnce)
{
    int sock = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, connectHost(&sock, "no-such-host.invalid", 1, -1));
    // The message names the lookup, which shows that the call failed there and not in a connection
    // attempt.
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("gethostbyname()"));
    EXPECT_EQ(-1, sock);
}

}  // namespace
