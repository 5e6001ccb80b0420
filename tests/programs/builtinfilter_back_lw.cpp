// The back-end of builtinfilter_back on the lightweight library.
//   builtinfilter_back_lw <parent host> <parent port> <parent rank> <host> <rank>
#include "lw_channel.h"
#include "sum_answers.h"

int main(int argc, char** argv)
{
    LwPacket* packet = nullptr;
    LwNetwork* network = nullptr;
    if (!TVL_test::lw_Join(argc, argv, packet, network))
        return -1;
    int32_t tag = 0;
    bool more = true;
    while (more) {
        LwStream* stream = nullptr;
        TVL_test::lw_ReceiveOrExit(network, tag, packet, stream, "stream_recv() failure\n");
        TVL_test::LwChannel channel{stream, packet};
        more = Sum::handle_SumRequest(channel, tag);
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (more && Stream_flush(stream) == -1)
            TVL_test::say(stderr, "stream_flush() failure\n");
    }
    return TVL_test::lw_LeaveTree(network, packet);
}
