#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "test_network.h"
#include "wire/batch.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;
using namespace std::chrono_literals;

namespace {

struct Received {
    int result = -9;
    int32_t tag = -9;
    PacketPtr packet;
    StreamPtr stream;
};

Received receive(Network& net, bool blocking)
{
    Received r;
    r.result = net.recv(&r.tag, r.packet, r.stream, blocking);
    return r;
}

StreamPtr plain_Stream(Network& net, uint32_t id)
{
    return net.make_Stream(id, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
}

// Queued the way the connection threads queue a filter's output: the packet
// may name another stream than the one it is queued on.
void queue(Network& net, uint32_t on, int32_t tag, uint16_t named = 0)
{
    StreamPtr stream = net.find_Stream(on);
    ASSERT_NE(nullptr, stream);
    stream->add_IncomingPacket(
        std::make_shared<Packet>(named != 0 ? named : static_cast<uint16_t>(on), tag, ""));
}

// Streams 3, 4 and 5 on a front-end; the receive position starts at 3.
struct ThreeStreams {
    ThreeStreams()
    {
        for (uint32_t id : {3u, 4u, 5u})
            plain_Stream(net, id);
    }
    TestNetwork net{FrontEnd};
};

void expect_Received(const Received& r, uint32_t stream, int32_t tag)
{
    EXPECT_EQ(1, r.result);
    ASSERT_NE(nullptr, r.stream);
    EXPECT_EQ(stream, r.stream->get_Id());
    EXPECT_EQ(tag, r.tag);
    ASSERT_NE(nullptr, r.packet);
    EXPECT_EQ(tag, r.packet->get_Tag());
}

TEST(NetworkRecv, StreamsTakeTurnsFromTheReceivePosition)
{
    ThreeStreams s;
    queue(s.net, 3, 300);
    queue(s.net, 5, 500);
    expect_Received(receive(s.net, false), 3, 300);
    // The position is at stream 4 now: stream 3's next packet waits its turn.
    queue(s.net, 3, 301);
    expect_Received(receive(s.net, false), 5, 500);
    expect_Received(receive(s.net, false), 3, 301);
    Received none = receive(s.net, false);
    EXPECT_EQ(0, none.result);
    EXPECT_EQ(-9, none.tag) << "nothing given out";
    EXPECT_EQ(nullptr, none.stream);
}

// A filter's output may carry another stream's id, or one no stream has:
// what the receive gives out is the stream whose queue held the packet.
TEST(NetworkRecv, TheStreamGivenOutIsTheOneWhoseQueueHeldThePacket)
{
    ThreeStreams s;
    queue(s.net, 4, 400, 9);
    queue(s.net, 5, 500, 3);
    expect_Received(receive(s.net, true), 4, 400);
    expect_Received(receive(s.net, true), 5, 500);
}

TEST(NetworkRecv, FailsOnAFrontEndWithoutStreamsAndOnAnInternalNode)
{
    TestNetwork front_end(FrontEnd);
    EXPECT_EQ(-1, receive(front_end, false).result);
    EXPECT_EQ(-1, receive(front_end, true).result);

    TestNetwork internal(Internal, 2);
    plain_Stream(internal, 3);
    EXPECT_EQ(-1, receive(internal, false).result);
    EXPECT_EQ(-1, receive(internal, true).result);
    queue(internal, 3, 300);
    expect_Received(receive(internal, false), 3, 300);
}

TEST(NetworkRecv, AFrontEndWithStreamsButNothingQueuedReturnsAtOnce)
{
    ThreeStreams s;
    EXPECT_EQ(0, receive(s.net, false).result);
}

TEST(NetworkRecv, ABlockingReceiveWaitsForAPacket)
{
    ThreeStreams s;
    auto waiting = std::async(std::launch::async, [&] { return receive(s.net, true); });
    queue(s.net, 4, 400);
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(20s));
    expect_Received(waiting.get(), 4, 400);
}

// Removing the stream at the position moves the turn to the one after it,
// or round to the first; a pass over streams that went stops.
TEST(NetworkRecv, RemovingTheStreamAtThePositionMovesTheTurnOn)
{
    ThreeStreams s;
    queue(s.net, 3, 300);
    expect_Received(receive(s.net, false), 3, 300);
    s.net.remove_Stream(4);
    EXPECT_EQ(0, receive(s.net, false).result);
    queue(s.net, 3, 301);
    queue(s.net, 5, 500);
    expect_Received(receive(s.net, false), 5, 500);
    s.net.remove_Stream(3);
    EXPECT_EQ(0, receive(s.net, false).result);
    queue(s.net, 5, 501);
    expect_Received(receive(s.net, false), 5, 501);
    s.net.remove_Stream(5);
    EXPECT_EQ(-1, receive(s.net, false).result);
    plain_Stream(s.net, 7);
    queue(s.net, 7, 700);
    expect_Received(receive(s.net, false), 7, 700);
}

// Streams come and go on other threads while the application receives.
TEST(NetworkRecv, StreamsRemovedWhileReceivingAreNeverLookedAt)
{
    TestNetwork net(FrontEnd);
    plain_Stream(net, 3);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (uint32_t round = 0; round < 2000; round++) {
            uint32_t id = 4 + round % 8;
            StreamPtr stream = plain_Stream(net, id);
            stream->add_IncomingPacket(
                std::make_shared<Packet>(static_cast<uint16_t>(id), 100, ""));
            net.remove_Stream(id);
        }
        done = true;
    });
    size_t received = 0;
    while (!done) {
        Received r = receive(net, false);
        if (r.result == -1) {
            ADD_FAILURE() << "a front-end with streams";
            break;
        }
        if (r.result == 1) {
            EXPECT_EQ(r.packet->get_StreamId(), r.stream->get_Id());
            received++;
        }
    }
    churn.join();
    EXPECT_LE(received, 2000u);
}

