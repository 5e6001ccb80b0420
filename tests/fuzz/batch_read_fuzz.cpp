// Batch reading over a byte buffer: the bytes are what a peer wrote on its
// data connection before closing it.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "transport/message.h"
#include "tavlo/packet.h"
#include "packets/utils.h"

// What fits in a local socket's buffer, so one write puts it all in.
static const size_t MaxInput = 64 * 1024;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (TVL::set_OutputLevel(0), true);
    (void)quiet;
    if (size > MaxInput)
        return 0;
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == -1)
        return 0;
    int buf_size = static_cast<int>(2 * MaxInput);
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof(buf_size));
    if (size > 0 && write(fd[0], data, size) != static_cast<ssize_t>(size)) {
        close(fd[0]);
        close(fd[1]);
        return 0;
    }
    close(fd[0]);

    TVL::Message msg;
    std::vector<TVL::PacketPtr> packets;
    while (msg.recv(fd[1], packets, 1) == 0 && !packets.empty()) {
        for (const TVL::PacketPtr& p : packets)
            p->get_NumDataElements();
        packets.clear();
    }
    close(fd[1]);
    return 0;
}
