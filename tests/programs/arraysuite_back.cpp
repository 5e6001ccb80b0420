// Echo back-end of the array test: answers every array with the array it
// holds, on the stream it came on, until tag 100.
//   arraysuite_back <parent host> <parent port> <parent rank> <host> <rank>
#include <memory>
#include <utility>

#include "array_answers.h"
#include "back_end.h"
#include "channel.h"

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
        TVL_test::FullChannel channel{*stream, *packet};
        if (!Array::handle_ArrayRequest(channel, tag))
            TVL_test::exit_Now(-1);
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (tag != Array::PROT_EXIT && stream->flush() == -1) {
            TVL_test::say(stdout, "stream::flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Array::PROT_EXIT);
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
