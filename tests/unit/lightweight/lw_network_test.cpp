// A lightweight back-end against a scripted parent on loopback: start-up,
// the receive loop, the control tags and recovery, on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "lw_network.h"
#include "lw_stream.h"
#include "lw_topology.h"
#include "scripted_tree.h"

namespace {

using namespace Scripted;

// The topology given at start-up already holds the own leaf, so no announcement is due and tag 36
// is the only packet after tag 18.
TEST_F(Tree, StartUpInTheTopologySendsTag18ThenTag36)
{
    ASSERT_NE(start(internal(parent.get_Port(), 0, own_Leaf())), nullptr);
    ASSERT_TRUE(startup.complete);
    Received& first = *startup.first;
    EXPECT_EQ(first.tag(), 18);
    EXPECT_EQ(first.stream_id(), 0);
    char *host = nullptr, *subtree = nullptr;
    uint16_t port = 0, count = 0;
    uint32_t rank = 0, failed = 0;
    char internal_flag = 0;
    ASSERT_TRUE(first.unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank, &count, &failed,
                             &internal_flag, &subtree));
    EXPECT_STREQ(host, OwnHost);
    EXPECT_EQ(port, 65535);
    EXPECT_EQ(rank, OwnRank);
    // This is the first connection, so the count is 1 and no failed parent is named. The recovery
    // tests see the count rise to 2 and 3.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(failed, NoRank);
    EXPECT_EQ(internal_flag, 'f');
    EXPECT_EQ(std::string(subtree), own_Leaf());
    // Unpacked strings and arrays are allocated for the caller, who has to free them.
    free(host);
    free(subtree);
    ASSERT_EQ(startup.after.size(), 1u);
    EXPECT_EQ(startup.after[0]->tag(), 36);
    EXPECT_EQ(startup.after[0]->format(), "");
}

// Here the start-up topology lacks the own leaf, so a tag 35 update comes between tag 18 and tag
// 36.
TEST_F(Tree, StartUpOutsideTheTopologyAnnouncesItselfOnStream1)
{
    ASSERT_NE(start(internal(parent.get_Port(), 0)), nullptr);
    ASSERT_TRUE(startup.complete);
    ASSERT_EQ(startup.after.size(), 2u);
    Received& update = *startup.after[0];
    EXPECT_EQ(update.tag(), 35);
    EXPECT_EQ(update.stream_id(), 1);
    int32_t* kinds = nullptr;
    // Every array in the format is followed by its element count, so the five arrays fill n[0] to
    // n[4].
    uint32_t *parents = nullptr, *children = nullptr, n[5] = {};
    char** hosts = nullptr;
    uint16_t* ports = nullptr;
    ASSERT_TRUE(update.unpack("%ad %aud %aud %as %auhd", &kinds, &n[0], &parents, &n[1], &children,
                              &n[2], &hosts, &n[3], &ports, &n[4]));
    ASSERT_EQ(n[0], 1u);
    EXPECT_EQ(kinds[0], 0);
    EXPECT_EQ(parents[0], 0u);
    EXPECT_EQ(children[0], OwnRank);
    EXPECT_STREQ(hosts[0], OwnHost);
    EXPECT_EQ(ports[0], 65535);
    // The strings of a string array are separate allocations, so hosts[0] is freed before the
    // array that points to it.
    free(kinds), free(parents), free(children), free(hosts[0]), free(hosts), free(ports);
    EXPECT_EQ(startup.after[1]->tag(), 36);
    // The announcement went through the local topology first.
    EXPECT_EQ(topology_Text(), internal(parent.get_Port(), 0, own_Leaf()));
}

// The argument count is 5 and leaves out the closing null pointer. The call must return null and
// not read past the arguments it was given.
TEST_F(Tree, TooFewArgumentsGiveNoNetwork)
{
    const char* args[] = {"lw_test", "127.0.0.1", "1", "0", "be", nullptr};
    EXPECT_EQ(Network_CreateNetworkBE(5, const_cast<char**>(args)), nullptr);
}

