// Echo back-end of the basic and multiple-streams tests: answers every test
// packet with the values it holds, on the stream it came on, until tag 100.
//   basicsuite_back <parent host> <parent port> <parent rank> <host> <rank>
#include <cstdlib>
#include <memory>
#include <utility>
#include <string>

#include "basic_packets.h"
#include "back_end.h"
#include "lines.h"
#include "tavlo/network.h"

namespace {

using TVL_test::say;

void report(const char* operation, const char* what)
{
    say(stderr, std::string("stream::") + operation + "(" + what + ") failure\n");
}

// Every packet is unpacked into fresh values, so that a packet that does not
// unpack is answered with zeros, never with an earlier packet's values.
template <class T>
void echo_Scalar(TVL::Stream& stream, TVL::Packet& packet, const char* fmt)
{
    T value{};
    if (packet.unpack(fmt, &value) == -1)
        report("unpack", fmt);
    if (stream.send(packet.get_Tag(), fmt, value) == -1)
        report("send", fmt);
}

void echo_String(TVL::Stream& stream, TVL::Packet& packet)
{
    char* value = nullptr;
    if (packet.unpack("%s", &value) == -1)
        report("unpack", "%s");
    if (stream.send(packet.get_Tag(), "%s", value != nullptr ? value : "") == -1)
        report("send", "%s");
    std::free(value);
}

void echo_All(TVL::Stream& stream, TVL::Packet& packet)
{
    Basic::AllValues values{};
    if (Basic::unpack_All(packet, values) == -1)
        report("unpack", "all");
    if (Basic::send_All(stream, packet.get_Tag(), values) == -1)
        report("send", "all");
    std::free(values.s);
}

// False for a tag outside the protocol.
bool echo(TVL::Stream& stream, TVL::Packet& packet)
{
    switch (packet.get_Tag()) {
    case Basic::PROT_EXIT: return true;
    case Basic::PROT_CHAR: echo_Scalar<char>(stream, packet, "%c"); return true;
    case Basic::PROT_SHORT: echo_Scalar<int16_t>(stream, packet, "%hd"); return true;
    case Basic::PROT_USHORT: echo_Scalar<uint16_t>(stream, packet, "%uhd"); return true;
    case Basic::PROT_INT: echo_Scalar<int32_t>(stream, packet, "%d"); return true;
    case Basic::PROT_UINT: echo_Scalar<uint32_t>(stream, packet, "%ud"); return true;
    case Basic::PROT_LONG: echo_Scalar<int64_t>(stream, packet, "%ld"); return true;
    case Basic::PROT_ULONG: echo_Scalar<uint64_t>(stream, packet, "%uld"); return true;
    case Basic::PROT_FLOAT: echo_Scalar<float>(stream, packet, "%f"); return true;
    case Basic::PROT_DOUBLE: echo_Scalar<double>(stream, packet, "%lf"); return true;
    case Basic::PROT_STRING: echo_String(stream, packet); return true;
    case Basic::PROT_ALL: echo_All(stream, packet); return true;
    default: return false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        say(stderr, TVL_test::format_Text(
                        "Usage: %s parent_hostname parent_port parent_rank my_hostname my_rank\n",
                        TVL_test::program_Name(argc, argv)));
        return -1;
    }
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkBE(argc, argv));
    int32_t tag = 0;
    TVL::StreamPtr stream;
    do {
        TVL::PacketPtr packet;
        TVL_test::receive_OrExit(*network, tag, packet, stream, "stream::recv() failure ... backend exiting\n");
        if (!echo(*stream, *packet)) {
            say(stderr, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
            TVL_test::exit_Now(-1);
        }
        if (stream->flush() == -1) {
            say(stderr, "stream::flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Basic::PROT_EXIT);
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
