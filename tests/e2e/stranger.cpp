// A stranger on a parent's listening port: connects, sends what it is told,
// then waits for the parent to close the connection.
//
//   stranger <host> <port> <silent|garbage|tag99|half> <seconds>
//
//   silent   sends nothing
//   garbage  bytes that are no batch header
//   tag99    a whole batch of one packet of tag 99, which no parent takes
//   half     the first half of such a batch
// Exit status: 0 the connection was closed within the seconds, 1 it was
// still open, 2 bad usage or no connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wire/batch.h"
#include "wire/packet_coder.h"

namespace {

const int32_t StrangeTag = 99;

std::string batch_Of_Tag99()
{
    TVL::WirePacket packet{};
    packet.stream_id = 0;
    packet.tag = StrangeTag;
    packet.src = 0;
    packet.fmt = "";
    size_t size = TVL::packet_EncodedSize(packet);
    std::vector<char> body(size);
    uint32_t length = static_cast<uint32_t>(size);
    std::vector<char> header(TVL::BatchCountBytes + TVL::batch_LengthsBytes(1));
    if (size == 0 || !TVL::encode_Packet(packet, body.data(), size) ||
        TVL::batch_encode_Count(1, header.data()) != TVL::BATCH_OK ||
        TVL::batch_encode_Lengths(&length, 1, header.data() + TVL::BatchCountBytes) !=
            TVL::BATCH_OK) {
        std::fprintf(stderr, "stranger: cannot encode the batch\n");
        std::exit(2);
    }
    return std::string(header.begin(), header.end()) + std::string(body.begin(), body.end());
}

std::string bytes_For(const std::string& mode)
{
    if (mode == "silent")
        return "";
    if (mode == "garbage")
        return std::string("\xff\xff\xff\xff\xff garbage, no batch here\n", 30);
    std::string batch = batch_Of_Tag99();
    if (mode == "tag99")
        return batch;
    if (mode == "half")
        return batch.substr(0, batch.size() / 2);
    std::fprintf(stderr, "stranger: unknown mode %s\n", mode.c_str());
    std::exit(2);
}

int connect_To(const char* host, const char* port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
        connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("stranger: connect");
        std::exit(2);
    }
    return sock;
}

// True once the peer has closed: end of stream or a reset.
bool closed_Within(int sock, int seconds)
{
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        int ready = poll(&p, 1, seconds * 1000);
        if (ready <= 0)
            return false;
        char buf[256];
        ssize_t got = recv(sock, buf, sizeof buf, 0);
        if (got <= 0)
            return true;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <host> <port> <silent|garbage|tag99|half> <seconds>\n",
                     argv[0]);
        return 2;
    }
    std::string bytes = bytes_For(argv[3]);
    int sock = connect_To(argv[1], argv[2]);
    if (!bytes.empty() && send(sock, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(bytes.size())) {
        std::perror("stranger: send");
        return 2;
    }
    bool closed = closed_Within(sock, std::atoi(argv[4]));
    std::printf("stranger %s: %s\n", argv[3], closed ? "closed" : "still open");
    close(sock);
    return closed ? 0 : 1;
}