TEST_F(Tree, StreamsTakeTurnsFromWhereTheLastCallStopped)
{
    start_WithStreams({3, 4});
    // All four packets come in one batch, two for each stream, so the order of delivery is decided
    // by the queues and not by arrival.
    ASSERT_TRUE(parent.write(batch({data(3, 1), data(3, 2), data(4, 3), data(4, 4)})));
    int tag = 0, value = 0;
    uint16_t stream = 0;
    std::vector<std::pair<uint16_t, int>> got;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(receive(&tag, &stream, &value), 1);
        got.push_back({stream, value});
    }
    // Stream 3 gives 1, then the turn passes to stream 4, which gives 3; the next round gives 2
    // and 4. Starting each call at stream 3 again would give 1, 2, 3, 4.
    std::vector<std::pair<uint16_t, int>> expected = {{3, 1}, {4, 3}, {3, 2}, {4, 4}};
    EXPECT_EQ(got, expected);
}

TEST_F(Tree, ReceivingOnOneStreamLeavesTheOthersQueued)
{
    start_WithStreams({3, 4});
    ASSERT_TRUE(parent.write(batch({data(3, 1), data(4, 2)})));
    int tag = 0, value = 0;
    LwPacket record;
    // The packet for stream 3 is first in the batch, so reading on stream 4 has to queue it on the
    // way. The later next_Value shows that it was kept.
    ASSERT_EQ(Stream_recv(Network_get_Stream(net, 4), &tag, &record), 1);
    ASSERT_EQ(Packet_unpack(&record, "%d", &value), 0);
    EXPECT_EQ(value, 2);
    EXPECT_EQ(next_Value(), 1);
}

TEST_F(Tree, NewFilterIsIgnoredAndTheDataBesideItQueued)
{
    start_WithStreams({3});
    // The shared object does not exist, so the data packet arriving normally shows that a request
    // naming it does no harm to its batch.
    ASSERT_TRUE(parent.write(batch({encode(0, 9, "%uhd %s %s", 7, "/no/such.so", "f"), data(3, 1)})));
    EXPECT_EQ(next_Value(), 1);
}

TEST_F(Tree, DeleteStreamOfAnUnknownStreamFailsItsBatchAndKeepsAKnownOneWorking)
{
    start_WithStreams({3});
    // Stream 99 does not exist, and this makes the receive return -1. The connection stays usable,
    // as the next batch shows.
    ASSERT_TRUE(parent.write(batch({encode(0, 7, "%d", 99)})));
    int tag = 0, value = 0;
    uint16_t stream = 0;
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
    // The request names stream 3 ahead of data for that same stream. The data is still delivered,
    // and the stream can still send afterwards.
    ASSERT_TRUE(parent.write(batch({encode(0, 7, "%d", 3), data(3, 2)})));
    EXPECT_EQ(next_Value(), 2);
    ASSERT_EQ(Stream_send(Network_get_Stream(net, 3), 101, "%d", 5), 0);
    std::unique_ptr<Received> sent;
    ASSERT_TRUE(parent.read_One(sent));
    int answer = 0;
    EXPECT_EQ(sent->stream_id(), 3);
    EXPECT_TRUE(sent->unpack("%d", &answer));
    EXPECT_EQ(answer, 5);
}

// One add-back-end record on stream 1: node 8 on host "x" under 0.
std::string added_Eight()
{
    // Each field is an array of one element, so every pointer passed to encode is followed by the
    // count 1.
    int32_t kind = 0;
    uint32_t parent = 0, child = 8;
    char* hosts[] = {const_cast<char*>("x")};
    uint16_t port = 65535;
    return encode(1, 35, "%ad %aud %aud %as %auhd", &kind, 1, &parent, 1, &child, 1, hosts, 1,
                  &port, 1);
}

// Stream 1 exists here, so the update could be queued on it like data. The first receive must
// return the packet on stream 3 instead, with the new node already in the topology.
TEST_F(Tree, UpdatesFromTheParentChangeTheCopyAndAreNotDelivered)
{
    start_WithStreams({1, 3});
    ASSERT_TRUE(parent.write(batch({added_Eight(), data(3, 1)})));
    int tag = 0, value = 0;
    uint16_t stream = 0;
    ASSERT_EQ(receive(&tag, &stream, &value), 1);
    EXPECT_EQ(stream, 3);
    EXPECT_EQ(value, 1);
    // The new node is added after the own leaf as a second child of rank 0, so the order in the
    // text matters.
    EXPECT_EQ(topology_Text(), internal(parent.get_Port(), 0, own_Leaf() + "[x:65535:8:0]"));
}

