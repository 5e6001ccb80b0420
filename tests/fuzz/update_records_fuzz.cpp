// A packet's bytes as a peer sends them, read as update records and applied
// through the upward topology-update filter, twice in one wave, to a small
// tree: at an internal node, which must pass exactly the records read on as
// one packet that reads back as the same records (with its own port record
// last on stream 2), and at the front-end, which must pass nothing (but the
// records on stream 2), queue a subsequence of them, tell one event for each
// queued record but the port ones, and send the queue down as one packet
// that reads back as the queue. A packet that is not the update
// format's five arrays of one length gives nothing anywhere. Either way the
// tree stays one tree, every node's parent chain ends within 10000 steps,
// and nothing reads past a packet or leaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "../unit/fake_topology_host.h"
#include "filters/filter.h"
#include "packets/utils.h"
#include "quiet_stderr.h"
#include "streams/stream_host.h"
#include "tavlo/event.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/networktopology.h"
#include "topology/topologylocalinfo.h"
#include "topology/update_packets.h"
#include "wire/protocol.h"

using namespace TVL;

namespace {

typedef std::vector<PacketPtr> Wave;
typedef std::vector<UpdateRecord> Records;

const char* const SmallTree = "[fe:4000:0:1[cp:6000:1:1[be:1:2:0][be:1:3:0]][cq:6001:4:1[be:1:5:0]][be:1:6:0]]";
const size_t MaxDepth = 10000;

void check(bool condition, const char* what)
{
    if (!condition) {
        fuzz::quiet_Stderr(false);
        fprintf(stderr, "update_records_fuzz: %s\n", what);
        abort();
    }
}

// What stream 1 needs of its process: the role, the topology, and where its
// packets down go.
class FuzzStreamHost : public StreamHost {
public:
    FuzzStreamHost(bool front_end, NetworkTopology& topology) : front_end(front_end), topology(topology) {}

    bool is_LocalNodeFrontEnd() const override { return front_end; }
    bool is_LocalNodeBackEnd() const override { return false; }
    bool is_LocalNodeInternal() const override { return !front_end; }
    bool is_LocalNodeParent() const override { return true; }
    Rank get_LocalRank() const override { return topology.get_Network()->get_LocalRank(); }
    NetworkTopology* get_NetworkTopology() const override { return &topology; }
    PeerNodePtr get_OutletNode(Rank) override { return PeerNodePtr(); }
    std::set<PeerNodePtr> get_ChildPeers() override { return {}; }
    PeerNodePtr get_PeerNode(Rank) override { return PeerNodePtr(); }
    PeerNodePtr wait_ParentPeer() override { return PeerNodePtr(); }
    int send_PacketsToChildren(std::vector<PacketPtr>& packets) override
    {
        sent_down.insert(sent_down.end(), packets.begin(), packets.end());
        return 0;
    }
    int send_PacketsToParent(std::vector<PacketPtr>&) override { return 0; }
    // Performance-data collection, which the filters never start.
    int send_PacketToChildren(const PacketPtr&) override { return 0; }
    StreamPtr create_Stream(const std::set<Rank>&, FilterId, FilterId, FilterId) override { return nullptr; }
    void delete_Stream(uint32_t) override {}
    void signal_NonEmptyStream() override {}
    int proc_FilterParams(int, const PacketPtr&) override { return 0; }

    Wave sent_down;

private:
    const bool front_end;
    NetworkTopology& topology;
};

// One process of the small tree, made afresh for every input.
struct Process {
    FakeTopologyHost net;
    NetworkTopology topology;
    FuzzStreamHost stream_host;

    Process(const char* host, Port port, Rank rank, bool front_end)
        : net(host, port, rank), topology(&net, host, port, rank, false), stream_host(front_end, topology)
    {
        if (!front_end)
            net.set_Internal();
        check(topology.reset(SmallTree, true), "the small tree was refused");
        net.put_Stream(TOPOLOGY_UPDATE_STREAM, std::make_shared<Stream>(stream_host, TOPOLOGY_UPDATE_STREAM, nullptr,
                                                                        0, FILTER_NULL, SYNC_DONT_WAIT, FILTER_NULL));
    }

    Wave run(const Wave& wave)
    {
        Filter filter(FILTER_TOPO_UPDATE);
        Wave input = wave, output, reverse;
        TopologyLocalInfo view(&topology, topology.find_Node(net.get_LocalRank()));
        filter.push_packets(input, output, reverse, view);
        check(input.empty() && reverse.empty(), "the filter kept its input or turned packets back");
        return output;
    }

