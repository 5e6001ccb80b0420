// Shows that one place reaches another over TCP, for tests of network
// namespaces.
//   tcp_probe listen ADDRESS         listens on ADDRESS at a free port, prints
//                                    the port, then answers one connection with "ok\n"
//   tcp_probe connect ADDRESS PORT   connects and expects "ok\n"
// Either gives up after 10 s. Exit status 0 when it worked, 1 when not, 2 on
// bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int WaitMilliseconds = 10000;
const char Answer[] = "ok\n";

int Fail(const char* what)
{
    std::fprintf(stderr, "tcp_probe: %s: %s\n", what, errno != 0 ? std::strerror(errno) : "failed");
    return 1;
}

bool ToAddress(const char* text, unsigned port, sockaddr_in& address)
{
    address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    return port <= 65535 && inet_pton(AF_INET, text, &address.sin_addr) == 1;
}

bool Readable(int fd)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, WaitMilliseconds) == 1;
}

int Listen(const char* host)
{
    sockaddr_in address;
    socklen_t length = sizeof address;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!ToAddress(host, 0, address))
        return Fail("not an IPv4 address");
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Fail("listen");
    std::printf("%u\n", ntohs(address.sin_port));
    std::fflush(stdout);
    errno = 0;
    int peer = Readable(listener) ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (peer < 0)
        return Fail("accept");
    if (write(peer, Answer, sizeof Answer - 1) != sizeof Answer - 1)
        return Fail("write");
    close(peer);
    close(listener);
    return 0;
}

int Connect(const char* host, const char* port)
{
    sockaddr_in address;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait = {WaitMilliseconds / 1000, 0};
    if (!ToAddress(host, static_cast<unsigned>(std::strtoul(port, nullptr, 10)), address))
        return Fail("not an IPv4 address and port");
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fail("connect");
    char got[sizeof Answer] = {};
    errno = 0;
    if (!Readable(fd) || read(fd, got, sizeof got - 1) != sizeof Answer - 1 || std::strcmp(got, Answer) != 0)
        return Fail("no answer");
    close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0)
        return Listen(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "connect") == 0)
        return Connect(argv[2], argv[3]);
    std::fprintf(stderr, "usage: tcp_probe listen ADDRESS | tcp_probe connect ADDRESS PORT\n");
    return 2;
}
