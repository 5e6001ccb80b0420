/*
 * Tests how topology changes travel as packets of records and how they are applied to the tree.
 * The first half pins the byte layout, reads it back and has malformed packets refused. The second
 * half applies changes to a front-end's topology built on test doubles, then looks at four
 * results: the tree, the members of stream 1, the change events and the records sent down. Changes
 * are queued by the update methods and leave only when send_TopologyUpdates runs, so the order of
 * those calls matters.
 */
#include "topology/update_packets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_topology_host.h"
#include "streams/stream_host_double.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "topology_sets.h"
#include "update_check.h"

using namespace TVL;

namespace {

// Two lowercase hex digits for each byte, in memory order, so packets can be compared as strings
// and a mismatch can be read.
std::string hex_Of(const char* bytes, size_t length)
{
    std::string hex;
    char two[3];
    for (size_t i = 0; i < length; i++) {
        // Without the cast a char of 0x80 or above could be negative, widen to "ffffff80" and be
        // cut to "ff".
        snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(bytes[i]));
        hex += two;
    }
    return hex;
}

// The characters and the NUL that ends them.
std::string text_Hex(const char* text)
{
    return hex_Of(text, strlen(text) + 1);
}

// Byte-order byte, stream 1, tag 35, the unknown source rank, then the
// format as a string of 24 bytes with its NUL.
const std::string Header = "00" "0100" "23000000" "ffffffff" "18000000" + text_Hex("%ad %aud %aud %as %auhd");

// The packet carries one array for each field instead of one block for each record, and every
// array starts with its own count. Numbers are little-endian: port 7000 is 0x1b58 and appears as
// "581b". The host length of 4 counts "be1" and its NUL.
const std::vector<UpdateRecord> OneRecord = {{UPDATE_ADD_BACKEND, 1, 5, "be1", 7000}};
const std::string OneRecordBytes = Header +
    "01000000" "00000000" +                         // kinds
    "01000000" "01000000" +                         // parents
    "01000000" "05000000" +                         // children
    "01000000" "04000000" + text_Hex("be1") +       // hosts
    "01000000" "581b";                              // ports: 7000

// The second record has no parent or host to give, so it carries UnknownRank, seen as "ffffffff",
// and the text "NULL", five bytes with its terminator. Ports 6000 and 6001 are 0x1770 and 0x1771,
// hence "7017" and "7117".
const std::vector<UpdateRecord> TwoRecords = {{UPDATE_ADD_INTERNAL, 0, 1, "cp", 6000},
                                              {UPDATE_PORT, UnknownRank, 1, "NULL", 6001}};
const std::string TwoRecordsBytes = Header +
    "02000000" "04000000" "03000000" +
    "02000000" "00000000" "ffffffff" +
    "02000000" "01000000" "01000000" +
    "02000000" "03000000" + text_Hex("cp") + "05000000" + text_Hex("NULL") +
    "02000000" "7017" "7117";