    // The tree from the root, and every rank the records name: links that
    // agree both ways, nodes reached once, chains that end.
    void check_Tree(const Records& records)
    {
        Node* root = topology.get_Root();
        check(root != nullptr && root->get_Rank() == 0 && root->get_Parent() == nullptr, "the root changed");
        std::set<Rank> reached;
        std::vector<std::pair<Node*, size_t>> stack{{root, 0}};
        while (!stack.empty()) {
            Node* node = stack.back().first;
            size_t depth = stack.back().second;
            stack.pop_back();
            check(reached.insert(node->get_Rank()).second, "a node reached twice");
            check(depth < MaxDepth, "the tree is nested too deep");
            for (Node* child : node->get_Children()) {
                check(child->get_Parent() == node, "child and parent disagree");
                stack.push_back({child, depth + 1});
            }
        }
        check(topology.get_TreeHeight() < MaxDepth, "the tree's height is too large");
        for (const UpdateRecord& r : records) {
            size_t steps = 0;
            for (Node* node = topology.find_Node(r.child); node; node = node->get_Parent())
                check(++steps <= MaxDepth, "a parent chain that does not end");
        }
    }

private:
    typedef NetworkTopology::Node Node;
};

Records records_Of(const Packet& packet, const char* what)
{
    Records records;
    check(read_UpdatePacket(packet, records), what);
    return records;
}

// The packet as its receiver decodes it.
PacketPtr received(const Packet& packet)
{
    check(!packet.has_Error(), "a packet did not encode");
    char* buf = static_cast<char*>(malloc(packet.get_BufferLen()));
    memcpy(buf, packet.get_Buffer(), packet.get_BufferLen());
    return std::make_shared<Packet>(packet.get_BufferLen(), buf, 0);
}

// The record the front-end queues for one that came: kinds without host or
// parent carry none.
UpdateRecord queued_Form(const UpdateRecord& r)
{
    switch (r.kind) {
    case UPDATE_REMOVE_NODE:
    case UPDATE_CHANGE_PARENT:
        return {r.kind, r.parent, r.child, UpdateNoHost, UnknownPort};
    case UPDATE_PORT:
        return {r.kind, UnknownRank, r.child, UpdateNoHost, r.port};
    default:
        return r;
    }
}

// Whether the queue holds records that came, in the order they came.
bool is_QueuedFrom(const Records& queued, const Records& came)
{
    size_t at = 0;
    for (const UpdateRecord& r : came) {
        if (at < queued.size() && queued[at] == queued_Form(r))
            at++;
    }
    return at == queued.size();
}

void at_InternalNode(const Wave& wave, bool readable, Records expected)
{
    Process cp("cp", 6000, 1, false);
    bool port_update = wave[0]->get_StreamId() == PORT_UPDATE_STREAM;
    if (port_update)
        expected.push_back({UPDATE_PORT, UnknownRank, 1, UpdateNoHost, 6000});
    Wave output = cp.run(wave);
    check(output.size() == (readable || port_update ? 1u : 0u),
          "an internal node passed on the wrong number of packets");
    if (!output.empty()) {
        check(output[0]->get_StreamId() == wave[0]->get_StreamId() && output[0]->get_Tag() == wave[0]->get_Tag(),
              "the output is not of the first packet's stream and tag");
        check(records_Of(*received(*output[0]), "the output does not read back") == expected,
              "an internal node changed the records it passed on");
    }
    check(cp.net.take_Events().empty(), "an internal node told events");
    check(!cp.topology.send_TopologyUpdates(), "an internal node queued records");
    cp.check_Tree(expected);
}

void at_FrontEnd(const Wave& wave, bool readable, const Records& doubled)
{
    Process fe("fe", 4000, 0, true);
    Wave output = fe.run(wave);
    if (wave[0]->get_StreamId() == PORT_UPDATE_STREAM && readable) {
        // The answers to a port update are the front-end application's.
        check(output.size() == 1 && records_Of(*received(*output[0]), "the answers do not read back") == doubled,
              "the front-end changed the answers to a port update");
    } else {
        check(output.empty(), "the front-end passed records on");
    }
    std::vector<std::unique_ptr<Event>> events = fe.net.take_Events();
    bool sent = fe.topology.send_TopologyUpdates();
    check(sent == !fe.stream_host.sent_down.empty() && fe.stream_host.sent_down.size() <= 1,
          "the queue went down as other than one packet");
    Records queued;
    if (sent)
        queued = records_Of(*received(*fe.stream_host.sent_down[0]), "the queue does not read back");
    check(is_QueuedFrom(queued, doubled), "the queue holds records that did not come");
    size_t told = 0;
    for (const UpdateRecord& r : queued) {
        check(r.kind >= UPDATE_ADD_BACKEND && r.kind <= UPDATE_ADD_INTERNAL, "a record of an unknown kind queued");
        if (r.kind == UPDATE_PORT)
            continue;
        check(told < events.size(), "a queued record without its event");
        auto data = dynamic_cast<const TopologyEventData*>(events[told]->get_Data());
        check(data != nullptr && data->get_Rank() == r.child && data->get_ParentRank() == r.parent,
              "an event that is not its record's");
        told++;
    }
    check(told == events.size(), "an event without a queued record");
    check(!fe.topology.send_TopologyUpdates(), "the queue was not emptied");
    fe.check_Tree(doubled);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_OutputLevel(0);
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char* buf = static_cast<char*>(malloc(size > 0 ? size : 1));
    memcpy(buf, data, size);
    PacketPtr packet = std::make_shared<Packet>(static_cast<uint32_t>(size), buf, 2);
    Records records;
    bool readable = read_UpdatePacket(*packet, records);
    if (readable) {
        PacketPtr again = new_UpdatePacket(packet->get_StreamId(), packet->get_Tag(), records);
        check(again != nullptr && records_Of(*received(*again), "re-encoded records do not read back") == records,
              "re-encoded records read back as others");
    }
    Records doubled = records;
    doubled.insert(doubled.end(), records.begin(), records.end());
    const Wave wave = {packet, packet};
    fuzz::quiet_Stderr(true);
    at_InternalNode(wave, readable, doubled);
    at_FrontEnd(wave, readable, doubled);
    fuzz::quiet_Stderr(false);
    return 0;
}
