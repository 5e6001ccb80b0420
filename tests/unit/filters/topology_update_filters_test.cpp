/*
 * Runs the upward and downward topology update filters as one process of a small fixed tree and
 * checks two things: what the process's own copy of the topology becomes, and which records leave
 * the filter. The role set on the host double decides the outcome: an internal node applies and
 * passes on, the front-end applies upward waves and raises events, a back-end applies and passes
 * nothing. Later tests send malformed packets and records that would break the tree. A process
 * keeps its topology from one run to the next, so the order of runs within a test matters.
 */
#include "filters/topology_update_filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_topology_host.h"
#include "filters/filter.h"
#include "streams/stream_host_double.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "topology/topologylocalinfo.h"
#include "update_check.h"

using namespace TVL;

namespace {

typedef std::vector<PacketPtr> Wave;

// Each node reads host:port:rank and a last field: fe is the root with rank 0, cp (1) and cq (3)
// are its children, and be (2) is the only node below cp. The tests rely on cp having a child and
// cq having none.
const char* const Tree = "[fe:4000:0:1[cp:6000:1:1[be:65535:2:0]][cq:6001:3:1]]";

// Moves on by one character after each hit, so overlapping occurrences count too.
size_t count_Of(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        count++;
    return count;
}

// One process of the tree, as which the filters run: its topology, with
// stream 1 there.
struct Process {
    // Declared before topo because topo's constructor takes its address; members are built in the
    // order of declaration, whatever the initializer list says.
    FakeTopologyHost net;
    NetworkTopology topo;
    StreamHostDouble stream_host{StreamHostDouble::Internal};

    Process(const std::string& host, Port port, Rank rank) : net(host, port, rank), topo(&net, host, port, rank, false)
    {
        net.set_Internal();
        EXPECT_TRUE(topo.reset(Tree, true));
        net.put_Stream(TOPOLOGY_UPDATE_STREAM,
                       std::make_shared<Stream>(stream_host, TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_NULL,
                                                SYNC_DONT_WAIT, FILTER_NULL));
    }