// ---- A back-end that does not block --------------------------------------

// A back-end with stream 3; the test plays its parent.
struct BackEndOfStream3 {
    BackEndOfStream3() { net.store_ParentPeer(up.peer); plain_Stream(net, 3); }

    // The receive on another thread, so that a receive that never returns
    // fails the test; such a receive is then released with a packet.
    Received receive_NonBlocking()
    {
        auto receiving = std::async(std::launch::async, [&] { return receive(net, false); });
        if (receiving.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the non-blocking receive waits";
            queue(net, 3, 999);
        }
        return receiving.get();
    }

    TestNetwork net{BackEnd, 3};
    PeerLink up{net, 0, true, true};
};

TEST(NetworkRecv, NonBlockingBackEndGivesTheDataBatchItSawArriving)
{
    BackEndOfStream3 be;
    be.up.write_Batch({std::make_shared<Packet>(3, 100, "%d", 1)});
    expect_Received(be.receive_NonBlocking(), 3, 100);
}

// Bytes from the parent that queue nothing: control packets, and the
// connection's end, which leaves the socket readable for good.
TEST(NetworkRecv, NonBlockingBackEndReturnsWhenWhatArrivedQueuedNothing)
{
    BackEndOfStream3 be;
    be.up.write_Batch({std::make_shared<Packet>(0, PROT_DEL_STREAM, "%d", 3)});
    EXPECT_EQ(0, be.receive_NonBlocking().result);
    ASSERT_EQ(1u, be.net.child_double.from_parent.wait_Received(1).size());
    EXPECT_TRUE(be.net.find_Stream(3)->is_Deleted());

    be.up.close_FarEnd();
    EXPECT_EQ(0, be.receive_NonBlocking().result);
    EXPECT_EQ(0, be.receive_NonBlocking().result) << "and again once the connection has ended";
}

// The old parent's connection ended inside a batch; the new parent's
// batches are followed from nothing.
TEST(NetworkRecv, NonBlockingBackEndFollowsANewParentAfresh)
{
    BackEndOfStream3 be;
    char count[BatchCountBytes];
    batch_encode_Count(1, count);
    be.up.write_Bytes(count, sizeof(count));
    be.up.close_FarEnd();
    EXPECT_EQ(0, be.receive_NonBlocking().result);

    PeerLink new_parent(be.net, 5, true, true);
    be.net.store_ParentPeer(new_parent.peer);
    new_parent.write_Batch({std::make_shared<Packet>(3, 100, "%d", 1)});
    expect_Received(be.receive_NonBlocking(), 3, 100);
    EXPECT_EQ(0, be.receive_NonBlocking().result);
}

TEST(NetworkRecv, NonBlockingBackEndWithNothingFromItsParentReturnsAtOnce)
{
    BackEndOfStream3 be;
    EXPECT_EQ(0, receive(be.net, false).result);
    TestNetwork orphan(BackEnd, 4);
    plain_Stream(orphan, 3);
    EXPECT_EQ(0, receive(orphan, false).result);
}

TEST(NetworkRecv, BlockingBackEndGetsWhatItsParentSent)
{
    BackEndOfStream3 be;
    auto waiting = std::async(std::launch::async, [&] { return receive(be.net, true); });
    be.up.write_Batch({std::make_shared<Packet>(0, PROT_DEL_STREAM, "%d", 3),
                       std::make_shared<Packet>(3, 101, "%d", 1)});
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(20s));
    expect_Received(waiting.get(), 3, 101);
}

// ---- Events ----------------------------------------------------------------

TEST(NetworkEvents, EveryQueuedPacketPostsADataEvent)
{
    ThreeStreams s;
    queue(s.net, 3, 300);
    queue(s.net, 5, 500);
    queue(s.net, 5, 501);
    EXPECT_EQ(3u, s.net.num_Events());
    for (int i = 0; i < 3; i++) {
        std::unique_ptr<Event> event = s.net.next_Event();
        ASSERT_NE(nullptr, event);
        EXPECT_EQ(DATA_EVENT, event->get_Class());
    }
    EXPECT_EQ(nullptr, s.net.next_Event());
}

}  // namespace
