/*
 * Sets up and tears down the network object and runs what belongs to no single peer or stream: the
 * node's role, tree-wide settings, events and the end point table. The constructor makes the
 * monitors and their conditions; role setters then record which sides the process has. A tree-wide
 * change takes effect locally first, then goes to the children as a packet on stream 0. End points
 * are guarded by end_point_lock, and on a front-end the broadcast communicator, once filled,
 * follows each change under that same lock. Destruction runs from local shutdown through the
 * connection threads to the local node.
 */
#include "tavlo/network.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>
#include <utility>

#include "filters/filter.h"
#include "filters/timeout_table.h"
#include "network/eventregistry.h"
#include "network/network_host.h"
#include "network/node_sides.h"
#include "packets/utils.h"
#include "topology/networktopology.h"
#include "transport/communicationnode.h"
#include "transport/peernode.h"
#include "wire/protocol.h"
#include "zeplo/assert.h"
#include "zeplo/monitor.h"

namespace TVL {

namespace {

// A decimal number as the C library reads one (a word reads as 0), kept
// within int so that clamping sees its sign.
int level_From(const char* text)
{
    // strtol saturates at the limits of long instead of wrapping, so the checks below also catch
    // text too long for a long. With a 64-bit long, "99999999999" is read exactly and then cut to
    // INT_MAX, where a plain cast would have kept only its low bits.
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

// The host view receives *this before the other members exist. That works because its constructor
// only stores the reference and calls nothing on it.
Network::Network()
    : host(new NetworkHost(*this)),
      parent_monitor(new Zeplo::Monitor),
      streams_monitor(new Zeplo::Monitor),
      children_lock(new Zeplo::Mutex),
      termination_monitor(new Zeplo::Monitor),
      shut_down(false),
      shutdown_ended(false),
      shutdown_signalled(false),
      terminate_backends(true),
      end_point_lock(new Zeplo::Mutex),
      parent_arrived(0),
      parent_handled(0),
      parent_ended(false),
      local_port(UnknownPort),
      local_rank(UnknownRank),
      role(NO_ROLE),
      parent_side(nullptr),
      child_side(nullptr),
      recv_position(0),
      next_stream_id(1),
      failure_recovery(true),
      events(new EventRegistry),
      timeouts(new TimeoutTable)
{
    // An unset variable gives null, and the output level then stays as it was.
    const char* level = getenv("TAVLO_OUTPUT_LEVEL");
    if (level != nullptr)
        set_DebugLevel(level_From(level));
    // Waits and signals elsewhere name these conditions, so they are registered before the
    // constructor returns and other threads can reach the object.
    streams_monitor->RegisterCondition(STREAMS_NONEMPTY);
    parent_monitor->RegisterCondition(PARENT_KNOWN);
    parent_monitor->RegisterCondition(PARENT_BATCH_HANDLED);
    termination_monitor->RegisterCondition(NETWORK_SHUTDOWN_DONE);
    termination_monitor->RegisterCondition(SHUTDOWN_ENDED);
}

Network::~Network()
{
    // The order matters: the node is shut down while its connections still exist, then the threads
    // are joined, and only then is the local node destroyed, since those threads call into its
    // sides.
    shutdown_LocalNode();
    end_PeerThreads();
    local_node.reset();
}

// The connection threads call into the sides, the streams and the topology:
// they all end before any of those goes.
void Network::end_PeerThreads()
{
    // The joins work on a copy, without children_lock: a connection thread may need that lock to
    // finish, for instance to send on stream 0, and joining it with the lock held would deadlock.
    // made_peers also holds the parent and the children that delete_PeerNode took out of the set.
    std::vector<PeerNodePtr> made;
    {
        Zeplo::MutexLock hold(*children_lock);
        made = made_peers;
    }
    // All peers are told to stop before the first join, so their threads wind down side by side.
    for (const PeerNodePtr& peer : made)
        peer->stop_CommunicationThreads();
    for (const PeerNodePtr& peer : made) {
        peer->join_CommunicationThreads();
        // The socket is closed only after the join, when the peer's threads can no longer use the
        // descriptor. A value of -1 marks one already closed; closing it again could hit an
        // unrelated file that has since got the same number.
        if (peer->get_DataSocket() != -1)
            close(peer->get_DataSocket());
        peer->set_DataSocket(-1);
    }
}

void Network::set_DebugLevel(int level)
{
    set_OutputLevel(level);
}

// ---- Role ------------------------------------------------------------------

void Network::set_FrontEnd(ParentSide* parent)
{
    // Only the parent side is recorded. The child side stays null, which is how NetworkHost knows
    // to drop packets from a parent.
    role = FRONT_END;
    parent_side = parent;
}

void Network::set_BackEnd(ChildSide* child)
{
    // The mirror case: with no parent side, packets from children are dropped.
    role = BACK_END;
    child_side = child;
}

void Network::set_Internal(ParentSide* parent, ChildSide* child)
{
    role = INTERNAL_NODE;
    parent_side = parent;
    child_side = child;
}

void Network::adopt_LocalNode(std::unique_ptr<LocalNode> node)
{
    local_node = std::move(node);
}

void Network::adopt_EventDetector(std::unique_ptr<EventDetection> detector)
{
    event_detector = std::move(detector);
}

bool Network::stop_EventDetector()
{
    // Without a detector there is nothing to stop, which counts as success.
    return !event_detector || event_detector->stop();
}

int Network::get_ListeningSocket() const
{
    ZEPLO_ASSERT(is_LocalNodeParent());
    // A parent node whose side has not been set yet gives -1, as for no socket.
    return parent_side != nullptr ? parent_side->get_ListeningSocket() : -1;
}

void Network::set_NetworkTopology(std::unique_ptr<NetworkTopology> new_topology)
{
    topology = std::move(new_topology);
}

TopologyHost* Network::get_TopologyHost() const
{
    return host.get();
}

void Network::set_FISNode(std::unique_ptr<CommunicationNode> node)
{
    fis_node = std::move(node);
}

// One series of ids for the whole process, as the registry is.
static std::atomic<FilterId> NextDynamicFilterId{FIRST_DYNAMIC_FILTER_ID};

int Network::load_FilterFunc(const char* path, const char* name)
{
    // The atomic increment gives concurrent loads different ids. The id is used up even if the
    // load fails, so a gap in the series is normal.
    FilterId id = NextDynamicFilterId++;
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    int result = -1;
    if (Filter::load_FilterFunc(id, path, name) == 0) {
        tvl_printf(TVL_DBG_FUNC,
                   "load_FilterFunc(%hu, %s, %s) successful, sending PROT_NEW_FILTER\n", id, path,
                   name);
        // The children are told the id along with the path and name, so that the same number means
        // the same filter across the tree. This comes after the local load, so a filter that fails
        // here is not announced.
        send_PacketToChildren(
            std::make_shared<Packet>(0, PROT_NEW_FILTER, "%uhd %s %s", id, path, name));
        result = id;
    } else {
        tvl_printf(TVL_DBG_FAIL, "load_FilterFunc(%hu, %s, %s) failed\n", id, path, name);
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return result;
}

bool Network::set_FailureRecovery(bool enable)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    if (!is_LocalNodeFrontEnd()) {
        tvl_printf(TVL_DBG_FAIL, "set_FailureRecovery() can only be used by Network front-end\n");
        return false;
    }
    // The local switch comes before the packet is made. A false result from the steps below
    // therefore does not mean that the local setting is unchanged.
    if (enable)
        enable_FailReco();
    else
        disable_FailReco();
    PacketPtr packet = std::make_shared<Packet>(
        0, enable ? PROT_ENABLE_FAILURE_RECOVERY : PROT_DISABLE_FAILURE_RECOVERY, "%d",
        enable ? 1 : 0);
    if (packet->has_Error()) {
        tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
        return false;
    }
    if (send_PacketToChildren(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return false;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

// ---- Events ----------------------------------------------------------------

bool Network::add_EventCallback(EventClass event_class, EventType type, EventCallback callback,
                                void* user_data)
{
    if (events->register_Callback(event_class, type, callback, user_data))
        return true;
    tvl_printf_always("failed to register callback");
    return false;
}

// Logs a failed removal for both drop methods and hands the result through unchanged.
static bool removed(bool result)
{
    if (!result)
        tvl_printf_always("failed to remove Callback function for Topology Event\n");
    return result;
}

bool Network::drop_EventCallback(EventCallback callback, EventClass event_class, EventType type)
{
    return removed(events->remove_Callback(callback, event_class, type));
}

bool Network::drop_EventCallbacks(EventClass event_class, EventType type)
{
    return removed(events->remove_Callbacks(event_class, type));
}

std::unique_ptr<Event> Network::next_Event()
{
    return events->get_NextEvent();
}

bool Network::add_Event(std::unique_ptr<Event> event)
{
    return events->add_Event(std::move(event));
}

size_t Network::num_Events() const
{
    return events->num_Events();
}

void Network::clear_Events()
{
    events->clear_Events();
}

// Callbacks run here, inside the streams monitor, on the delivering thread.
void Network::signal_NonEmptyStream()
{
    // wait_NonEmptyStream tests the streams under this same monitor, so the signal cannot fall
    // between its test and its wait.
    Zeplo::MonitorLock hold(*streams_monitor);
    tvl_printf(TVL_DBG_DETAIL, "Signaling CV[STREAMS_NONEMPTY] ...\n");
    streams_monitor->SignalCondition(STREAMS_NONEMPTY);
    events->add_Event(
        std::make_unique<DataEvent>(DATA_AVAILABLE, std::make_unique<DataEventData>(0)));
}

// ---- Communicators and end points ------------------------------------------

std::unique_ptr<Communicator> Network::make_Communicator()
{
    return std::make_unique<Communicator>(*this);
}

std::unique_ptr<Communicator> Network::make_Communicator(const Communicator& other)
{
    return std::make_unique<Communicator>(*this, other);
}

std::unique_ptr<Communicator> Network::make_Communicator(const std::set<Rank>& ranks)
{
    return std::make_unique<Communicator>(*this, ranks);
}

std::unique_ptr<Communicator> Network::make_Communicator(const EndPointSet& records)
{
    return std::make_unique<Communicator>(*this, records);
}

EndPointPtr Network::get_EndPoint(Rank rank)
{
    Zeplo::MutexLock hold(*end_point_lock);
    auto found = end_points.find(rank);
    // The shared pointer is copied under the lock, so the record stays valid for the caller even
    // if the rank is replaced or deleted afterwards. An unknown rank gives an empty pointer.
    return found != end_points.end() ? found->second : EndPointPtr();
}

EndPointPtr Network::new_EndPoint(const std::string& host_name, Port port, Rank rank) const
{
    return std::make_shared<CommunicationNode>(host_name, port, rank);
}

// The new record is made (its host name looked up) before the lock is taken,
// and compared with the old one in the same form.
bool Network::put_EndPoint(const std::string& host_name, Port port, Rank rank)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    EndPointPtr record = new_EndPoint(host_name, port, rank);
    Zeplo::MutexLock hold(*end_point_lock);
    // Null on other nodes, and on a front-end until fill_BroadcastCommunicator has run; the table
    // alone is then updated.
    Communicator* to_follow = is_LocalNodeFrontEnd() ? broadcast.get() : nullptr;
    auto found = end_points.find(rank);
    if (found != end_points.end()) {
        const EndPointPtr& old = found->second;
        // False means nothing changed. If rank 3 is known at port 5000, putting the same host and
        // port again returns false, while port 5001 replaces the record and returns true.
        if (old->get_HostName() == record->get_HostName() && old->get_Port() == port)
            return false;
        tvl_printf(TVL_DBG_DETAIL, "Replacing Node[%d] [%s:%d] with [%s:%d]\n", rank,
                   old->get_HostName().c_str(), old->get_Port(), record->get_HostName().c_str(),
                   port);
        // Removal goes by rank, so it must precede the add below, or it would take out the new
        // record.
        if (to_follow != nullptr)
            to_follow->remove_EndPoint(rank);
    }
    end_points[rank] = record;
    if (to_follow != nullptr)
        to_follow->add_EndPoint(record);
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return true;
}

bool Network::delete_EndPoint(Rank rank)
{
    Zeplo::MutexLock hold(*end_point_lock);
    if (is_LocalNodeFrontEnd() && broadcast)
        broadcast->remove_EndPoint(rank);
    // Erasing an unknown rank does nothing, so the result is true either way.
    end_points.erase(rank);
    return true;
}

void Network::fill_BroadcastCommunicator()
{
    {
        Zeplo::MutexLock hold(*end_point_lock);
        // Made once and kept. Creation and filling share one hold of the lock, so an end point put
        // or deleted by another thread is either seen by this loop or applied to the communicator
        // afterwards.
        if (!broadcast)
            broadcast = make_Communicator();
        for (const auto& entry : end_points)
            broadcast->add_EndPoint(entry.second);
    }
    tvl_printf(TVL_DBG_DETAIL, "Bcast communicator complete \n");
}

}  // namespace TVL