TEST_F(Tree, UpdatesSentOnStream1AreAppliedFirstAndGoOnUnchanged)
{
    start_WithStreams({1});
    int32_t kind = 0;
    uint32_t parent_rank = 0, child = 8;
    const char* hosts[] = {"x"};
    uint16_t port = 65535;
    ASSERT_EQ(Stream_send(Network_get_Stream(net, 1), 35, "%ad %aud %aud %as %auhd", &kind, 1,
                          &parent_rank, 1, &child, 1, hosts, 1, &port, 1),
              0);
    // The topology is checked before anything is read from the wire, since the change is made by
    // the send itself and needs no answer from the parent.
    EXPECT_EQ(topology_Text(), internal(parent.get_Port(), 0, own_Leaf() + "[x:65535:8:0]"));
    std::unique_ptr<Received> sent;
    ASSERT_TRUE(parent.read_One(sent));
    EXPECT_EQ(sent->stream_id(), 1);
    EXPECT_EQ(sent->tag(), 35);
}

TEST_F(Tree, PacketsOnOtherStreamsReachTheParentUnchanged)
{
    start_WithStreams({5});
    ASSERT_EQ(Stream_send(Network_get_Stream(net, 5), 120, "%s %lf", "text", 2.5), 0);
    std::unique_ptr<Received> sent;
    ASSERT_TRUE(parent.read_One(sent));
    EXPECT_EQ(sent->stream_id(), 5);
    EXPECT_EQ(sent->tag(), 120);
    char* text = nullptr;
    double number = 0;
    ASSERT_TRUE(sent->unpack("%s %lf", &text, &number));
    EXPECT_STREQ(text, "text");
    // 2.5 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(number, 2.5);
    free(text);
}

TEST_F(Tree, StreamsByAssignmentGetTheDefaultFilters)
{
    // No stream exists at first, so stream 4 can only come from the tag 6 packet below.
    start_WithStreams({});
    int32_t ranks[] = {static_cast<int32_t>(OwnRank)};
    // The data for stream 4 is in the same batch as the request that creates it, so packets have
    // to be handled in order. Reversed, the data would have no stream to go to.
    ASSERT_TRUE(parent.write(batch({encode(0, 6, "%d %ad %s %s %s", 4, ranks, 1, "7 => *;",
                                           "8 => *;", "9 => *;"),
                                    data(4, 1)})));
    EXPECT_EQ(next_Value(), 1);
    LwStream* stream = Network_get_Stream(net, 4);
    ASSERT_NE(stream, nullptr);
    // The three assignment texts name 7, 8 and 9, but none of these ends up in the stream; all
    // three ids are 0.
    EXPECT_EQ(stream->us_filter_id, 0);
    EXPECT_EQ(stream->sync_filter_id, 0);
    EXPECT_EQ(stream->ds_filter_id, 0);
}

TEST_F(Tree, TopologyReportReplacesTheCopyAndIsAcknowledged)
{
    start_WithStreams({3});
    std::string replaced = internal(parent.get_Port(), 0, own_Leaf() + "[other:65535:9:0]");
    // The new text has an extra node of rank 9, so a copy that was left alone would not match it.
    ASSERT_TRUE(parent.write(batch({encode(0, 22, "%s", replaced.c_str()), data(3, 1)})));
    EXPECT_EQ(next_Value(), 1);
    EXPECT_EQ(topology_Text(), replaced);
    std::unique_ptr<Received> ack;
    ASSERT_TRUE(parent.read_One(ack));
    EXPECT_EQ(ack->tag(), 23);
}

// The request comes on stream 0 but the answer goes out on stream 2, so that stream has to exist
// beforehand.
TEST_F(Tree, PortUpdateIsAnsweredOnStream2)
{
    start_WithStreams({2, 3});
    ASSERT_TRUE(parent.write(batch({encode(0, 24, ""), data(3, 1)})));
    EXPECT_EQ(next_Value(), 1);
    std::unique_ptr<Received> answer;
    ASSERT_TRUE(parent.read_One(answer));
    EXPECT_EQ(answer->tag(), 35);
    EXPECT_EQ(answer->stream_id(), 2);
    int32_t* kinds = nullptr;
    uint32_t *parents = nullptr, *children = nullptr, n[5] = {};
    char** hosts = nullptr;
    uint16_t* ports = nullptr;
    ASSERT_TRUE(answer->unpack("%ad %aud %aud %as %auhd", &kinds, &n[0], &parents, &n[1],
                               &children, &n[2], &hosts, &n[3], &ports, &n[4]));
    EXPECT_EQ(kinds[0], 3);
    EXPECT_EQ(parents[0], NoRank);
    EXPECT_EQ(children[0], OwnRank);
    // The host is the four-letter text "NULL" and not a null pointer, so it is unpacked and freed
    // like other strings.
    EXPECT_STREQ(hosts[0], "NULL");
    EXPECT_EQ(ports[0], 65535);
    free(kinds), free(parents), free(children), free(hosts[0]), free(hosts), free(ports);
}

