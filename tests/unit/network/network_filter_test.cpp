/*
 * Checks what a network does with filters: loading them by path and function name, telling its
 * children, and passing filter parameters down a stream. Most tests build a TestNetwork, link
 * peers to it and read the packets that reach those peers. The last one loads a counting filter
 * directly and pushes packets through a stream to see which parameters each direction's filter ran
 * with.
 */
#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "filters/filter.h"
#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

// The only test of this program that loads filters through the network: the
// process's ids for them start at 100 here.
TEST(NetworkFilters, FailedLoadsUseUpIdsAndEveryChildIsToldOfTheLoadedOne)
{
    TestNetwork net(FrontEnd);
    PeerLink back_end(net, 1, false, false);
    PeerLink internal(net, 2, false, true);
    EXPECT_EQ(-1, net.load_FilterFunc("/no/such/object.so", "test_filter_count"));
    // The object itself can be loaded, as the next call shows with the same path, so it is the
    // function that is refused here.
    EXPECT_EQ(-1, net.load_FilterFunc(TEST_FILTER_PATH, "test_filter_unformatted"));
    // The two failed loads used up ids 100 and 101, so this one gets 102.
    EXPECT_EQ(102, net.load_FilterFunc(TEST_FILTER_PATH, "test_filter_count"));

    for (PeerLink* child : {&back_end, &internal}) {
        std::vector<PacketPtr> packets = child->read_Packets(1);
        ASSERT_EQ(1u, packets.size());
        EXPECT_EQ(0, packets[0]->get_StreamId());
        EXPECT_EQ(PROT_NEW_FILTER, packets[0]->get_Tag());
        uint16_t id = 0;
        char* path = nullptr;
        char* name = nullptr;
        ASSERT_EQ(0, packets[0]->unpack("%uhd %s %s", &id, &path, &name));
        EXPECT_EQ(102, id);
        EXPECT_STREQ(TEST_FILTER_PATH, path);
        EXPECT_STREQ("test_filter_count", name);
        // Unpacking "%s" allocates the strings, and the caller has to free them.
        free(path);
        free(name);
        EXPECT_TRUE(child->nothing_Left()) << "failed loads are not announced";
    }
}

// ---- Filter parameters -----------------------------------------------------

TEST(NetworkFilterParams, EachKindTravelsDownOnTheStreamWithItsTag)
{
    TestNetwork net(FrontEnd);
    PeerLink child(net, 1, false, false);
    net.set_Topology("[alpha:7000:0:1[beta:65535:1:0]]");
    net.fill_BroadcastCommunicator();
    StreamPtr stream = net.create_Stream(net.get_BroadcastCommunicator(), FILTER_NULL,
                                         SYNC_DONT_WAIT, FILTER_NULL);
    ASSERT_NE(nullptr, stream);
    // Making the stream sends the child one packet. It is read here so that the next three are the
    // parameter packets alone.
    ASSERT_EQ(1u, child.read_Packets(1).size());
    // Each value is the number of the tag its packet should carry: 12 downstream, 10 upstream, 11
    // for synchronization. The loop can then compare the value with the tag and notice parameters
    // sent under the wrong kind.
    EXPECT_EQ(0, stream->set_FilterParameters(FILTER_DOWNSTREAM_TRANS, "%d", 12));
    EXPECT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d", 10));
    EXPECT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_SYNC, "%d", 11));
    std::vector<PacketPtr> packets = child.read_Packets(3);
    ASSERT_EQ(3u, packets.size());
    const int32_t tags[] = {PROT_SET_FILTERPARAMS_DOWNSTREAM, PROT_SET_FILTERPARAMS_UPSTREAM_TRANS,
                            PROT_SET_FILTERPARAMS_UPSTREAM_SYNC};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(stream->get_Id(), packets[i]->get_StreamId());
        EXPECT_EQ(tags[i], packets[i]->get_Tag());
        int value = -1;
        EXPECT_EQ(0, packets[i]->unpack("%d", &value));
        EXPECT_EQ(tags[i], value);
    }
}

TEST(NetworkFilterParams, OffTheFrontEndNothingIsSent)
{
    TestNetwork net(BackEnd, 3);
    PeerLink up(net, 0, true, true);
    // With a parent stored there is a peer that a packet could go to, so finding nothing there
    // means something.
    net.store_ParentPeer(up.peer);
    StreamPtr stream = net.make_Stream(4, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    // Away from the front-end the call still reports success, although it sends nothing.
    EXPECT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d", 1));
    EXPECT_TRUE(up.nothing_Left());
}

TEST(NetworkFilterParams, AFrontEndWithoutItsNodeRefuses)
{
    TestNetwork net(FrontEnd);
    // Without this node the call must fail with -1 and print the reason, which is why only that
    // call runs inside captured().
    net.set_FrontEnd(nullptr);
    StreamPtr stream = net.make_Stream(4, nullptr, 0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL);
    int result = 0;
    std::string printed =
        captured([&] { result = stream->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d", 1); });
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, printed.find("local parent is NULL\n"));
}

// The counting filter reports the "%d" parameter it ran with (-1 for none).
int param_SeenBy(const StreamPtr& stream, bool upstream)
{
    std::vector<PacketPtr> output, back;
    EXPECT_EQ(0, stream->push_Packet(std::make_shared<Packet>(4, 100, "%d", 0), output, back,
                                     upstream));
    // The start value -9 differs from the filter's own -1, so a packet that could not be read is
    // not taken for "no parameter".
    int inputs = -9, run = -9, param = -9, level = -9;
    EXPECT_EQ(1u, output.size());
    // EXPECT_EQ does not end the function, so the size is tested again before the first packet is
    // used.
    if (output.size() == 1) {
        EXPECT_EQ(0, output[0]->unpack("%d %d %d %d", &inputs, &run, &param, &level));
    }
    return param;
}

TEST(NetworkFilterParams, OnlyTheKindsFilterSeesThemFromItsNextRunOn)
{
    // The same function is loaded under two ids, one for each direction. These are chosen by hand,
    // away from the ids from 100 on that the network gives out.
    const FilterId up = 200, down = 201;
    ASSERT_EQ(0, Filter::load_FilterFunc(up, TEST_FILTER_PATH, "test_filter_count"));
    ASSERT_EQ(0, Filter::load_FilterFunc(down, TEST_FILTER_PATH, "test_filter_count"));
    TestNetwork net(FrontEnd);
    StreamPtr stream = net.make_Stream(4, nullptr, 0, up, SYNC_DONT_WAIT, down);
    EXPECT_EQ(-1, param_SeenBy(stream, true));

    ASSERT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_TRANS, "%d", 42));
    // The upstream filter sees 42 on its next run, while the downstream one still reports -1.
    EXPECT_EQ(42, param_SeenBy(stream, true));
    EXPECT_EQ(-1, param_SeenBy(stream, false));

    ASSERT_EQ(0, stream->set_FilterParameters(FILTER_DOWNSTREAM_TRANS, "%d", 7));
    // The synchronization parameter 9 must reach neither of the two filters: upstream stays at 42
    // and downstream shows its own 7.
    ASSERT_EQ(0, stream->set_FilterParameters(FILTER_UPSTREAM_SYNC, "%d", 9));
    EXPECT_EQ(42, param_SeenBy(stream, true));
    EXPECT_EQ(7, param_SeenBy(stream, false));
}

}  // namespace
