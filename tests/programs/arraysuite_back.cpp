// Echo back-end of the array test: answers every array with the array it
// holds, on the stream it came on, until tag 100.
//   arraysuite_back <parent host> <parent port> <parent rank> <host> <rank>
#include <cstdlib>
#include <memory>
#include <utility>
#include <string>

#include "array_protocol.h"
#include "back_end.h"
#include "lines.h"
#include "tavlo/network.h"

namespace {

using TVL_test::say;

// A request that does not unpack is answered with an empty array.
void echo(TVL::Stream& stream, TVL::Packet& packet, const Array::Kind& kind)
{
    void* array = nullptr;
    int count = 0;
    if (packet.unpack(kind.fmt, &array, &count) == -1)
        say(stderr, std::string("stream::unpack(") + kind.fmt + ") failure\n");
    const void* answer = array != nullptr ? array : Array::empty_Array();
    if (stream.send(kind.tag, kind.fmt, answer, count) == -1)
        say(stderr, std::string("stream::send(") + kind.fmt + ") failure\n");
    std::free(array);
}

}  // namespace

int main(int argc, char** argv)
{
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkBE(argc, argv));
    if (network == nullptr)
        return -1;
    int32_t tag = 0;
    TVL::StreamPtr stream;
    do {
        TVL::PacketPtr packet;
        TVL_test::receive_OrExit(*network, tag, packet, stream, "stream::recv() failure\n");
        const Array::Kind* kind = Array::kind_Of(tag);
        if (tag == Array::PROT_EXIT) {
            say(stdout, "Processing PROT_EXIT ...\n");
        } else if (kind != nullptr) {
            say(stdout, kind->processing);
            echo(*stream, *packet, *kind);
        } else {
            say(stdout, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
            TVL_test::exit_Now(-1);
        }
        if (stream->flush() == -1) {
            say(stdout, "stream::flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Array::PROT_EXIT);
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