TEST_F(Tree, PortUpdateWithoutStream2FailsItsBatch)
{
    start_WithStreams({3});
    ASSERT_TRUE(parent.write(batch({encode(0, 24, ""), data(3, 1)})));
    int tag = 0, value = 0;
    uint16_t stream = 0;
    // The receive fails although the batch also holds good data. That data stays queued, and the
    // later next_Value returns it without a new write.
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
    // No answer may appear on another stream in place of the missing one.
    EXPECT_TRUE(parent.is_Silent(100));
    EXPECT_EQ(next_Value(), 1);
}

// The reply to tag 28: its ranks, counts and values.
void expect_Counts(Parent& parent, const std::vector<uint64_t>& values)
{
    std::unique_ptr<Received> reply;
    ASSERT_TRUE(parent.read_One(reply));
    EXPECT_EQ(reply->tag(), 28);
    // The stream is the third value of the request, not the stream the request came on: requests
    // go to stream 3 and replies come back on stream 4.
    EXPECT_EQ(reply->stream_id(), 4);
    int32_t *ranks = nullptr, *counts = nullptr;
    uint64_t* got = nullptr;
    uint32_t n[3] = {};
    ASSERT_TRUE(reply->unpack("%ad %ad %auld", &ranks, &n[0], &counts, &n[1], &got, &n[2]));
    EXPECT_EQ(ranks[0], static_cast<int32_t>(OwnRank));
    EXPECT_EQ(counts[0], static_cast<int32_t>(values.size()));
    // With no values n[2] is 0 and the range is empty, so an empty expectation checks that a reply
    // came and that it carried nothing.
    EXPECT_EQ(std::vector<uint64_t>(got, got + n[2]), values);
    free(ranks), free(counts), free(got);
}

// Tag 26 starts counting, 28 collects, 27 stops and 29 prints. Each request travels with a data
// packet, because next_Value runs the receive loop and its value shows that the batch was handled.
TEST_F(Tree, PerformanceDataIsCountedCollectedAndDrained)
{
    start_WithStreams({3, 4});
    ASSERT_TRUE(parent.write(batch({encode(3, 26, "%d %d", 1, 0), data(3, 1)})));
    ASSERT_EQ(next_Value(), 1);
    LwStream* measured = Network_get_Stream(net, 3);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(Stream_send(measured, 101, "%d", i), 0);
        std::unique_ptr<Received> sent;
        // Each sent packet is read at once; otherwise expect_Counts would take one of them for the
        // reply.
        ASSERT_TRUE(parent.read_One(sent));
    }
    ASSERT_TRUE(parent.write(batch({encode(3, 28, "%d %d %d", 1, 0, 4), data(3, 2)})));
    ASSERT_EQ(next_Value(), 2);
    // Three sends give one value of 3, not three values. Collecting removes it, so the next
    // request finds nothing.
    expect_Counts(parent, {3});
    ASSERT_TRUE(parent.write(batch({encode(3, 28, "%d %d %d", 1, 0, 4), data(3, 3)})));
    ASSERT_EQ(next_Value(), 3);
    expect_Counts(parent, {});
    // Disabled, the next sends count nothing; printing drains what is left.
    ASSERT_TRUE(parent.write(batch({encode(3, 27, "%d %d", 1, 0), encode(3, 29, "%d %d", 1, 0),
                                    data(3, 4)})));
    ASSERT_EQ(next_Value(), 4);
    // This send comes after counting was stopped. If it still counted, the last collection would
    // return a value.
    ASSERT_EQ(Stream_send(measured, 101, "%d", 9), 0);
    std::unique_ptr<Received> sent;
    ASSERT_TRUE(parent.read_One(sent));
    ASSERT_TRUE(parent.write(batch({encode(3, 28, "%d %d %d", 1, 0, 4), data(3, 5)})));
    ASSERT_EQ(next_Value(), 5);
    expect_Counts(parent, {});
}