    Wave run(FilterId id, Wave input)
    {
        // The filter is new for each run, so nothing it might hold is carried over; only the
        // topology and the host double remember earlier waves. The view points at the node of the
        // local rank, the place in the tree the filter acts for.
        Filter filter(id);
        Wave output, reverse;
        TopologyLocalInfo view(&topo, topo.find_Node(net.get_LocalRank()));
        EXPECT_EQ(0, filter.push_packets(input, output, reverse, view));
        EXPECT_TRUE(reverse.empty());
        return output;
    }
};

// Returns what the action writes to stderr. Results the action produces have to leave through
// variables it captures by reference.
template <class Action>
std::string printed(Action action)
{
    testing::internal::CaptureStderr();
    action();
    return testing::internal::GetCapturedStderr();
}

// By default the filters run at cp, an internal node with a child.
struct TopoFilterTest : ::testing::Test, Process {
    TopoFilterTest() : Process("cp", 6000, 1) {}
};

// The fields are kind, parent rank, own rank, host and port: this one puts rank 7 under rank 1,
// and the next puts rank 8 under rank 3.
const UpdateRecord NewBackEnd = {UPDATE_ADD_BACKEND, 1, 7, "be7", 7007};
const UpdateRecord NewInternal = {UPDATE_ADD_INTERNAL, 3, 8, "cp8", 7008};

TEST_F(TopoFilterTest, InternalNodePassesAWaveUpAsOnePacketInWaveOrder)
{
    // Two packets go in and one comes out, holding the records of both in the order of the wave.
    Wave output = run(FILTER_TOPO_UPDATE, {update_Packet({NewBackEnd}, 1, 2), update_Packet({NewInternal}, 1, 3)});
    ASSERT_EQ(1u, output.size());
    EXPECT_EQ(std::vector<UpdateRecord>({NewBackEnd, NewInternal}), records_Of(output));
    EXPECT_EQ(1u, topo.find_Node(7)->get_ParentRank());
    EXPECT_EQ(3u, topo.find_Node(8)->get_ParentRank());
    // An internal node changes its tree silently; the same records raise events at the front-end,
    // as the next test shows.
    EXPECT_TRUE(net.take_Events().empty());
}

TEST_F(TopoFilterTest, FrontEndAppliesTheWaveUpAndPassesNothing)
{
    net.set_FrontEnd(true);
    Wave output = run(FILTER_TOPO_UPDATE, {update_Packet({NewBackEnd, NewInternal})});
    EXPECT_TRUE(output.empty());
    EXPECT_NE(nullptr, topo.find_Node(7));
    EXPECT_EQ(std::vector<TopologyChange>(
                  {TopologyChange{TOPOLOGY_ADD_BACKEND, 7, 1}, TopologyChange{TOPOLOGY_ADD_INTERNAL, 8, 3}}),
              changes_Of(net.take_Events()));
}

TEST_F(TopoFilterTest, FrontEndPassesTheWaveDownAsItIsWithoutApplyingIt)
{
    net.set_FrontEnd(true);
    Wave input = {update_Packet({NewBackEnd}), update_Packet({NewInternal})};
    // The wave holds shared pointers, so this equality asks for the very same packets, not for
    // rebuilt ones with equal records.
    EXPECT_EQ(input, run(FILTER_TOPO_UPDATE_DOWN, input));
    EXPECT_EQ(nullptr, topo.find_Node(7));
    EXPECT_TRUE(net.take_Events().empty());
}

TEST_F(TopoFilterTest, DownwardRecordsAreAppliedAndPassedOnExceptAtABackEnd)
{
    Wave output = run(FILTER_TOPO_UPDATE_DOWN, {update_Packet({NewBackEnd})});
    EXPECT_EQ(std::vector<UpdateRecord>({NewBackEnd}), records_Of(output));

    // The same process now acts as a back-end: it still adds rank 8 to its tree, but it has nobody
    // below to pass the record to.
    net.set_BackEnd();
    EXPECT_TRUE(run(FILTER_TOPO_UPDATE_DOWN, {update_Packet({NewInternal})}).empty());
    EXPECT_EQ(3u, topo.find_Node(8)->get_ParentRank());
    EXPECT_TRUE(net.take_Events().empty());
}

// The answers to a port update: an internal node with children adds its own
// listening port, last.
TEST_F(TopoFilterTest, PortUpdateStreamCarriesTheInternalNodesOwnPort)
{
    // An answer from rank 2 that knows no port. A port record names only the node and its port, so
    // parent and host are filled with placeholders.
    const UpdateRecord be_port = {UPDATE_PORT, UnknownRank, 2, "NULL", UnknownPort};
    Wave output = run(FILTER_TOPO_UPDATE, {update_Packet({be_port}, PORT_UPDATE_STREAM)});
    EXPECT_EQ(std::vector<UpdateRecord>({be_port, {UPDATE_PORT, UnknownRank, 1, "NULL", 6000}}),
              records_Of(output, PORT_UPDATE_STREAM));

    // cq is a leaf of the tree, so only the record it was given comes out, without one for port
    // 6001.
    Process cq("cq", 6001, 3);  // no children
    output = cq.run(FILTER_TOPO_UPDATE, {update_Packet({be_port}, PORT_UPDATE_STREAM)});
    EXPECT_EQ(std::vector<UpdateRecord>({be_port}), records_Of(output, PORT_UPDATE_STREAM));

    // The front-end gets the answers for its application.
    Process fe("fe", 4000, 0);
    fe.net.set_FrontEnd(true);
    // Unlike on the topology update stream, where the front-end's output is empty, here the
    // records come out.
    output = fe.run(FILTER_TOPO_UPDATE, {update_Packet({be_port}, PORT_UPDATE_STREAM)});
    EXPECT_EQ(std::vector<UpdateRecord>({be_port}), records_Of(output, PORT_UPDATE_STREAM));
    // One occurrence in each of the two texts: applying an unknown port leaves 65535 in place.
    EXPECT_EQ(2u, count_Of(cq.topo.get_TopologyString() + fe.topo.get_TopologyString(), "[be:65535:2:0]"))
        << "the back-end's port stays unknown";
}

TEST_F(TopoFilterTest, UnknownKindsAreCarriedOnButAppliedNowhere)
{
    // Kinds 5 and -1 stand on either side of the known ones. They precede a valid record, so the
    // test also shows that they do not stop the rest of the packet from being applied.
    const std::vector<UpdateRecord> records = {{5, 1, 9, "x9", 9}, {-1, 1, 10, "x10", 10}, NewBackEnd};
    std::string before = topo.get_TopologyString();
    EXPECT_EQ(records, records_Of(run(FILTER_TOPO_UPDATE, {update_Packet(records)})));
    EXPECT_EQ(nullptr, topo.find_Node(9));
    EXPECT_EQ(nullptr, topo.find_Node(10));
    EXPECT_NE(nullptr, topo.find_Node(7));
}

// Packets whose arrays do not make records are left out of the wave, each
// with the failure; the others are applied and passed on.
TEST_F(TopoFilterTest, PacketsThatAreNotUpdateRecordsAreLeftOut)
{
    int32_t kinds[] = {0, 0};
    uint32_t parents[] = {1, 1};
    uint32_t children[] = {20, 21};
    const char* hosts[] = {"b20", "b21"};
    uint16_t ports[] = {20, 21};
    // The arrays are read side by side, one record per index, so one port for two children makes
    // no second record. The next packet has the same defect in its first array.
    PacketPtr short_ports = std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, parents, 2,
                                                     children, 2, hosts, 2, ports, 1);
    PacketPtr short_kinds = std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 1, parents, 2,
                                                     children, 2, hosts, 2, ports, 2);
    PacketPtr other_format = std::make_shared<Packet>(1, 35, "%aud %aud %aud %as %auhd", parents, 2, parents, 2,
                                                      children, 2, hosts, 2, ports, 2);
    PacketPtr fewer_arrays = std::make_shared<Packet>(1, 35, "%ad %aud %aud", kinds, 2, parents, 2, children, 2);
    PacketPtr whole = update_Packet({NewInternal});
    // Copies a valid packet without its last three bytes, so its data ends before the arrays its
    // format announces.
    char* cut = static_cast<char*>(malloc(whole->get_BufferLen() - 3));
    memcpy(cut, whole->get_Buffer(), whole->get_BufferLen() - 3);
    PacketPtr truncated = std::make_shared<Packet>(whole->get_BufferLen() - 3, cut, 4);

    Wave output;
    std::string out = printed([&] {
        // Five unreadable packets surround the two good ones, with a good one last, so a failure
        // must not end the walk through the wave.
        output = run(FILTER_TOPO_UPDATE, {received(*short_ports), update_Packet({NewBackEnd}), received(*short_kinds),
                                          received(*other_format), received(*fewer_arrays), truncated, whole});
    });
    EXPECT_EQ(std::vector<UpdateRecord>({NewBackEnd, NewInternal}), records_Of(output));
    // A lower limit only: the two packets with unequal arrays print this text, while the truncated
    // one is left free in its wording. The total of five below holds the count to one message per
    // bad packet.
    EXPECT_LE(2u, count_Of(out, "ERROR: unpack(%ad %aud %aud %as %auhd) failure\n")) << out;
    EXPECT_EQ(1u, count_Of(out, "ERROR: unpack(%aud %aud %aud %as %auhd) failure\n")) << out;
    EXPECT_EQ(1u, count_Of(out, "ERROR: unpack(%ad %aud %aud) failure\n")) << out;
    EXPECT_EQ(5u, count_Of(out, "ERROR: unpack(")) << out;
    for (Rank rank : {20u, 21u})
        EXPECT_EQ(nullptr, topo.find_Node(rank));

    // With no readable record left, the filter gives no packet at all rather than an empty one.
    EXPECT_TRUE(printed([&] { output = run(FILTER_TOPO_UPDATE, {received(*short_ports)}); }).size() > 0);
    EXPECT_TRUE(output.empty()) << "nothing was read, nothing moves on";
}

