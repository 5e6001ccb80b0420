/*
 * Opens the IPv4 TCP sockets of the transport: outgoing connections with retries and deadlines,
 * listening sockets on a fixed or scanned port, and accepted connections. Each socket is created
 * close-on-exec and gets TCP_NODELAY before it is handed out. connectHost resolves the host once,
 * then loops over single attempts, and while a deadline applies it swaps in a fresh socket under
 * the same descriptor between them. A socket whose set-up fails is closed here, so a caller that
 * gets -1 has nothing left to close. Failures of optional settings are merely logged, and the
 * socket is still returned.
 */
#include "transport/sockets.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "packets/utils.h"
#include "zeplo/error.h"
#include "zeplo/netutils.h"

namespace TVL {

static void sleep_Milliseconds(unsigned int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// A plain global read without a lock, so replace it before another thread can be connecting.
ConnectSleepFunction connectHost_Sleep = sleep_Milliseconds;

static const int ListenBacklog = 64;

static std::string error_Text(int code)
{
    return Zeplo::Error::GetErrorString(code);
}

// Close-on-exec is set in the same call that creates the socket; a separate fcntl would leave a
// moment in which another thread's fork and exec could inherit it.
static int new_StreamSocket(int flags)
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
}

// Turns off the delay that gathers small writes, so a short packet leaves at once instead of
// waiting for an acknowledgement. A failure costs speed but not correctness, hence no return
// value.
static void set_NoDelay(int sock)
{
    int on = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == -1)
        tvl_printf(TVL_DBG_FAIL, "failed to set TCP_NODELAY\n");
}

int set_RecvTimeout(int sock, int seconds)
{
    // Zero seconds means no time-out to SO_RCVTIMEO, which is what clear_RecvTimeout relies on.
    struct timeval tv = {seconds, 0};
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 ? 0 : -1;
}

int clear_RecvTimeout(int sock)
{
    return set_RecvTimeout(sock, 0);
}

// A day at most: longer waits are no waits at all, and their milliseconds
// stay within an int.
int startup_TimeoutSeconds()
{
    const int fallback = 60;
    const long longest = 86400;
    const char* text = getenv("TAVLO_STARTUP_TIMEOUT");
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not reset it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    long seconds = strtol(text, &end, 10);
    // The whole text must be a number in range, and anything else gives the fallback, not the
    // nearest bound: "90" gives 90, while "90s", "0" and "86401" all give 60.
    if (errno != 0 || *end != '\0' || seconds <= 0 || seconds > longest)
        return fallback;
    return static_cast<int>(seconds);
}

namespace {

// The steady clock does not jump when the system time is changed, so deadlines keep their length.
typedef std::chrono::steady_clock Clock;

// Milliseconds left until the deadline (at least 0); -1 without one.
int milliseconds_Left(const Clock::time_point* deadline)
{
    if (deadline == nullptr)
        return -1;
    // Rounds down, so 0.4 ms left already counts as expired. The cap keeps a very long limit
    // within the int that poll takes.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)) : 0;
}

int set_Blocking(int sock, bool blocking)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(sock, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The outcome of a connect that goes on in the background, waited for at
// most timeout_ms (-1: for ever).
int await_Connect(int sock, int timeout_ms)
{
    // A pending connect makes the socket writable when it ends, whether it succeeded or failed, so
    // poll only tells that there is an outcome. SO_ERROR then tells which: 0 or the errno of the
    // failure.
    struct pollfd pfd = {sock, POLLOUT, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, timeout_ms);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1)
        return errno;
    // The same code the kernel gives for a connect that times out, so connectHost treats both
    // alike.
    if (rc == 0)
        return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) == -1)
        return errno;
    return err;
}

}  // namespace

// 0, or the errno of the failed attempt. The socket stays blocking unless a
// time limit asks for the answer to be waited for apart.
static int connect_Once(int sock, const struct sockaddr_in& addr, int timeout_ms)
{
    // A limit of 0 still counts as limited: the socket turns non-blocking and poll looks once
    // without waiting. Only -1 keeps the plain blocking connect.
    bool limited = timeout_ms >= 0;
    if (limited && set_Blocking(sock, false) == -1)
        return errno;
    int err = 0;
    if (connect(sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof(addr)) == -1) {
        err = errno;
        // In both cases the connect goes on in the background. After EINTR a second connect call
        // would report an attempt already under way, so the outcome is awaited instead.
        if (err == EINTR || err == EINPROGRESS)
            err = await_Connect(sock, timeout_ms);
    }
    // Callers expect a blocking socket. An error from restoring it is reported only if the connect
    // itself succeeded, so the real reason for a failed attempt is kept.
    if (limited && set_Blocking(sock, true) == -1 && err == 0)
        err = errno;
    return err;
}