// The pairs hold indexes below and above the tables. A bad start or print request is passed over
// and its batch succeeds, while a bad collect request makes the receive return -1.
TEST_F(Tree, PerformanceRequestsOutsideTheTablesChangeNothingAndCollectNothing)
{
    start_WithStreams({3, 4});
    ASSERT_TRUE(parent.write(batch({encode(3, 26, "%d %d", -1, 0), encode(3, 26, "%d %d", 1, -5),
                                    encode(3, 26, "%d %d", 1, 5), encode(3, 26, "%d %d", 7, 0),
                                    encode(3, 29, "%d %d", -2, 9), data(3, 1)})));
    ASSERT_EQ(next_Value(), 1);
    LwPerfData* perf = Network_get_Stream(net, 3)->perf_data;
    // The whole table is checked and not just the requested places, since a bad index could
    // otherwise set some other entry.
    for (uint8_t enabled : perf->enabled)
        EXPECT_EQ(enabled, 0);
    ASSERT_TRUE(parent.write(batch({encode(3, 28, "%d %d %d", 7, 0, 4),
                                    encode(3, 28, "%d %d %d", -1, 0, 4),
                                    encode(3, 28, "%d %d %d", 1, -1, 4), data(3, 2)})));
    int tag = 0, value = 0;
    uint16_t stream = 0;
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
    // A failed collect request sends no reply, not even an empty one.
    EXPECT_TRUE(parent.is_Silent(100));
}

// Tag 34 turns recovery off and tag 33 turns it on again. The data packet in each batch makes sure
// the switch was handled before it is queried.
TEST_F(Tree, RecoverySwitchesWithTags33And34)
{
    start_WithStreams({3});
    ASSERT_TRUE(parent.write(batch({encode(0, 34, "%d", 0), data(3, 1)})));
    EXPECT_EQ(next_Value(), 1);
    EXPECT_EQ(Network_recover_FromFailures(net), 0);
    ASSERT_TRUE(parent.write(batch({encode(0, 33, "%d", 1), data(3, 2)})));
    EXPECT_EQ(next_Value(), 2);
    EXPECT_EQ(Network_recover_FromFailures(net), 1);
}

TEST_F(Tree, ShutDownWithTheConnectionLeftOpen)
{
    start_WithStreams({3});
    ASSERT_TRUE(parent.write(batch({encode(0, 3, "%c", 't')})));
    // The batch has no data packet, so the waiting call has to read the connection itself until
    // the shutdown request arrives.
    Network_await_Shutdown(net);
    std::unique_ptr<Received> ack;
    ASSERT_TRUE(parent.read_One(ack));
    EXPECT_EQ(ack->tag(), 4);
    // Shutting down empties the topology, so nodes looked up earlier must not be used after this
    // point.
    EXPECT_EQ(NetworkTopology_get_NumNodes(Network_get_NetworkTopology(net)), 0u);
    EXPECT_EQ(Network_recover_FromFailures(net), 0);
    // Nothing more is read: the front-end lives on, the back-end is done.
    int tag = 0, value = 0;
    uint16_t stream = 0;
    // The parent has not closed its end, so the -1 comes from the back-end's own state and not
    // from an end of stream.
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
}

// The second parent's side of a recovery: takes the connection, reads tag
// 18, writes its topology and then the batch.
struct Adoption {
    // The packet the back-end sends first on the new connection, kept for the test to check after
    // the thread has ended.
    std::unique_ptr<Received> first;
    // Stays false unless all four steps of adopt succeed.
    bool served = false;
};

// The steps follow the order on the wire and stop at the first failure. This runs on its own
// thread, so seen has to outlive the thread and be read only after the join.
void adopt(Parent& parent, const std::string& topology, const std::string& then, Adoption& seen)
{
    seen.served = parent.accept_Child() && parent.read_One(seen.first) &&
                  parent.write_Topology(topology) && parent.write(then);
}

