// Back-end of the built-in-filter test: answers each request for a data
// type with its fixed value of that type, until tag 100.
//   builtinfilter_back <parent host> <parent port> <parent rank> <host> <rank>
#include <memory>
#include <utility>

#include "back_end.h"
#include "channel.h"
#include "sum_answers.h"

int main(int argc, char** argv)
{
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkBE(argc, argv));
    if (network == nullptr)
        return -1;
    int32_t tag = 0;
    TVL::StreamPtr stream;
    bool more = true;
    while (more) {
        TVL::PacketPtr packet;
        TVL_test::receive_OrExit(*network, tag, packet, stream, "stream::recv() failure\n");
        TVL_test::FullChannel channel{*stream, *packet};
        more = Sum::handle_SumRequest(channel, tag);
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (more && stream->flush() == -1)
            TVL_test::say(stderr, "stream::flush() failure\n");
    }
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