// Turns a hex string back into a packet, two digits to a byte, as if the bytes had arrived from a
// peer. The string must have an even number of digits.
PacketPtr packet_From(const std::string& hex)
{
    size_t length = hex.size() / 2;
    // At least one byte is requested, since malloc(0) may return null and the empty packet of the
    // truncation test would then look like a failed allocation.
    char* buf = static_cast<char*>(malloc(length > 0 ? length : 1));
    for (size_t i = 0; i < length; i++)
        buf[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return std::make_shared<Packet>(static_cast<uint32_t>(length), buf, 0);
}

TEST(UpdatePackets, GoldenBytesOfOneAndTwoRecords)
{
    const std::pair<const std::vector<UpdateRecord>*, std::string> cases[] = {
        {&OneRecord, OneRecordBytes}, {&TwoRecords, TwoRecordsBytes}};
    for (const auto& c : cases) {
        // Each direction is checked against the fixed bytes on its own. A plain round trip would
        // still pass if writer and reader changed the layout in the same way.
        PacketPtr packet = new_UpdatePacket(TOPOLOGY_UPDATE_STREAM, PROT_TOPOLOGY_UPDATE, *c.first);
        ASSERT_NE(nullptr, packet);
        EXPECT_EQ(c.second, hex_Of(packet->get_Buffer(), packet->get_BufferLen()));

        std::vector<UpdateRecord> read;
        PacketPtr golden = packet_From(c.second);
        ASSERT_FALSE(golden->has_Error());
        ASSERT_TRUE(read_UpdatePacket(*golden, read));
        EXPECT_EQ(*c.first, read);
    }
}

TEST(UpdatePackets, ReadingAppendsAndNoRecordsIsFine)
{
    // The vector starts with a record in it, so clearing it before reading would show. The packet
    // without records must succeed and add nothing.
    std::vector<UpdateRecord> read = OneRecord;
    ASSERT_TRUE(read_UpdatePacket(*update_Packet(TwoRecords), read));
    ASSERT_TRUE(read_UpdatePacket(*update_Packet({}), read));
    std::vector<UpdateRecord> all = OneRecord;
    all.insert(all.end(), TwoRecords.begin(), TwoRecords.end());
    EXPECT_EQ(all, read);
}

// What peers may send instead: every packet is refused whole.
TEST(UpdatePackets, HostilePacketsAreRefusedAndAppendNothing)
{
    // Both are kinds that occur in the golden bytes, so a refusal comes from the counts or the
    // format and not from an unknown kind.
    int32_t kinds[] = {0, 4};
    uint32_t ranks[] = {1, 2};
    const char* hosts[] = {"a", "b"};
    uint16_t ports[] = {1, 2};
    // The same width and values as the unsigned ports; only the type in the format differs.
    int16_t signed_ports[] = {1, 2};
    std::vector<PacketPtr> hostile = {
        // Counts that disagree, each array once the short one.
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 1, ranks, 2, ranks, 2, hosts, 2, ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, ranks, 1, ranks, 2, hosts, 2, ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, ranks, 2, ranks, 1, hosts, 2, ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, ranks, 2, ranks, 2, hosts, 1, ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, ranks, 2, ranks, 2, hosts, 2, ports, 1),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd", kinds, 2, ranks, 2, ranks, 2, hosts, 2, ports, 0),
        // Other formats.
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as", kinds, 2, ranks, 2, ranks, 2, hosts, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %auhd %d", kinds, 2, ranks, 2, ranks, 2, hosts, 2, ports,
                                 2, 7),
        std::make_shared<Packet>(1, 35, "%aud %aud %aud %as %auhd", ranks, 2, ranks, 2, ranks, 2, hosts, 2, ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %as %ahd", kinds, 2, ranks, 2, ranks, 2, hosts, 2,
                                 signed_ports, 2),
        std::make_shared<Packet>(1, 35, "%ad %aud %aud %s %auhd", kinds, 2, ranks, 2, ranks, 2, "a", ports, 2),
        std::make_shared<Packet>(1, 35, "%d", 0),
        std::make_shared<Packet>(1, 35, ""),
    };
    for (const PacketPtr& built : hostile) {
        // Starting from one record shows both faults a refusal could have: records appended before
        // the mismatch was noticed, and earlier ones lost.
        std::vector<UpdateRecord> read = OneRecord;
        EXPECT_FALSE(read_UpdatePacket(*received(*built), read)) << built->get_FormatString();
        EXPECT_EQ(OneRecord, read);
    }
}