class Recovery : public Tree {
protected:
    // The parent (1) fails; both candidates, the root and 2, are the second
    // parent. 6 is another orphan of 1. The second parent writes after_text
    // (its ports written as P) and then a data packet of value 7, which the
    // retried read delivers. The new parent's rank.
    uint32_t recover_Into(std::string after_text)
    {
        uint16_t p1 = parent.get_Port(), p2 = second.get_Port();
        // Rank 0 and rank 2 both carry the second parent's port, so the connection reaches the
        // same listener whichever candidate is chosen.
        std::string before = internal(p2, 0, internal(p1, 1, own_Leaf() + "[sib:65535:6:0]") +
                                                 internal(p2, 2));
        // Stream 3 has to be announced before the failure, because the second parent sends its
        // data packet there without creating the stream again.
        if (start(before, 1) == nullptr || !parent.write(batch({new_Stream(3)})))
            return NoRank;
        parent.close_Connection();
        for (size_t at = after_text.find('P'); at != std::string::npos; at = after_text.find('P'))
            after_text.replace(at, 1, std::to_string(p2));
        Adoption seen;
        // next_Value reconnects inside the read and waits for the second parent's answers, so the
        // parent's side needs a thread of its own.
        std::thread script([&] { adopt(second, after_text, batch({data(3, 7)}), seen); });
        int value = next_Value();
        script.join();
        EXPECT_TRUE(seen.served);
        EXPECT_EQ(value, 7);
        expect_Reconnection(*seen.first);
        LwTopologyNode* own = NetworkTopology_get_Node(Network_get_NetworkTopology(net), OwnRank);
        // NoRank stands for a missing own node and for one without a parent; a failed start above
        // gives it too.
        return own != nullptr && TopologyNode_get_Parent(own) != nullptr
                   ? TopologyNode_get_Rank(TopologyNode_get_Parent(own))
                   : NoRank;
    }

    // Tag 18 with the raised connection count and the failed parent.
    static void expect_Reconnection(Received& first)
    {
        uint16_t count = 0, port = 0;
        uint32_t failed = 0, rank = 0;
        char *host = nullptr, *subtree = nullptr, flag = 0;
        ASSERT_TRUE(first.unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank, &count,
                                 &failed, &flag, &subtree));
        // The count was 1 at start-up and is raised by the reconnection; the failed rank is that
        // of the closed parent.
        EXPECT_EQ(count, 2);
        EXPECT_EQ(failed, 1u);
        free(host);
        free(subtree);
    }

    // NoRank is returned for an unknown node and for a node without a parent alike, so a test that
    // needs the difference also looks up the node.
    uint32_t parent_Of(uint32_t rank)
    {
        LwTopologyNode* node = NetworkTopology_get_Node(Network_get_NetworkTopology(net), rank);
        return node != nullptr && TopologyNode_get_Parent(node) != nullptr
                   ? TopologyNode_get_Rank(TopologyNode_get_Parent(node))
                   : NoRank;
    }

    // It has its port from the start, so the topology texts can name it before any connection is
    // made.
    Parent second;
};

TEST_F(Recovery, ToAParentThatDroppedTheOrphansPutsTheOwnLeafUnderIt)
{
    // This text has neither the failed node nor its two orphans, so the own leaf under the adopter
    // must have been put back on this side.
    uint32_t adopter = recover_Into("[127.0.0.1:P:0:1[127.0.0.1:P:2:1]]");
    EXPECT_TRUE(adopter == 0 || adopter == 2) << adopter;
    LwTopology* topology = Network_get_NetworkTopology(net);
    EXPECT_EQ(NetworkTopology_get_Node(topology, 1), nullptr);
    // The other orphan waits for its own recovery report.
    EXPECT_NE(NetworkTopology_get_Node(topology, 6), nullptr);
    EXPECT_EQ(parent_Of(6), NoRank);
    // The report names node 6, the failed parent 1 and the new parent 2. Once it is handled, node
    // 6 hangs under 2.
    ASSERT_TRUE(second.write(batch({encode(0, 20, "%ud %ud %ud", 6, 1, 2), data(3, 8)})));
    EXPECT_EQ(next_Value(), 8);
    EXPECT_EQ(parent_Of(6), 2u);
}

