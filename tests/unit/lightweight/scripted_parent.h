#ifndef TAVLO_LW_SCRIPTED_PARENT_H
#define TAVLO_LW_SCRIPTED_PARENT_H

// A parent on loopback that a test scripts byte by byte: it listens, takes
// a lightweight back-end's data connection, reads its batches and writes
// what the test tells it. It speaks the wire through the shared coder only,
// so it runs on a thread of its own beside the library under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wire/batch.h"
#include "wire/datatype.h"
#include "wire/packet_coder.h"
#include "wire/packet_values.h"

namespace Scripted {

const int WaitMs = 20000;

// One packet's encoding, from a format and values as Packet_new takes them.
inline std::string encode(uint16_t stream_id, int32_t tag, const char* fmt, ...)
{
    std::vector<TVL::DataElement> elements(16);
    uint32_t count = 0;
    va_list args;
    va_start(args, fmt);
    TVL::VaValues values{&args};
    TVL::FormatTokenizer tokens(fmt);
    TVL::DataType type;
    while (tokens.next_Type(type))
        TVL::take_Value(elements.at(count++), type, values);
    va_end(args);
    TVL::WirePacket packet{stream_id, tag, 0xffffffffu, fmt, static_cast<uint32_t>(strlen(fmt)),
                           elements.data(), count};
    std::string bytes(TVL::packet_EncodedSize(packet), '\0');
    if (bytes.empty() || !TVL::encode_Packet(packet, &bytes[0], bytes.size()))
        return std::string();
    return bytes;
}

// The header of a batch of packets of these lengths.
inline std::string header(const std::vector<uint32_t>& lengths)
{
    std::string bytes(TVL::BatchCountBytes + TVL::batch_LengthsBytes(lengths.size()), '\0');
    std::vector<uint32_t> copy(lengths);
    TVL::batch_encode_Count(static_cast<uint32_t>(copy.size()), &bytes[0]);
    TVL::batch_encode_Lengths(copy.data(), static_cast<uint32_t>(copy.size()),
                              &bytes[TVL::BatchCountBytes]);
    return bytes;
}

inline std::string batch(const std::vector<std::string>& packets)
{
    std::vector<uint32_t> lengths;
    std::string body;
    for (const std::string& packet : packets) {
        lengths.push_back(static_cast<uint32_t>(packet.size()));
        body += packet;
    }
    return header(lengths) + body;
}

// A packet the parent read, decoded with the shared coder.
// Its values point into its encoding: it stays where it was made.
class Received {
public:
    explicit Received(std::string bytes) : encoding(std::move(bytes)) {}
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;

    bool decode()
    {
        TVL::PacketLayout layout;
        if (!TVL::check_Packet(encoding.data(), encoding.size(), &packet, &layout))
            return false;
        elements.reset(new TVL::DataElement[layout.num_elements]);
        arrays.reset(new uint64_t[layout.array_bytes / 8 + 1]);
        packet.elements = elements.get();
        return TVL::decode_Packet(layout, &packet, reinterpret_cast<char*>(arrays.get()));
    }

    int32_t tag() const { return packet.tag; }
    uint16_t stream_id() const { return packet.stream_id; }
    std::string format() const { return packet.fmt; }

    // The values into the pointers, as Packet_unpack takes them; false
    // unless the format is the packet's.
    bool unpack(const char* fmt, ...)
    {
        if (!TVL::matches_Format(packet.elements, packet.num_elements, fmt))
            return false;
        va_list args;
        va_start(args, fmt);
        TVL::VaTargets targets{&args};
        for (uint32_t i = 0; i < packet.num_elements; i++)
            TVL::copy_Out(packet.elements[i], targets);
        va_end(args);
        return true;
    }

private:
    std::string encoding;
    TVL::WirePacket packet{};
    std::unique_ptr<TVL::DataElement[]> elements;
    std::unique_ptr<uint64_t[]> arrays;
};

class Parent {
public:
    Parent()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener == -1 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port = ntohs(addr.sin_port);
    }
    ~Parent()
    {
        close_Connection();
        if (listener != -1)
            close(listener);
    }
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;

    uint16_t get_Port() const { return port; }

    bool accept_Child()
    {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, WaitMs) != 1)
            return false;
        conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        int on = 1;
        return conn != -1 && setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
    }

    // The next batch's packets, decoded; false on a time-out, a close or a
    // packet that does not decode.
    bool read_Batch(std::vector<std::unique_ptr<Received>>& packets)
    {
        packets.clear();
        std::string count_bytes;
        if (!read_Exactly(TVL::BatchCountBytes, count_bytes))
            return false;
        uint32_t count = 0;
        if (TVL::batch_decode_Count(&count_bytes[0], &count) != TVL::BATCH_OK || count > 64)
            return false;
        std::string length_bytes;
        if (!read_Exactly(TVL::batch_LengthsBytes(count), length_bytes))
            return false;
        std::vector<uint32_t> lengths(count);
        uint64_t total = 0;
        if (TVL::batch_decode_Lengths(&length_bytes[0], count, lengths.data(), &total) !=
            TVL::BATCH_OK)
            return false;
        for (uint32_t length : lengths) {
            std::string bytes;
            if (!read_Exactly(length, bytes))
                return false;
            packets.emplace_back(new Received(std::move(bytes)));
            if (!packets.back()->decode())
                return false;
        }
        return true;
    }

    // The one packet of the next batch.
    bool read_One(std::unique_ptr<Received>& packet)
    {
        std::vector<std::unique_ptr<Received>> packets;
        if (!read_Batch(packets) || packets.size() != 1)
            return false;
        packet = std::move(packets[0]);
        return true;
    }

    bool write(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(conn, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The raw topology: a 4-byte length in host order, then the text.
    bool write_Topology(const std::string& text)
    {
        uint32_t length = static_cast<uint32_t>(text.size());
        return write(std::string(reinterpret_cast<const char*>(&length), sizeof length) + text);
    }

    // True when the child has sent nothing more within ms.
    bool is_Silent(int ms)
    {
        pollfd p{conn, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    void close_Connection()
    {
        if (conn != -1)
            close(conn);
        conn = -1;
    }

private:
    bool read_Exactly(size_t length, std::string& bytes)
    {
        bytes.assign(length, '\0');
        size_t got = 0;
        while (got < length) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, WaitMs) != 1)
                return false;
            ssize_t n = recv(conn, &bytes[got], length - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int listener = -1;
    int conn = -1;
    uint16_t port = 0;
};

}  // namespace Scripted

#endif