// A connect that failed in the background leaves its socket unfit for
// another attempt: a fresh socket takes over its descriptor.
static int renew_Socket(int sock)
{
    int fresh = new_StreamSocket(0);
    if (fresh == -1)
        return -1;
    // dup3 closes the old socket and puts the new one under its number in one step. With sock 7
    // and fresh 9, 7 then refers to the new socket, and closing 9 leaves it open through 7.
    int result = dup3(fresh, sock, O_CLOEXEC);
    close(fresh);
    return result == -1 ? -1 : 0;
}

// Returns -1 in every case so that callers can return its result directly. It also closes a socket
// the caller passed in, and the stored -1 makes a later connectHost create a new one instead of
// using a closed descriptor.
static int fail_Connect(int* sock_out, int sock, const std::string& host, Port port,
                        const std::string& reason)
{
    tvl_printf(TVL_DBG_FAIL, "connect() to %s:%d failed: %s\n", host.c_str(), port, reason.c_str());
    Zeplo::NetUtils::CloseSocket(sock);
    *sock_out = -1;
    return -1;
}

// On Linux a connection to the zero address reaches this host, so a host that
// does not resolve to an IPv4 address fails before any attempt. The look-up
// leaves the address zero when it finds none (an IPv6-only host).
static bool resolve_Destination(const std::string& host, Port port, struct sockaddr_in* addr)
{
    Zeplo::NetUtils::NetworkAddress network_addr;
    if (Zeplo::NetUtils::GetNetworkAddress(host, network_addr) == -1 ||
        network_addr.GetInAddr() == htonl(INADDR_ANY))
        return false;
    std::memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    addr->sin_addr.s_addr = network_addr.GetInAddr();
    return true;
}

int connectHost(int* sock_in_out, const std::string& host, Port port, int num_retry,
                int time_limit_seconds, bool retry_refused)
{
    int sock = *sock_in_out;
    tvl_printf(TVL_DBG_FUNC, "In connectHost(%s:%d) sock:%d ...\n", host.c_str(), port, sock);

    if (sock < 0) {
        sock = new_StreamSocket(0);
        if (sock == -1) {
            int err = errno;
            perror("socket()");
            tvl_printf(TVL_DBG_FAIL, "socket() failed, errno=%d\n", err);
            return -1;
        }
        tvl_printf(TVL_DBG_DETAIL, "socket() => %d\n", sock);
    }

    struct sockaddr_in addr;
    if (!resolve_Destination(host, port, &addr))
        return fail_Connect(sock_in_out, sock, host, port, "host has no IPv4 address");

    // One deadline covers all attempts and the pauses between them, not each attempt anew.
    Clock::time_point limit = Clock::now() + std::chrono::seconds(time_limit_seconds);
    const Clock::time_point* deadline = time_limit_seconds > 0 ? &limit : nullptr;
    for (int attempts = 1;; attempts++) {
        int err = connect_Once(sock, addr, milliseconds_Left(deadline));
        if (err == 0)
            break;
        // Only time-outs and, if allowed, refusals are worth another try, since the peer may not
        // be listening yet. Other errors, such as an unreachable network, end the attempts at
        // once.
        bool refused = Zeplo::Error::IsConnectionRefused(err);
        if ((!Zeplo::Error::IsTimedOut(err) && !refused) || (refused && !retry_refused))
            return fail_Connect(sock_in_out, sock, host, port, error_Text(err));
        tvl_printf(TVL_DBG_FUNC, "connect() to %s:%d timed out %d times\n", host.c_str(), port,
                   attempts);
        // Without a deadline this is -1, so the attempt count alone can end the loop here. With
        // num_retry 3 there are two pauses, 1 s and 2 s, and the third failure returns.
        int left = milliseconds_Left(deadline);
        if ((num_retry > 0 && attempts >= num_retry) || left == 0)
            return fail_Connect(sock_in_out, sock, host, port, error_Text(err));
        // The pause is cut to the time left. With a 5 s limit and immediate refusals, attempts
        // start at about 0, 1 and 3 s; the next pause shrinks from 3 s to 2 s, and a last attempt
        // without waiting follows at the deadline.
        unsigned int pause = static_cast<unsigned int>(attempts) * 1000u;
        connectHost_Sleep(left > 0 ? std::min(pause, static_cast<unsigned int>(left)) : pause);
        if (deadline != nullptr && renew_Socket(sock) == -1)
            return fail_Connect(sock_in_out, sock, host, port, error_Text(errno));
    }

    set_NoDelay(sock);
    tvl_printf(TVL_DBG_FUNC, "Leaving Connect_to_host(). Returning sock: %d\n", sock);
    *sock_in_out = sock;
    return 0;
}