TEST_F(Recovery, ToAParentThatHasNotSeenTheFailureMovesTheOwnNodeUnderIt)
{
    // This text still shows rank 1 with both children. The failed node has to be removed from it,
    // leaving 6 without a parent and the own node under the adopter.
    uint32_t adopter = recover_Into(
        "[127.0.0.1:P:0:1[127.0.0.1:1:1:1[be:65535:5:0][sib:65535:6:0]][127.0.0.1:P:2:1]]");
    EXPECT_TRUE(adopter == 0 || adopter == 2) << adopter;
    EXPECT_EQ(NetworkTopology_get_Node(Network_get_NetworkTopology(net), 1), nullptr);
    EXPECT_EQ(parent_Of(6), NoRank);
}

// Each recovery has one candidate: the root above the failed parent. The
// second parent's text has dropped the orphan, so only the own leaf put
// back lets the second recovery find this back-end.
TEST_F(Recovery, ASecondRecoveryFindsTheOwnNodeAgain)
{
    Parent third;
    // All three ports are taken up front, since the text sent by the second parent already has to
    // name the third.
    uint16_t p1 = parent.get_Port(), p2 = second.get_Port(), p3 = third.get_Port();
    ASSERT_NE(start(internal(p2, 0, internal(p1, 1, own_Leaf())), 1), nullptr);
    ASSERT_TRUE(parent.write(batch({new_Stream(3)})));
    parent.close_Connection();
    Adoption first_adoption;
    std::thread script([&] {
        // Rank 9 is placed above rank 0, which makes it the one candidate when rank 0 fails later.
        adopt(second, internal(p3, 9, internal(p2, 0)), batch({data(3, 7)}), first_adoption);
    });
    EXPECT_EQ(next_Value(), 7);
    script.join();
    // The second parent's text had no own leaf, so this shows that it was put back under rank 0.
    EXPECT_EQ(parent_Of(OwnRank), 0u);

    second.close_Connection();
    Adoption second_adoption;
    // Assigning to a thread that is still joinable ends the program, so the join above has to come
    // first.
    script = std::thread([&] {
        adopt(third, internal(p3, 9, own_Leaf()), batch({data(3, 8)}), second_adoption);
    });
    EXPECT_EQ(next_Value(), 8);
    script.join();
    ASSERT_TRUE(second_adoption.served);
    uint16_t count = 0, port = 0;
    uint32_t failed = 0, rank = 0;
    char *host = nullptr, *subtree = nullptr, flag = 0;
    ASSERT_TRUE(second_adoption.first->unpack("%s %uhd %ud %uhd %ud %c %s", &host, &port, &rank,
                                              &count, &failed, &flag, &subtree));
    // One start-up and two recoveries make three connections, and the parent lost last was rank 0.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(failed, 0u);
    free(host);
    free(subtree);
    EXPECT_EQ(parent_Of(OwnRank), 9u);
}

// A port where nothing listens: bound, never listening.
class DeadPort {
public:
    // Port 0 lets the kernel choose. The socket keeps the port bound while the object lives, so no
    // other program can start listening there and connections are refused.
    DeadPort()
    {
        sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        bind(sock, reinterpret_cast<sockaddr*>(&addr), len);
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~DeadPort() { close(sock); }
    int sock;
    uint16_t port;
};

TEST_F(Tree, RecoveryToAParentThatIsGoneGivesUpAfterThreeAttempts)
{
    DeadPort dead;
    // Both candidates, rank 0 and rank 2, point at the dead port, so no choice between them can
    // succeed.
    std::string before = internal(dead.port, 0, internal(parent.get_Port(), 1, own_Leaf()) +
                                                   internal(dead.port, 2));
    ASSERT_NE(start(before, 1), nullptr);
    parent.close_Connection();
    // The clock starts before the receive, because the failure is noticed and all attempts are
    // made inside that one call.
    auto began = std::chrono::steady_clock::now();
    int tag = 0, value = 0;
    uint16_t stream = 0;
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
    // Sleeps of 1 s and 2 s between the attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    EXPECT_EQ(net->parent, nullptr);
    // No peer is left to read from or to send to.
    EXPECT_EQ(receive(&tag, &stream, &value), -1);
    // The stream is created locally, as no parent is left to announce it. The send therefore fails
    // for want of a peer and not for want of a stream.
    LwStream* updates = Network_new_Stream(net, 3, nullptr, 0, 0, 0, 0);
    EXPECT_EQ(Stream_send(updates, 101, "%d", 1), -1);
}

}  // namespace
