// The streams of the process: creation on the front-end, the map every
// process keeps, and the topology changes the streams follow.
#include "tavlo/network.h"

#include <string>

#include "network/network_host.h"
#include "network/node_sides.h"
#include "packets/utils.h"
#include "topology/networktopology.h"
#include "transport/communicationnode.h"
#include "wire/protocol.h"
#include "zeplo/monitor.h"

namespace TVL {

namespace {

// Packets carry a stream's id in 16 bits.
const uint32_t MaxStreamId = 0xFFFF;

}  // namespace

// The stream is built before the monitor is taken, so its constructor runs without the lock; only
// the map entry and the receive position are set under it.
StreamPtr Network::make_Stream(uint32_t id, const Rank* backends, uint32_t count,
                               FilterId upstream, FilterId sync, FilterId downstream)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    StreamPtr stream =
        std::make_shared<Stream>(*host, id, backends, count, upstream, sync, downstream);
    {
        Zeplo::MonitorLock hold(*streams_monitor);
        // The first stream in an empty map also sets where recv starts. With an empty map, making
        // stream 5 sets the position to 5, and making stream 3 after it leaves the position at 5.
        if (streams.empty())
            recv_position = id;
        // An entry already under this id is replaced. Whoever still holds the earlier pointer
        // keeps that stream alive.
        streams[id] = stream;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return stream;
}

// The shared pointer keeps the stream usable after the monitor is released, even if another thread
// removes it from the map meanwhile. An unknown id gives null, which delete_Stream relies on.
StreamPtr Network::find_Stream(uint32_t id)
{
    Zeplo::MonitorLock hold(*streams_monitor);
    // A lookup by find and not by index: indexing would insert a null stream for an unknown id,
    // and the walks over the map call through every entry unchecked.
    auto found = streams.find(id);
    StreamPtr stream = found != streams.end() ? found->second : StreamPtr();
    tvl_printf(TVL_DBG_DETAIL, "network(%p): stream[%d] = %p\n", static_cast<void*>(this), id,
               static_cast<void*>(stream.get()));
    return stream;
}

// The receive position needs no care: it names an id, and recv starts at the
// first stream from that id on.
void Network::remove_Stream(uint32_t id)
{
    Zeplo::MonitorLock hold(*streams_monitor);
    streams.erase(id);
}

bool Network::have_Streams()
{
    Zeplo::MonitorLock hold(*streams_monitor);
    return !streams.empty();
}

// Returns a snapshot, so a caller can make calls that block without holding the monitor against
// the other threads.
std::map<uint32_t, StreamPtr> Network::copy_Streams()
{
    Zeplo::MonitorLock hold(*streams_monitor);
    return streams;
}

// The checks before a new stream is announced, its back-ends' ranks and its
// id, which is used up from here on.
bool Network::new_StreamId(const Communicator* comm, std::vector<int32_t>& ranks, uint32_t& id)
{
    if (comm == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "cannot create stream from NULL communicator\n");
        return false;
    }
    if (!is_LocalNodeFrontEnd()) {
        tvl_printf(TVL_DBG_FAIL, "create_Stream() can only be used by Network front-end\n");
        return false;
    }
    // The end-points are read once, so the emptiness check and the ranks below come from the same
    // set.
    EndPointSet end_points = comm->get_EndPoints();
    // Only the broadcast communicator may be empty; its request then goes out with a rank list of
    // length zero.
    if (end_points.empty() && comm != broadcast.get()) {
        tvl_printf(TVL_DBG_FAIL,
                   "cannot create stream from communicator containing zero end-points\n");
        return false;
    }
    std::string listed = "backends[ ";
    for (const EndPointPtr& end_point : end_points) {
        // Ranks are appended, so the caller passes an empty vector. They are signed here because
        // the request packs them as a %ad array.
        ranks.push_back(static_cast<int32_t>(end_point->get_Rank()));
        listed += std::to_string(end_point->get_Rank()) + ", ";
    }
    tvl_printf(TVL_DBG_DETAIL, "%s]\n", listed.c_str());
    // Taking the id comes last: a call refused by one of the checks above uses none up.
    return next_StreamId(id);
}

bool Network::next_StreamId(uint32_t& id)
{
    // Id 65535 is still handed out and leaves the counter at 65536; from then on each call is
    // refused. The counter does not wrap, so an id is not given to a second stream.
    if (next_stream_id > MaxStreamId) {
        tvl_printf(TVL_DBG_FAIL, "cannot create stream %u: packets carry stream ids up to %u\n",
                   next_stream_id, MaxStreamId);
        return false;
    }
    id = next_stream_id++;
    return true;
}

StreamPtr Network::create_Stream(const std::vector<Rank>& end_ranks, FilterId upstream,
                                 FilterId sync, FilterId downstream)
{
    uint32_t id;
    // The front-end test stands first, so that a call on another node does not use up an id. No
    // communicator is involved here: the ranks go into the request as given, without the empty
    // check of new_StreamId.
    if (!is_LocalNodeFrontEnd() || !next_StreamId(id))
        return nullptr;
    std::vector<int32_t> ranks(end_ranks.begin(), end_ranks.end());
    return announce_Stream(std::make_shared<Packet>(
        0, PROT_NEW_STREAM, "%d %ad %d %d %d", static_cast<int32_t>(id), ranks.data(),
        static_cast<int>(ranks.size()), upstream, sync, downstream));
}