// Records a peer may send: whatever they hold, they travel on unchanged and
// the tree stays one tree less than 10000 deep.
TEST_F(TopoFilterTest, HostileRecordsTravelOnAndLeaveATree)
{
    std::vector<UpdateRecord> chain;
    // 10000 nodes, each under the one before, starting below rank 3: one path that is too long for
    // the depth limit, so its end cannot be attached.
    for (Rank r = 100; r < 10100; r++)
        chain.push_back({UPDATE_ADD_INTERNAL, r == 100 ? 3 : r - 1, r, "c", 1});
    const std::vector<std::vector<UpdateRecord>> table = {
        chain,
        {{UPDATE_ADD_BACKEND, 1, 30, "a:b", 1}, {UPDATE_ADD_INTERNAL, 1, 31, "a:b", 1}},
        {{UPDATE_ADD_BACKEND, 77, 32, "b32", 1}, {UPDATE_ADD_INTERNAL, 77, 33, "c33", 1}},
        {{UPDATE_ADD_BACKEND, 34, 34, "b34", 1}, {UPDATE_ADD_INTERNAL, 35, 35, "c35", 1}},
        {{UPDATE_ADD_INTERNAL, 2, 36, "c36", 1}, {UPDATE_CHANGE_PARENT, 36, 0, "NULL", 1},
         {UPDATE_REMOVE_NODE, 0, 1, "NULL", 1}, {UPDATE_PORT, 0, 0xFFFFFFFE, "", 0}},
    };
    // The rows run on one topology, so each meets what the earlier ones left, beginning with the
    // tree the chain has filled to its limit. The last row tries to hang root 0 under its own
    // descendant 36, which must not move the root.
    for (const std::vector<UpdateRecord>& records : table) {
        Wave output;
        std::string out = printed([&] { output = run(FILTER_TOPO_UPDATE, {update_Packet(records)}); });
        EXPECT_EQ(records, records_Of(output));
        EXPECT_EQ(0u, topo.get_Root()->get_Rank());
        EXPECT_LT(topo.get_TreeHeight(), 10000u);
    }
    EXPECT_EQ(9999u, topo.get_TreeHeight()) << "the chain stops one short of 10000 deep";
    // A host holding the tree text's own separator ":" adds no node.
    EXPECT_EQ(nullptr, topo.find_Node(30));
    EXPECT_EQ(nullptr, topo.find_Node(31));
    // These nodes do exist, but without a parent: 77 names no node, and 34 and 35 name themselves.
    for (Rank rank : {32u, 33u, 34u, 35u})
        EXPECT_EQ(nullptr, topo.find_Node(rank)->get_Parent()) << rank;
    EXPECT_EQ(2u, topo.find_Node(36)->get_ParentRank());
}

}  // namespace