TEST(UpdatePackets, EveryTruncationIsRefused)
{
    testing::internal::CaptureStderr();
    // Two hex digits are one byte, so this tries each length from 0 up to one byte short of the
    // whole packet.
    for (size_t hex_length = 0; hex_length < TwoRecordsBytes.size(); hex_length += 2) {
        std::vector<UpdateRecord> read;
        EXPECT_FALSE(read_UpdatePacket(*packet_From(TwoRecordsBytes.substr(0, hex_length)), read))
            << hex_length / 2 << " bytes";
        // Even a cut in the last array, after the other four arrays are complete, must leave no
        // record behind.
        EXPECT_TRUE(read.empty());
    }
    testing::internal::GetCapturedStderr();
}

// ---- Appliers --------------------------------------------------------------

const char* const Tree = "[fe:4000:0:1[cp:65535:1:1[be:65535:2:0]]]";

// The front-end's topology with stream 1, whose packets down the test reads.
struct UpdateTest : ::testing::Test {
    FakeTopologyHost net{"fe", 4000, 0};
    NetworkTopology topo{&net, "fe", 4000, 0, false};
    StreamHostDouble stream_host{StreamHostDouble::FrontEnd, 0};
    StreamPtr stream;

    void SetUp() override
    {
        ASSERT_TRUE(topo.reset(Tree, true));
        stream_host.set_Topology(&topo);
        // The stream starts without end-points, so whatever a test finds in its end-point set was
        // put there by an update.
        stream = std::make_shared<Stream>(stream_host, TOPOLOGY_UPDATE_STREAM, nullptr, 0, FILTER_NULL,
                                          SYNC_DONT_WAIT, FILTER_NULL);
        stream_host.add_Stream(*stream);
        // Registering the stream under its id lets the topology find it; one test takes it away
        // again to see the look-up fail.
        net.put_Stream(TOPOLOGY_UPDATE_STREAM, stream);
    }