// Null when this node has no parent side or when proc_newStream failed. The id in the request
// stays used either way, so a new attempt gets the next one.
StreamPtr Network::announce_Stream(const PacketPtr& request)
{
    StreamPtr stream = parent_side != nullptr ? parent_side->proc_newStream(request) : nullptr;
    if (!stream)
        tvl_printf(TVL_DBG_FUNC, "proc_newStream() failed\n");
    return stream;
}

StreamPtr Network::create_Stream(const Communicator* comm, FilterId upstream, FilterId sync,
                                 FilterId downstream)
{
    std::vector<int32_t> ranks;
    uint32_t id;
    if (!new_StreamId(comm, ranks, id))
        return nullptr;
    return announce_Stream(std::make_shared<Packet>(
        0, PROT_NEW_STREAM, "%d %ad %d %d %d", static_cast<int32_t>(id), ranks.data(),
        static_cast<int>(ranks.size()), upstream, sync, downstream));
}

StreamPtr Network::create_Stream(const Communicator* comm, const char* upstream,
                                 const char* sync, const char* downstream)
{
    std::vector<int32_t> ranks;
    uint32_t id;
    if (!new_StreamId(comm, ranks, id))
        return nullptr;
    // The filters travel as assignment strings and not as ids, hence the separate tag and the %s
    // fields; proc_newStream takes both kinds of request.
    return announce_Stream(std::make_shared<Packet>(
        0, PROT_NEW_STREAM_BY_ASSIGNMENT, "%d %ad %s %s %s", static_cast<int32_t>(id),
        ranks.data(), static_cast<int>(ranks.size()), upstream, sync, downstream));
}

void Network::delete_Stream(uint32_t id)
{
    // An id not in the map ends the call here, so deleting the same stream again sends no second
    // request to the children.
    if (!find_Stream(id))
        return;
    if (is_LocalNodeFrontEnd()) {
        PacketPtr request =
            std::make_shared<Packet>(0, PROT_DEL_STREAM, "%d", static_cast<int32_t>(id));
        if (parent_side == nullptr || parent_side->proc_deleteStream(request) == -1)
            tvl_printf(TVL_DBG_TRACE, "proc_deleteStream() failed\n");
    }
    // The local entry goes even when the request could not be passed on. On a node other than the
    // front-end this is all that happens.
    remove_Stream(id);
}

// A stream may wait for the parent while it sends: the map is walked as a
// copy.
int Network::send_FilterStatesToParent()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // A stream added after the copy was made is left out; one removed meanwhile is still sent, as
    // the copy keeps it alive.
    for (const auto& entry : copy_Streams())
        entry.second->send_FilterStateToParent();
    return 0;
}

// ---- Topology changes the streams follow -------------------------------------

bool Network::refresh_StreamChildren()
{
    tvl_printf(TVL_DBG_FUNC, "Updating stream children ...\n");
    // Held for the whole walk, so no stream joins or leaves the map until each one has recomputed
    // its children. Callers change the topology first, as the streams are to follow its new state.
    Zeplo::MonitorLock hold(*streams_monitor);
    for (const auto& entry : streams)
        entry.second->recompute_ChildrenNodes();
    return true;
}

bool Network::add_SubGraph(Rank rank, const std::string& subtree, bool update_routing)
{
    if (topology && topology->add_SubGraph(rank, subtree, update_routing))
        return refresh_StreamChildren();
    tvl_printf(TVL_DBG_DETAIL, "add_SubGraph() failed\n");
    return false;
}

// The peer goes first, then the topology node, then the node's place in each stream. The streams
// are pruned even when the topology did not have the node or there is no topology.
bool Network::drop_FailedNode(Rank rank, bool update_routing)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    tvl_printf(TVL_DBG_DETAIL, "Deleting PeerNode: node[%u] ...\n", rank);
    delete_PeerNode(rank);
    tvl_printf(TVL_DBG_DETAIL, "Removing from Topology: node[%u] ...\n", rank);
    // remove_Node fills this in, because the event needs the parent the node had before it was
    // removed.
    Rank former_parent = UnknownRank;
    if (topology && topology->remove_Node(rank, update_routing, &former_parent))
        post_FailureEvent(TOPOLOGY_REMOVE_NODE, rank, former_parent);
    tvl_printf(TVL_DBG_DETAIL, "Removing from Streams: node[%u] ...\n", rank);
    {
        Zeplo::MonitorLock hold(*streams_monitor);
        for (const auto& entry : streams)
            entry.second->remove_Peer(rank);
    }
    // Without a routing update the streams have lost the peer but do not recompute their children,
    // and the result is true.
    return !update_routing || refresh_StreamChildren();
}

bool Network::move_Node(Rank rank, Rank new_parent)
{
    bool moved = false;
    if (!topology || !topology->set_Parent(rank, new_parent, true, &moved))
        return false;
    // set_Parent can succeed without moving the node; then no event is posted, but the streams are
    // still refreshed.
    if (moved)
        post_FailureEvent(TOPOLOGY_CHANGE_PARENT, rank, new_parent);
    return refresh_StreamChildren();
}

// Failures and recoveries change the front-end's topology without an update
// record: its application learns of them by these events alone. Posted with
// the topology's lock released.
void Network::post_FailureEvent(EventType type, Rank rank, Rank parent_rank)
{
    if (is_LocalNodeFrontEnd())
        add_Event(std::make_unique<TopologyEvent>(
            type, std::make_unique<TopologyEventData>(rank, parent_rank)));
}

}  // namespace TVL
