// The echo back-end of arraysuite_back on the lightweight library.
//   arraysuite_back_lw <parent host> <parent port> <parent rank> <host> <rank>
#include "array_answers.h"
#include "lw_channel.h"

int main(int argc, char** argv)
{
    LwPacket* packet = nullptr;
    LwNetwork* network = nullptr;
    if (!TVL_test::lw_Join(argc, argv, packet, network))
        return -1;
    int32_t tag = 0;
    do {
        LwStream* stream = nullptr;
        TVL_test::lw_ReceiveOrExit(network, tag, packet, stream, "stream::recv() failure\n");
        TVL_test::LwChannel channel{stream, packet};
        if (!Array::handle_ArrayRequest(channel, tag))
            TVL_test::exit_Now(-1);
        // The exit message has no answer to flush, and as the tree comes
        // down the parent may be gone already.
        if (tag != Array::PROT_EXIT && Stream_flush(stream) == -1) {
            TVL_test::say(stdout, "stream::flush() failure\n");
            TVL_test::exit_Now(-1);
        }
    } while (tag != Array::PROT_EXIT);
    return TVL_test::lw_LeaveTree(network, packet);
}
