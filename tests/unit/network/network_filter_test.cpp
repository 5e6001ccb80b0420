#include "tavlo/network.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_network.h"
#include "wire/protocol.h"

using namespace TVL;
using namespace testnet;

namespace {

// The only test of this program that loads filters: the process's ids for
// loaded filters start at 100 here.
TEST(NetworkFilters, FailedLoadsUseUpIdsAndEveryChildIsToldOfTheLoadedOne)
{
    TestNetwork net(FrontEnd);
    PeerLink back_end(net, 1, false, false);
    PeerLink internal(net, 2, false, true);
    EXPECT_EQ(-1, net.load_FilterFunc("/no/such/object.so", "test_filter_count"));
    EXPECT_EQ(-1, net.load_FilterFunc(TEST_FILTER_PATH, "test_filter_unformatted"));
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
        free(path);
        free(name);
        EXPECT_TRUE(child->nothing_Left()) << "failed loads are not announced";
    }
}

}  // namespace