static int bind_To(int sock, Port port)
{
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
}

// A fixed port gets one try: if it is in use that is a failure, with no move to a neighbouring
// port.
static int bind_StaticPort(int sock, Port port)
{
    if (bind_To(sock, port) == 0)
        return 0;
    int err = errno;
    perror("bind()");
    tvl_printf(TVL_DBG_FAIL, "bind() to static port %d failed: %s\n", port, error_Text(err).c_str());
    return -1;
}

// Scans up from FirstDynamicPort and stops below UnknownPort, which names no
// port.
static int bind_DynamicPort(int sock)
{
    uint32_t port = FirstDynamicPort;
    int err = 0;
    for (; port < UnknownPort; port++) {
        if (bind_To(sock, static_cast<Port>(port)) == 0)
            return 0;
        err = errno;
        // Only a port in use sends the scan on to the next one; with 49152 and 49153 taken it
        // binds 49154. Another error would likely recur on every port, so it stops the scan.
        if (!Zeplo::Error::IsAddressInUse(err))
            break;
    }
    tvl_printf(TVL_DBG_FAIL, "bind() to dynamic port %u failed: %s\n", port, error_Text(err).c_str());
    return -1;
}

int bindPort(int* sock_out, Port* port_in_out, bool nonblock)
{
    // Both ways of asking for a dynamic port become 0 here. The caller's socket and port are
    // written only after every step has succeeded.
    Port port = *port_in_out == UnknownPort ? 0 : *port_in_out;
    tvl_printf(TVL_DBG_FUNC, "In bindPort(sock:%d, port:%d)\n", *sock_out, port);

    int sock = new_StreamSocket(0);
    if (sock == -1) {
        int err = errno;
        perror("socket()");
        tvl_printf(TVL_DBG_FAIL, "socket() failed: %s\n", error_Text(err).c_str());
        return -1;
    }
    if (nonblock) {
        tvl_printf(TVL_DBG_DETAIL, "Setting listening socket to non blocking\n");
        if (set_Blocking(sock, false) == -1)
            tvl_printf(TVL_DBG_FAIL, "failed to set listening socket to non blocking\n");
    }

    int bound = port != 0 ? bind_StaticPort(sock, port) : bind_DynamicPort(sock);
    if (bound == -1) {
        Zeplo::NetUtils::CloseSocket(sock);
        return -1;
    }
    if (listen(sock, ListenBacklog) == -1) {
        int err = errno;
        tvl_printf(TVL_DBG_FAIL, "listen() failed: %s\n", error_Text(err).c_str());
        Zeplo::NetUtils::CloseSocket(sock);
        return -1;
    }
    set_NoDelay(sock);
    // bind_DynamicPort returns only success or failure, so the port it settled on is read back
    // from the socket.
    if (getPortFromSocket(sock, &port) == -1) {
        tvl_printf(TVL_DBG_FAIL, "failed to obtain port from socket\n");
        Zeplo::NetUtils::CloseSocket(sock);
        return -1;
    }

    *sock_out = sock;
    *port_in_out = port;
    tvl_printf(TVL_DBG_FUNC, "Leaving bindPort(). Returning sock:%d, port:%d\n", sock, port);
    return 0;
}

int get_connection(int listen_sock, int* error)
{
    tvl_printf(TVL_DBG_FUNC, "In get_connection(sock:%d).\n", listen_sock);

    // accept4 without SOCK_NONBLOCK gives a blocking socket whatever the
    // listening socket is.
    int sock;
    while ((sock = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC)) == -1) {
        // An interrupted accept is tried again, so *error can be written even when a socket is
        // returned; it means something only with -1. EAGAIN is the normal answer of a non-blocking
        // listener with nobody waiting and is not logged.
        int err = errno;
        *error = err;
        if (err != EAGAIN && err != EWOULDBLOCK)
            tvl_printf(TVL_DBG_FAIL, "accept() failed with '%s'\n", error_Text(err).c_str());
        if (err != EINTR)
            return -1;
    }

    set_NoDelay(sock);
    if (set_RecvTimeout(sock, AcceptedRecvTimeoutSeconds) == -1)
        tvl_printf(TVL_DBG_FAIL, "failed to set the receive time-out\n");
    tvl_printf(TVL_DBG_FUNC, "Leaving get_connection(). Returning sock:%d\n", sock);
    return sock;
}

int getPortFromSocket(int sock, Port* port)
{
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&addr), &len) == -1) {
        perror("getsockname");
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return 0;
}

}  // namespace TVL