    // What send_TopologyUpdates sent down; empty when it sent nothing.
    std::vector<UpdateRecord> sent_Down()
    {
        // The host keeps all packets ever sent down, so the count taken before the call separates
        // the new ones from the old.
        size_t before = stream_host.get_SentDown().size();
        bool sent = topo.send_TopologyUpdates();
        std::vector<PacketPtr> packets = stream_host.get_SentDown();
        packets.erase(packets.begin(), packets.begin() + before);
        // The return value must agree with what happened: true exactly when a packet went down.
        EXPECT_EQ(sent, !packets.empty());
        EXPECT_LE(packets.size(), 1u);
        return records_Of(packets);
    }
    std::vector<TopologyChange> changes() { return changes_Of(net.take_Events()); }
    // What the action prints on standard error.
    template <class Action>
    std::string printed(Action action)
    {
        testing::internal::CaptureStderr();
        action();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(UpdateTest, NewBackEndOnTheWayUpIsAddedQueuedAndTold)
{
    // The last argument says the record is on its way up. At the front-end this one call changes
    // the tree, stores the end-point, joins the back-end to stream 1, raises an event and queues
    // the record.
    topo.update_addBackEnd(1, 7, "be7", 7007, true);
    NetworkTopology::Node* node = topo.find_Node(7);
    ASSERT_NE(nullptr, node);
    EXPECT_TRUE(node->is_BackEnd());
    EXPECT_EQ(1u, node->get_ParentRank());
    EXPECT_EQ(7007, node->get_Port());
    EXPECT_EQ(std::set<Rank>({2, 7}), backends_Of(topo));
    EXPECT_EQ(std::make_pair(std::string("be7"), Port(7007)), net.get_EndPoints()[7]);
    EXPECT_EQ(std::set<Rank>({7}), stream->get_EndPoints());
    EXPECT_EQ(std::vector<TopologyChange>({TopologyChange{TOPOLOGY_ADD_BACKEND, 7, 1}}), changes());
    EXPECT_EQ(std::vector<UpdateRecord>({{UPDATE_ADD_BACKEND, 1, 7, "be7", 7007}}), sent_Down());
    EXPECT_TRUE(sent_Down().empty()) << "the queue is emptied";
}

// Downward, and on every other process, the tree changes the same way and
// nothing is queued or told.
TEST_F(UpdateTest, OnlyTheFrontEndOnTheWayUpQueuesAndTells)
{
    // Covers the two remaining cases in turn: the front-end with a record going down, and another
    // process with a record going up.
    for (bool front_end : {true, false}) {
        // Each pass starts from the same tree, otherwise the second would find ranks 7 and 8
        // already present.
        ASSERT_TRUE(topo.reset(Tree, true));
        net.set_FrontEnd(front_end);
        bool upstream = !front_end;
        topo.update_addBackEnd(1, 7, "be7", 7007, upstream);
        topo.update_addInternalNode(0, 8, "cp8", 7008, upstream);
        // Neither the removal nor the change of parent alters the tree, so the expected string
        // shows only the two additions and the new port.
        topo.update_removeNode(0, 1, upstream);
        topo.update_changeParent(1, 2, upstream);
        topo.update_changePort(8, 7009, upstream);
        EXPECT_EQ("[fe:4000:0:1[cp:65535:1:1[be:65535:2:0][be7:7007:7:0]][cp8:7009:8:1]]",
                  topo.get_TopologyString());
        EXPECT_TRUE(changes().empty());
        // Made the front-end again before sending, so that a record queued by mistake in the
        // second pass would be seen.
        net.set_FrontEnd(true);
        EXPECT_TRUE(sent_Down().empty());
    }
}

TEST_F(UpdateTest, AddingAKnownRankChangesNothingButIsStillQueuedAndTold)
{
    // Rank 2 already sits below rank 1. The record's other parent, host and port are all ignored
    // by the tree, yet they go into the queued record as given.
    topo.update_addBackEnd(0, 2, "elsewhere", 9, true);
    topo.update_addInternalNode(0, 1, "elsewhere", 9, true);
    EXPECT_EQ(Tree, topo.get_TopologyString());
    EXPECT_TRUE(stream->get_EndPoints().empty());
    EXPECT_EQ(std::vector<TopologyChange>(
                  {TopologyChange{TOPOLOGY_ADD_BACKEND, 2, 0}, TopologyChange{TOPOLOGY_ADD_INTERNAL, 1, 0}}),
              changes());
    EXPECT_EQ(std::vector<UpdateRecord>(
                  {{UPDATE_ADD_BACKEND, 0, 2, "elsewhere", 9}, {UPDATE_ADD_INTERNAL, 0, 1, "elsewhere", 9}}),
              sent_Down());
}

TEST_F(UpdateTest, RemovalsAndMovesLeaveTheTreeAndAreQueuedWithoutHostOrPort)
{
    topo.update_removeNode(1, 2, true);
    topo.update_changeParent(0, 2, true);
    EXPECT_EQ(Tree, topo.get_TopologyString());
    EXPECT_EQ(std::vector<TopologyChange>(
                  {TopologyChange{TOPOLOGY_REMOVE_NODE, 2, 1}, TopologyChange{TOPOLOGY_CHANGE_PARENT, 2, 0}}),
              changes());
    // These two kinds take no host or port, so the records carry "NULL" and UnknownPort in their
    // place.
    EXPECT_EQ(std::vector<UpdateRecord>(
                  {{UPDATE_REMOVE_NODE, 1, 2, "NULL", UnknownPort}, {UPDATE_CHANGE_PARENT, 0, 2, "NULL", UnknownPort}}),
              sent_Down());
}

TEST_F(UpdateTest, PortRecordStoresThePortAndTellsNothing)
{
    EXPECT_EQ(0, topo.update_changePort(1, 6001, true));
    // Rank 99 is not in the tree: nothing is stored, but the call still returns 0 and the record
    // is queued.
    EXPECT_EQ(0, topo.update_changePort(99, 6002, true));
    EXPECT_EQ(6001, topo.find_Node(1)->get_Port());
    EXPECT_TRUE(changes().empty());
    EXPECT_EQ(std::vector<UpdateRecord>(
                  {{UPDATE_PORT, UnknownRank, 1, "NULL", 6001}, {UPDATE_PORT, UnknownRank, 99, "NULL", 6002}}),
              sent_Down());
}

TEST_F(UpdateTest, ThreeQueuedRecordsGoDownAsOnePacketInOrder)
{
    EXPECT_TRUE(sent_Down().empty());
    // The order carries meaning: rank 4 is placed below rank 3 and then removed, so a receiver
    // needs the records in the order they were queued.
    topo.update_addInternalNode(0, 3, "cp3", 3, true);
    topo.update_addBackEnd(3, 4, "be4", 4, true);
    topo.update_removeNode(3, 4, true);
    EXPECT_EQ(std::vector<UpdateRecord>({{UPDATE_ADD_INTERNAL, 0, 3, "cp3", 3},
                                         {UPDATE_ADD_BACKEND, 3, 4, "be4", 4},
                                         {UPDATE_REMOVE_NODE, 3, 4, "NULL", UnknownPort}}),
              sent_Down());
    EXPECT_TRUE(sent_Down().empty());
}

TEST_F(UpdateTest, WithoutStreamOneBackEndsAreNotAddedAndRecordsStayQueued)
{
    // Queued while the stream still exists, to show that the failed send below does not lose it.
    topo.update_addInternalNode(0, 3, "cp3", 3, true);
    net.put_Stream(TOPOLOGY_UPDATE_STREAM, nullptr);
    std::string out = printed([&] {
        topo.update_addBackEnd(1, 7, "be7", 7007, true);
        EXPECT_FALSE(topo.send_TopologyUpdates());
    });
    EXPECT_NE(std::string::npos, out.find("stream 1 lookup failed\n")) << out;
    // The look-up fails before the back-end is created, so it is neither in the tree nor, as the
    // last check shows, in the queue.
    EXPECT_EQ(nullptr, topo.find_Node(7));
    net.put_Stream(TOPOLOGY_UPDATE_STREAM, stream);
    EXPECT_EQ(std::vector<UpdateRecord>({{UPDATE_ADD_INTERNAL, 0, 3, "cp3", 3}}), sent_Down());
}

// A child's peer leads stream 1 to the back-ends added below it.
TEST_F(UpdateTest, StreamOneGoesToTheChildThatLeadsToANewBackEnd)
{
    PeerNodePtr cp = std::make_shared<PeerNode>(&stream_host, "cp", UnknownPort, 1, false, true);
    net.put_Peer(1, cp);
    std::string out = printed([&] {
        topo.update_addBackEnd(1, 7, "be7", 7007, false);
        // Rank 77 does not exist, so rank 8 is created without a parent and no child leads to it.
        // That gives the one rank without an outlet.
        topo.update_addBackEnd(77, 8, "be8", 7008, false);
        // Routes are brought up to date once both nodes are added, before the stream's peers are
        // chosen from them.
        topo.update_Router();
        topo.update_TopologyStreamPeers({7, 8});
    });
    // Rank 7 lies below rank 1, so the stream gains peer 1, not rank 7 itself; rank 8 adds no
    // peer.
    EXPECT_EQ(std::set<Rank>({1}), stream->get_Peers());
    EXPECT_NE(std::string::npos, out.find("No outlet for recently added backend 8\n")) << out;
}

// ---- Records a peer may send -----------------------------------------------

TEST_F(UpdateTest, NodesThatCannotBePlacedStayWithoutParentOrUncreated)
{
    struct Case {
        Rank parent, child;
        const char* host;
        bool created;
    };
    // The bad hosts are refused before a node exists, while a bad parent leaves a created node
    // without a place in the tree.
    const Case cases[] = {
        {1, 10, "a:b", false},      // no serialized topology holds the host
        {1, 11, "a]b", false},
        {1, 12, "", false},
        {77, 13, "be13", true},     // unknown parent
        {14, 14, "be14", true},     // its own parent
    };
    for (const Case& c : cases) {
        for (bool backend : {false, true}) {
            std::string out = printed([&] {
                if (backend)
                    topo.update_addBackEnd(c.parent, c.child, c.host, 1, true);
                else
                    topo.update_addInternalNode(c.parent, c.child, c.host, 1, true);
            });
            std::string failure = "set parent for " + std::string(c.host) + ":" + std::to_string(c.child) + " failed\n";
            EXPECT_NE(std::string::npos, out.find(failure)) << out;
            NetworkTopology::Node* node = topo.find_Node(c.child);
            ASSERT_EQ(c.created, node != nullptr) << c.host;
            if (node) {
                EXPECT_EQ(nullptr, node->get_Parent());
                // Only the back-end form registers an end-point and joins stream 1, and it does so
                // even when the node could not be placed.
                EXPECT_EQ(backend, net.get_EndPoints().count(c.child) == 1);
                EXPECT_EQ(backend, stream->get_EndPoints().count(c.child) == 1);
                // Removed again so that the back-end pass can create the same rank afresh.
                ASSERT_TRUE(topo.remove_Node(c.child, true));
            }
            EXPECT_EQ(Tree, topo.get_TopologyString());
        }
    }
    // What was created is still queued and told; what was not, neither.
    std::vector<UpdateRecord> sent = sent_Down();
    // Two of the five cases create a node, each once as internal node and once as back-end, which
    // gives four records: 13, 13, 14, 14.
    ASSERT_EQ(4u, sent.size());
    EXPECT_EQ(13u, sent[0].child);
    EXPECT_EQ(14u, sent[3].child);
    EXPECT_EQ(4u, changes().size());
}

// Each record puts the next node one level deeper: the 10000th would nest the
// tree 10000 deep, and the walks over the tree recurse.
TEST_F(UpdateTest, ChainedRecordsStopShortOfNestingTheTree10000Deep)
{
    // Starts from the root alone, so that rank r ends up exactly r levels below it.
    ASSERT_TRUE(topo.reset("[fe:4000:0:1]", true));
    // Gives the host a peer for rank 1, the first link of the chain, which is the expected outlet
    // for the ranks below it.
    net.connect_Peer(1);
    std::string out = printed([&] {
        for (Rank r = 1; r <= 10000; r++)
            topo.update_addInternalNode(r - 1, r, "c", 1, true);
    });
    // The first and last match coincide only if the message occurs at most once; the next check
    // shows that it is there.
    EXPECT_EQ(out.find("set parent for"), out.rfind("set parent for")) << "one failure only";
    EXPECT_NE(std::string::npos, out.find("set parent for c:10000 failed\n")) << out.substr(0, 200);
    // Ranks 0 to 9999 form the chain, which is 9999 steps deep; the last record finds no place
    // below it.
    EXPECT_EQ(9999u, topo.get_TreeHeight());
    ASSERT_NE(nullptr, topo.find_Node(10000));
    // The node that would go too deep still exists, but outside the tree, so walks from the root
    // do not reach it.
    EXPECT_EQ(nullptr, topo.find_Node(10000)->get_Parent());
    EXPECT_EQ(9998u, topo.find_Node(9999)->get_ParentRank());
    EXPECT_EQ(0, topo.update_Router());
    // The route to the deepest node is found through all levels and starts at the root's only
    // child.
    EXPECT_EQ(net.get_PeerNode(1), topo.get_OutletNode(9999));
    std::string text = topo.get_TopologyString();
    EXPECT_EQ(std::string(10000, ']'), text.substr(text.size() - 10000)) << "nodes 0 to 9999 serialized";
    // The record that could not be placed is counted too, since its node was created.
    EXPECT_EQ(10000u, changes().size());
    EXPECT_EQ(10000u, sent_Down().size());
}

}  // namespace
