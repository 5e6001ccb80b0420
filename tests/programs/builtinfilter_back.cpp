// Back-end of the built-in-filter test: answers each request for a data
// type with its fixed value of that type, until tag 100.
//   builtinfilter_back <parent host> <parent port> <parent rank> <host> <rank>
#include <memory>
#include <utility>
#include <string>

#include "back_end.h"
#include "lines.h"
#include "sum_answers.h"
#include "tavlo/network.h"

namespace {

using TVL_test::say;

// A request that does not unpack names no type of the table.
void answer(TVL::Stream& stream, TVL::Packet& request)
{
    int type = 0;
    request.unpack("%d", &type);
    const Sum::Answer* answer = Sum::answer_To(type);
    if (answer == nullptr)
        return;
    say(stdout, answer->line);
    auto send = [&stream](int32_t tag, const char* fmt, auto value) { return stream.send(tag, fmt, value); };
    if (Sum::send_Answer(*answer, send) == -1)
        say(stderr, std::string("stream::send(") + answer->fmt + ") failure\n");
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
        if (tag == Sum::PROT_EXIT)
            say(stdout, "Processing PROT_EXIT ...\n");
        else if (tag == Sum::PROT_SUM)
            answer(*stream, *packet);
        else
            say(stdout, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
        if (stream->flush() == -1)
            say(stderr, "stream::flush() failure\n");
    } while (tag != Sum::PROT_EXIT);
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
