// Taking the local node out of the tree, and the waits for it.
#include "tavlo/network.h"

#include <sys/socket.h>

#include "network/node_sides.h"
#include "packets/utils.h"
#include "topology/networktopology.h"
#include "transport/peernode.h"
#include "wire/protocol.h"
#include "zeplo/monitor.h"

namespace TVL {

// The first caller does the work; a later one waits until it has ended,
// except on the parent connection's receiving thread of a back-end, which a
// shutdown from the application's thread may be waiting to join.
void Network::shutdown_LocalNode()
{
    {
        Zeplo::MonitorLock hold(*termination_monitor);
        if (shut_down) {
            PeerNodePtr to_parent = is_LocalNodeBackEnd() ? current_Parent() : PeerNodePtr();
            if (to_parent && to_parent->on_ReceivingThread())
                return;
            while (!shutdown_ended)
                termination_monitor->WaitOnCondition(SHUTDOWN_ENDED);
            return;
        }
        shut_down = true;
        cut_RecoveryCandidate();
    }
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    remove_Stream(1);
    // Recovery starts a candidate's connection threads on the event-detection
    // thread: it gives up and that thread ends before any of them is joined.
    if (is_LocalNodeChild())
        stop_EventDetector();
    if (is_LocalNodeFrontEnd())
        take_DownSubTree();
    else if (is_LocalNodeBackEnd())
        leave_Parent();
    stop_EventDetector();
    if (topology)
        replace_Topology("");
    clear_Events();
    signal_ShutDown();
    wake_Receivers();
    {
        Zeplo::MonitorLock hold(*termination_monitor);
        shutdown_ended = true;
        termination_monitor->BroadcastCondition(SHUTDOWN_ENDED);
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
}

bool Network::hold_RecoveryCandidate(const PeerNodePtr& candidate)
{
    Zeplo::MonitorLock hold(*termination_monitor);
    recovery_candidate = shut_down ? PeerNode::NullPeerNode : candidate;
    return !shut_down;
}

// Under the termination monitor. Recovery's reads and writes on the
// candidate's connection fail at once.
void Network::cut_RecoveryCandidate()
{
    if (!recovery_candidate)
        return;
    int sock = recovery_candidate->get_DataSocket();
    if (sock != -1)
        ::shutdown(sock, SHUT_RDWR);
    recovery_candidate.reset();
}

// The whole tree below comes down: the front-end node sends the delete
// request and waits for its children's acknowledgements.
void Network::take_DownSubTree()
{
    if (!topology || topology->get_NumNodes() == 0 || parent_side == nullptr)
        return;
    bool terminate;
    {
        Zeplo::MonitorLock hold(*termination_monitor);
        terminate = terminate_backends;
    }
    PacketPtr request = std::make_shared<Packet>(0, PROT_DEL_SUBTREE, "%c", terminate ? 't' : 'f');
    parent_side->proc_deleteSubTree(request);
}

// The acknowledgement goes out before the parent connection's receiving
// thread is stopped: its sending thread ends once it has written it. On that
// receiving thread itself the loop ends when the delete request's handling
// returns. Without a parent there is no one to tell.
void Network::leave_Parent()
{
    PeerNodePtr to_parent = current_Parent();
    if (!to_parent)
        return;
    if (child_side != nullptr && child_side->ack_DeleteSubTree() == -1)
        tvl_printf(TVL_DBG_FAIL, "ack_DeleteSubTree() failed\n");
    if (to_parent->on_ReceivingThread())
        return;
    set_DebugLevel(0);
    to_parent->stop_CommunicationThreads();
    to_parent->join_CommunicationThreads();
}

void Network::wake_Receivers()
{
    Zeplo::MonitorLock hold(*streams_monitor);
    streams_monitor->BroadcastCondition(STREAMS_NONEMPTY);
}

bool Network::has_ShutDown()
{
    Zeplo::MonitorLock hold(*termination_monitor);
    return shut_down;
}

int Network::wait_ShutDown()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    {
        Zeplo::MonitorLock hold(*termination_monitor);
        while (!shutdown_signalled)
            termination_monitor->WaitOnCondition(NETWORK_SHUTDOWN_DONE);
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

int Network::signal_ShutDown()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    {
        Zeplo::MonitorLock hold(*termination_monitor);
        shutdown_signalled = true;
        termination_monitor->BroadcastCondition(NETWORK_SHUTDOWN_DONE);
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

void Network::set_TerminateBackEndsOnShutdown(bool terminate)
{
    tvl_printf_always("Network::set_TerminateBackEndsOnShutdown() is deprecated.\n");
    Zeplo::MonitorLock hold(*termination_monitor);
    terminate_backends = terminate;
}

}  // namespace TVL
