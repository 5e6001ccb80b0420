// The echo back-end of basicsuite_back on the lightweight library.
//   basicsuite_back_lw <parent host> <parent port> <parent rank> <host> <rank>
#include "echo_answers.h"
#include "lw_channel.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        TVL_test::print_EchoUsage(argc, argv);
        return -1;
    }
    LwPacket* packet = nullptr;
    LwNetwork* network = nullptr;
    if (!TVL_test::lw_Join(argc, argv, packet, network))
        return -1;
    int32_t tag = 0;
    do {
        LwStream* stream = nullptr;
        TVL_test::lw_ReceiveOrExit(network, tag, packet, stream, "stream_recv() failure ... backend exiting\n");
        TVL_test::LwChannel channel{stream, packet};
        if (!TVL_test::echo(channel, tag)) {
            TVL_test::say(stderr, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
            TVL_test::exit_Now(-1);
        }
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (tag != Basic::PROT_EXIT && Stream_flush(stream) == -1) {
            TVL_test::say(stderr, "stream_flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Basic::PROT_EXIT);
    return TVL_test::lw_LeaveTree(network, packet);
}
