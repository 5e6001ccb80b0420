// A receiving thread's cost per batch: a thousand batches of one small packet
// written at once on one end of a socket pair, until a peer's receiving
// thread on the other end has read and handed over all of them.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tavlo/packet.h"
#include "transport/message.h"
#include "transport/peer_host.h"
#include "transport/peernode.h"

using namespace TVL;

namespace {

class CountingHost : public PeerHost {
public:
    std::string get_LocalHostName() const override { return "alpha"; }
    Rank get_LocalRank() const override { return 0; }
    int proc_PacketsFromParent(std::vector<PacketPtr>& packets) override
    {
        std::lock_guard<std::mutex> hold(lock);
        received += packets.size();
        packets.clear();
        arrived.notify_all();
        return 0;
    }
    int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) override
    {
        return proc_PacketsFromParent(packets);
    }
    // No peer here is given up, so none asks.
    PeerNodePtr wait_ParentPeer() override { return PeerNode::NullPeerNode; }
    void wait_For(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        arrived.wait(hold, [&] { return received >= count; });
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    size_t received = 0;
};

// The bytes of a batch of one small packet, as a sender writes them.
std::string one_Batch()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return std::string();
    Message out;
    out.add_packet(std::make_shared<Packet>(3, 100, "%d", 7));
    out.send(fds[0]);
    close(fds[0]);
    std::string bytes;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof(buf))) > 0)
        bytes.append(buf, static_cast<size_t>(n));
    close(fds[1]);
    return bytes;
}

void BM_ReceiveBatchesOfOnePacket(benchmark::State& state)
{
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
    CountingHost host;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    PeerNodePtr peer = std::make_shared<PeerNode>(&host, "beta", 5000, 1, true, true);
    peer->set_DataSocket(fds[0]);
    peer->start_CommunicationThreads();
    std::string batches;
    for (int i = 0; i < 1000; i++)
        batches += one_Batch();
    size_t sent = 0;
    for (auto _ : state) {
        if (write_All(fds[1], batches.data(), batches.size()) != static_cast<int>(batches.size())) {
            state.SkipWithError("write");
            break;
        }
        sent += 1000;
        host.wait_For(sent);
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    peer->stop_CommunicationThreads();
    peer->join_CommunicationThreads();
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_ReceiveBatchesOfOnePacket)->UseRealTime();

}  // namespace
