// Echo back-end of the basic and multiple-streams tests: answers every test
// packet with the values it holds, on the stream it came on, until tag 100.
//   basicsuite_back <parent host> <parent port> <parent rank> <host> <rank>
#include <memory>
#include <utility>

#include "back_end.h"
#include "channel.h"
#include "echo_answers.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        TVL_test::print_EchoUsage(argc, argv);
        return -1;
    }
    std::unique_ptr<TVL::Network> network(TVL::Network::CreateNetworkBE(argc, argv));
    int32_t tag = 0;
    TVL::StreamPtr stream;
    do {
        TVL::PacketPtr packet;
        TVL_test::receive_OrExit(*network, tag, packet, stream, "stream::recv() failure ... backend exiting\n");
        TVL_test::FullChannel channel{*stream, *packet};
        if (!TVL_test::echo(channel, tag)) {
            TVL_test::say(stderr, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
            TVL_test::exit_Now(-1);
        }
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (tag != Basic::PROT_EXIT && stream->flush() == -1) {
            TVL_test::say(stderr, "stream::flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Basic::PROT_EXIT);
    return TVL_test::leave_Tree(std::move(network), std::move(stream));
}
