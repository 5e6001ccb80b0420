/*
 * Drives the connect, bind and accept functions against real TCP sockets on this host, checking
 * their results and the options left on the descriptors. RefusingPort and Listener supply the two
 * kinds of peer: a bound port that refuses, and one that accepts. SleepSeam swaps the pause
 * between connection attempts for record_Sleep, which logs the requested length and then runs
 * on_Sleep, so a test can count retries without waiting and change the peer partway. The log and
 * the hook are globals, so tests that use them cannot run in parallel threads.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "transport/sockets.h"

using TVL::Port;

namespace {

std::vector<unsigned int> sleeps;
void (*on_Sleep)() = nullptr;

void record_Sleep(unsigned int milliseconds)
{
    sleeps.push_back(milliseconds);
    // The hook runs after the sleep is recorded, so sleeps.size() read inside it counts the
    // current sleep too.
    if (on_Sleep)
        on_Sleep();
}

// Counts connection attempts instead of sleeping between them.
struct SleepSeam {
    SleepSeam()
    {
        sleeps.clear();
        on_Sleep = nullptr;
        TVL::connectHost_Sleep = record_Sleep;
    }
    ~SleepSeam()
    {
        TVL::connectHost_Sleep = saved;
        on_Sleep = nullptr;
    }
    // Member initialisers run before the constructor's body, so this holds the function that was
    // in place before record_Sleep replaced it, and the destructor can put it back.
    TVL::ConnectSleepFunction saved = TVL::connectHost_Sleep;
};

int bound_Socket(Port port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == -1) {
        close(sock);
        return -1;
    }
    return sock;
}

// A port of ours on which nothing listens yet: connections are refused.
struct RefusingPort {
    RefusingPort()
    {
        // Port 0 lets the kernel choose a free port, which is then read back from the socket.
        sock = bound_Socket(0);
        TVL::getPortFromSocket(sock, &port);
    }
    ~RefusingPort() { close(sock); }
    void start_Listening() { listen(sock, 4); }
    int sock;
    Port port = 0;
};

bool has_NoDelay(int sock)
{
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool is_CloseOnExec(int sock)
{
    return (fcntl(sock, F_GETFD) & FD_CLOEXEC) != 0;
}

bool is_NonBlocking(int sock)
{
    return (fcntl(sock, F_GETFL) & O_NONBLOCK) != 0;
}

bool is_Open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

struct Listener {
    Listener() { EXPECT_EQ(0, TVL::bindPort(&sock, &port, false)); }
    ~Listener() { close(sock); }
    int sock = -1;
    Port port = 0;
};

}  // namespace

TEST(ConnectHost, RetriesRefusedConnectionsWithGrowingSleepsUpToItsLimit)
{
    RefusingPort refusing;
    SleepSeam seam;
    int sock = -1;
    EXPECT_EQ(-1, TVL::connectHost(&sock, "127.0.0.1", refusing.port, 3));
    // A limit of 3 gives two sleeps, the second 1000 ms longer than the first, and none after the
    // last failure.
    EXPECT_EQ((std::vector<unsigned int>{1000, 2000}), sleeps);
    EXPECT_EQ(-1, sock);
}

// on_Sleep is a plain function pointer, so its lambda can capture nothing and reaches the test's
// RefusingPort through this global. It points to a local of the test; the seam, declared after
// that local, is destroyed first and clears the hook.
RefusingPort* late_listener = nullptr;

TEST(ConnectHost, WithoutLimitKeepsTryingUntilThePeerListens)
{
    RefusingPort refusing;
    SleepSeam seam;
    late_listener = &refusing;
    on_Sleep = [] {
        // The port starts to listen during the fifth sleep, so the next attempt succeeds and the
        // log ends at 5000.
        if (sleeps.size() == 5)
            late_listener->start_Listening();
    };
    int sock = -1;
    ASSERT_EQ(0, TVL::connectHost(&sock, "127.0.0.1", refusing.port, -1));
    EXPECT_EQ((std::vector<unsigned int>{1000, 2000, 3000, 4000, 5000}), sleeps);
    EXPECT_TRUE(has_NoDelay(sock));
    EXPECT_TRUE(is_CloseOnExec(sock));
    close(sock);
}

TEST(ConnectHost, UnresolvableHostFailsAtOnce)
{
    SleepSeam seam;
    int sock = -1;
    EXPECT_EQ(-1, TVL::connectHost(&sock, "no-such-host.invalid", 1, 5));
    // The limit of 5 leaves room for retries, so an empty log shows that a failed lookup is not
    // retried as a refusal is.
    EXPECT_TRUE(sleeps.empty());
}

// A connection to the zero address would reach a listener of this host.
TEST(ConnectHost, HostWithoutAnIPv4AddressFailsAtOnce)
{
    Listener listener;
    SleepSeam seam;
    int sock = -1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, TVL::connectHost(&sock, "::1", listener.port, 5));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, sock);
    EXPECT_TRUE(sleeps.empty());
}

TEST(ConnectHost, UsesTheSocketItIsGivenAndClosesItOnOtherErrorsWithoutRetry)
{
    Listener listener;
    SleepSeam seam;
    int given = socket(AF_INET, SOCK_STREAM, 0);
    int sock = given;
    ASSERT_EQ(0, TVL::connectHost(&sock, "127.0.0.1", listener.port, 1));
    EXPECT_EQ(given, sock);
    EXPECT_TRUE(has_NoDelay(sock));

    // Connecting a connected socket again fails with neither refusal nor
    // time-out.
    EXPECT_EQ(-1, TVL::connectHost(&sock, "127.0.0.1", listener.port, 0));
    EXPECT_TRUE(sleeps.empty());
    // The failed call has closed the caller's descriptor, so the test does not close it again.
    EXPECT_FALSE(is_Open(given));
}

TEST(BindPort, ListensOnTheGivenPortWithNoDelayAndCloseOnExec)
{
    int probe = bound_Socket(0);
    Port free_port;
    TVL::getPortFromSocket(probe, &free_port);
    close(probe);

    int sock = -1;
    Port port = free_port;
    ASSERT_EQ(0, TVL::bindPort(&sock, &port, false));
    EXPECT_EQ(free_port, port);
    EXPECT_TRUE(has_NoDelay(sock));
    EXPECT_TRUE(is_CloseOnExec(sock));
    EXPECT_FALSE(is_NonBlocking(sock));

    int second = -1;
    // The first socket still holds the port, so the second bind must fail and leave the caller's
    // -1 in place.
    Port taken = free_port;
    EXPECT_EQ(-1, TVL::bindPort(&second, &taken, false));
    EXPECT_EQ(-1, second);
    close(sock);
}

TEST(BindPort, UnknownPortMeansAnyDynamicPortAndNonBlockingIsHonoured)
{
    int sock = -1;
    Port port = TVL::UnknownPort;
    ASSERT_EQ(0, TVL::bindPort(&sock, &port, true));
    EXPECT_GE(port, TVL::FirstDynamicPort);
    EXPECT_LT(port, TVL::UnknownPort);
    EXPECT_TRUE(is_NonBlocking(sock));
    EXPECT_TRUE(has_NoDelay(sock));
    close(sock);
}

// In a network namespace of its own the child owns every port, so the scan
// is seen whole: the two first ports taken gives the third, every port taken
// gives a failure and never the port 65535.
static int scan_In_Own_Namespace()
{
    // The return value becomes the child's exit status: 77 means that no namespace could be made,
    // and 10 to 13 tell which later step failed.
    if (unshare(CLONE_NEWNET) == -1)
        return 77;
    // Each bound socket stays open to keep its port taken, so the child needs a descriptor for
    // each port of the scan.
    struct rlimit lim = {20000, 20000};
    setrlimit(RLIMIT_NOFILE, &lim);
    if (bound_Socket(TVL::FirstDynamicPort) == -1 || bound_Socket(TVL::FirstDynamicPort + 1) == -1)
        return 10;
    int sock = -1;
    Port port = 0;
    if (TVL::bindPort(&sock, &port, false) != 0 || port != TVL::FirstDynamicPort + 2)
        return 11;
    for (uint32_t p = TVL::FirstDynamicPort + 3; p < TVL::UnknownPort; p++)
        if (bound_Socket(static_cast<Port>(p)) == -1)
            return 12;
    port = 0;
    sock = -1;
    if (TVL::bindPort(&sock, &port, false) != -1 || sock != -1)
        return 13;
    return 0;
}

TEST(BindPort, ScansUpFromFirstDynamicPortAndNeverReportsUnknownPort)
{
    // Only the child moves to a new namespace; the parent's network is unchanged. The child leaves
    // through _exit, which skips the exit handlers inherited from the test program, and reports by
    // status because a gtest failure recorded in it would not reach the parent.
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0)
        _exit(scan_In_Own_Namespace());
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(GetConnection, AcceptedSocketIsBlockingWithNoDelayCloseOnExecAndReceiveTimeout)
{
    int listen_sock = -1;
    Port port = 0;
    ASSERT_EQ(0, TVL::bindPort(&listen_sock, &port, true));
    int client = -1;
    ASSERT_EQ(0, TVL::connectHost(&client, "127.0.0.1", port, 1));

    struct pollfd pfd = {listen_sock, POLLIN, 0};
    // The listener is non-blocking, so the test waits until the connection is queued before
    // accepting it.
    ASSERT_EQ(1, poll(&pfd, 1, 10000));
    int error = 0;
    int accepted = TVL::get_connection(listen_sock, &error);
    ASSERT_NE(-1, accepted);
    EXPECT_FALSE(is_NonBlocking(accepted));
    EXPECT_TRUE(has_NoDelay(accepted));
    EXPECT_TRUE(is_CloseOnExec(accepted));
    struct timeval tv = {};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(TVL::AcceptedRecvTimeoutSeconds, tv.tv_sec);
    close(accepted);
    close(client);
    close(listen_sock);
}

TEST(GetConnection, EmptyNonBlockingQueueGivesWouldBlockAndPrintsNothing)
{
    int listen_sock = -1;
    Port port = 0;
    ASSERT_EQ(0, TVL::bindPort(&listen_sock, &port, true));
    int error = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, TVL::get_connection(listen_sock, &error));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK);
    close(listen_sock);
}

TEST(ConnectHost, TimeLimitEndsTheAttemptsAtARefusingPort)
{
    RefusingPort refusing;
    int sock = -1;
    auto began = std::chrono::steady_clock::now();
    // Attempts are unlimited and no SleepSeam is in place, so only the time limit of 1 can end the
    // call, and any pauses are real. The bound of 30 seconds leaves room for a slow machine.
    EXPECT_EQ(-1, TVL::connectHost(&sock, "127.0.0.1", refusing.port, -1, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(-1, sock);
}

TEST(ConnectHost, WithTimeLimitKeepsTryingUntilThePeerListens)
{
    RefusingPort refusing;
    SleepSeam seam;
    late_listener = &refusing;
    on_Sleep = [] {
        if (sleeps.size() == 3)
            late_listener->start_Listening();
    };
    int sock = -1;
    ASSERT_EQ(0, TVL::connectHost(&sock, "127.0.0.1", refusing.port, -1, 60));
    EXPECT_EQ(3u, sleeps.size());
    EXPECT_TRUE(is_CloseOnExec(sock));
    close(sock);
}

TEST(ConnectHost, TimeLimitedConnectionIsLeftBlocking)
{
    Listener listener;
    int sock = -1;
    ASSERT_EQ(0, TVL::connectHost(&sock, "127.0.0.1", listener.port, -1, 5));
    EXPECT_FALSE(is_NonBlocking(sock));
    EXPECT_TRUE(has_NoDelay(sock));
    close(sock);
}

TEST(StartupTimeout, PositiveNumberOrSixty)
{
    // Only a whole number from 1 to 86400 is taken; the other values give 60. So 7s fails for its
    // trailing letter, 86401 for being one too high, and nullptr stands for an unset variable.
    struct Case {
        const char* value;
        int seconds;
    } cases[] = {{nullptr, 60}, {"", 60}, {"5", 5}, {"0", 60}, {"-3", 60}, {"abc", 60},
                 {"7s", 60},    {"99999999999", 60}, {"86400", 86400}, {"86401", 60}};
    for (const Case& c : cases) {
        if (c.value != nullptr)
            setenv("TAVLO_STARTUP_TIMEOUT", c.value, 1);
        else
            unsetenv("TAVLO_STARTUP_TIMEOUT");
        EXPECT_EQ(c.seconds, TVL::startup_TimeoutSeconds()) << (c.value ? c.value : "unset");
    }
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    unsetenv("TAVLO_STARTUP_TIMEOUT");
}
