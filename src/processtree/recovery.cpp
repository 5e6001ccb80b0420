// A child's re-attachment to a new parent after its parent failed, on the
// event-detection thread.
#include <set>
#include <string>
#include <unistd.h>

#include "packets/utils.h"
#include "processtree/eventdetector.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "topology/networktopology.h"
#include "transport/communicationnode.h"
#include "transport/message.h"
#include "transport/peernode.h"
#include "transport/sockets.h"
#include "topology/serialgraph.h"
#include "wire/protocol.h"

namespace TVL {

struct EventDetector::RecoveryTimers {
    Timer overall;
    Timer new_parent;
    Timer connection;
    Timer filter_state;
    Timer cleanup;
};

int EventDetector::recover_FromParentFailure()
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Held until recovery ends, whatever drops it from the network meanwhile.
    PeerNodePtr failed = parent;
    Rank failed_rank = failed->get_Rank();
    vacate_ParentSlot(*failed);
    tvl_printf(TVL_DBG_FUNC, "Recovering from parent[%d]'s failure\n", failed_rank);
    if (NetworkTopology* topology = network.get_NetworkTopology())
        topology->print(stderr);

    std::vector<Rank> siblings = other_Children(network, failed_rank);
    RecoveryTimers timers;
    timers.overall.start();
    timers.new_parent.start();
    PeerNodePtr adopted = adopt_NewParent(failed_rank, timers);
    if (!adopted) {
        tvl_printf(TVL_DBG_FUNC, "Shutting down: recovery given up\n");
        return RecoveryGivenUp;
    }
    tvl_printf(TVL_DBG_FUNC, "New event connection established...\n");
    timers.connection.stop();
    timers.filter_state.start();

    tvl_printf(TVL_DBG_FUNC, "Sending filter states ...\n");
    if (network.send_FilterStatesToParent() == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_FilterStatesToParent() failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Sending filter states complete!\n");
    timers.filter_state.stop();
    timers.cleanup.start();

    tvl_printf(TVL_DBG_FUNC, "Updating local structures ...\n");
    network.drop_FailedNode(failed_rank, false);
    network.move_Node(network.get_LocalRank(), adopted->get_Rank());
    timers.cleanup.stop();
    timers.overall.stop();

    tell_Children(failed_rank, adopted->get_Rank(), siblings);
    return report_Recovery(failed_rank, timers);
}

// Candidates in the order the choice gives them, each tried once; the
// process ends when none is left, and recovery gives up (null) once a
// shutdown has begun. What other threads queued on a candidate that failed
// goes to the next one, before what they queue there.
PeerNodePtr EventDetector::adopt_NewParent(Rank failed_rank, RecoveryTimers& timers)
{
    NetworkTopology* topology = network.get_NetworkTopology();
    std::set<Rank> tried;
    std::vector<PacketPtr> queued;
    for (int iteration = 0;; iteration++) {
        std::string host;
        Port port = UnknownPort;
        Rank rank = UnknownRank;
        if (topology == nullptr ||
            !topology->choose_NewParent(network.get_LocalRank(), iteration, ADOPT_WEIGHTED_DRAW,
                                        &host, &port, &rank)) {
            tvl_printf(TVL_DBG_FAIL, "Can't find new parent! Exiting ...\n");
            end_Process(-1);
        }
        if (!tried.insert(rank).second)
            continue;
        tvl_printf(TVL_DBG_FAIL, "RECOVERY: NEW PARENT: %s:%d:%d\n", host.c_str(), port, rank);
        PeerNodePtr candidate = network.create_PeerNode(host, port, rank, true, true);
        candidate->become_Candidate(queued);
        timers.new_parent.stop();
        timers.connection.start();
        int connected = connect_ToNewParent(candidate, failed_rank);
        // Let go before the candidate's socket can close: a shutdown must
        // not cut a socket that reuses its number.
        bool shutting_down = !network.hold_RecoveryCandidate(PeerNode::NullPeerNode);
        if (connected == 0)
            return candidate;
        if (shutting_down) {
            keep_FailedCandidate(candidate);
            return nullptr;
        }
        queued = abandon_Candidate(candidate);
    }
}

int EventDetector::connect_ToNewParent(const PeerNodePtr& candidate, Rank failed_rank)
{
    tvl_printf(TVL_DBG_FUNC, "Establish new data connection ...\n");
    ChildSide* side = network.get_LocalChildNode();
    if (side == nullptr || side->init_newChildDataConnection(candidate, failed_rank) == -1) {
        tvl_printf(TVL_DBG_FAIL, "PeerNode::init_newChildDataConnection() failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Establish new event connection ...\n");
    if (init_NewChildFDConnection(network, *candidate) == -1) {
        tvl_printf(TVL_DBG_FAIL, "init_NewChildFDConnection() failed\n");
        return -1;
    }
    return 0;
}

// Senders wait for the next parent, and flushes of this one, waiting or
// asked for later, flush the next: the threads that send upward get no
// error from a recovery.
void EventDetector::vacate_ParentSlot(PeerNode& peer)
{
    network.store_ParentPeer(PeerNode::NullPeerNode);
    peer.pass_FlushesOn();
    peer.mark_Failed();
}

// What other threads queued on this candidate and did not go out is given
// back, and what they still send here goes to the slot's next peer.
std::vector<PacketPtr> EventDetector::abandon_Candidate(const PeerNodePtr& candidate)
{
    vacate_ParentSlot(*candidate);
    close_Candidate(*candidate);
    return candidate->give_Up();
}

// At shutdown the candidate stays in the parent slot, failed: senders that
// wait for a parent get it, what they send there is never written and
// flushes give -1, as with a failed parent when there is no recovery.
void EventDetector::keep_FailedCandidate(const PeerNodePtr& candidate)
{
    candidate->mark_Failed();
    close_Candidate(*candidate);
    network.store_ParentPeer(candidate);
}

void EventDetector::close_Candidate(PeerNode& candidate)
{
    candidate.stop_CommunicationThreadsNow();
    candidate.join_CommunicationThreads();
    if (candidate.get_DataSocket() != -1)
        close(candidate.get_DataSocket());
    candidate.set_DataSocket(-1);
}

// Back-ends have no children to tell.
// The failed parent's children other than this process, while the failed
// parent is still in the topology.
std::vector<Rank> EventDetector::other_Children(Network& network, Rank failed_rank)
{
    std::vector<Rank> ranks;
    if (NetworkTopology* topology = network.get_NetworkTopology())
        for (const std::string& subtree : topology->get_ChildSubTrees(failed_rank)) {
            Rank rank = SerialGraph(subtree).get_RootRank();
            if (rank != network.get_LocalRank())
                ranks.push_back(rank);
        }
    return ranks;
}

void EventDetector::tell_Children(Rank failed_rank, Rank new_parent,
                                  const std::vector<Rank>& siblings)
{
    tvl_printf(TVL_DBG_FUNC, "Report failure to children ...\n");
    if (network.is_LocalNodeInternal()) {
        tell_Move(network.get_LocalRank(), failed_rank, new_parent);
        // Siblings that found their new parent before this process joined its
        // own: their reports went round before this process could pass them
        // on, so its children hear of them from here.
        NetworkTopology* topology = network.get_NetworkTopology();
        for (Rank sibling : siblings) {
            Rank placed_under = topology != nullptr ? topology->get_ParentRank(sibling) : UnknownRank;
            if (placed_under != UnknownRank)
                tell_Move(sibling, failed_rank, placed_under);
        }
    }
    tvl_printf(TVL_DBG_FUNC, "Report failure to children complete!\n");
}

void EventDetector::tell_Move(Rank child, Rank failed_rank, Rank new_parent)
{
    PacketPtr notice = std::make_shared<Packet>(0, PROT_RECOVERY_REPORT, "%ud %ud %ud", child,
                                                failed_rank, new_parent);
    if (network.send_PacketToChildren(notice, false) == -1)
        tvl_printf(TVL_DBG_FAIL, "send_PacketDownStream() failed\n");
}

int EventDetector::report_Recovery(Rank failed_rank, const RecoveryTimers& timers)
{
    Rank local = network.get_LocalRank();
    double values[6] = {timers.overall.get_StopSeconds(),
                        timers.new_parent.get_ElapsedMilliseconds(),
                        timers.connection.get_ElapsedMilliseconds(),
                        timers.filter_state.get_ElapsedMilliseconds(),
                        timers.cleanup.get_ElapsedMilliseconds(),
                        timers.overall.get_ElapsedMilliseconds()};
    PacketPtr report = std::make_shared<Packet>(
        0, PROT_RECOVERY_REPORT, "%ud %ud %lf %lf %lf %lf %lf %lf", local, failed_rank, values[0],
        values[1], values[2], values[3], values[4], values[5]);
    tvl_printf(TVL_DBG_FUNC, "ostart: %lf, oend: %lf\n", timers.overall.get_StartSeconds(),
               timers.overall.get_StopSeconds());
    tvl_printf(TVL_DBG_FUNC, "pstart: %lf, cend: %lf\n", timers.new_parent.get_StartSeconds(),
               timers.cleanup.get_StopSeconds());
    tvl_printf(TVL_DBG_FUNC, "%u %u %lf %lf %lf %lf %lf %lf\n", local, failed_rank, values[0],
               values[1], values[2], values[3], values[4], values[5]);
    tvl_printf(TVL_DBG_FUNC, "Notifying FIS...\n");
    const CommunicationNode* fis = network.get_FISNode();
    if (fis == nullptr) {
        tvl_printf(TVL_DBG_FUNC, "Function exit\n");
        return 0;
    }
    tvl_printf(TVL_DBG_FUNC, "Sending recovery report to FIS:%s:%d ...\n",
               fis->get_HostName().c_str(), fis->get_Port());
    int sock = -1;
    if (connectHost(&sock, fis->get_HostName(), fis->get_Port(), RecoveryConnectAttempts, 0,
                    false) == -1) {
        tvl_printf(TVL_DBG_FAIL, "connectHost() failed\n");
        return -1;
    }
    Message batch;
    batch.add_packet(report);
    int sent = batch.send(sock);
    close(sock);
    if (sent == -1) {
        tvl_printf(TVL_DBG_FAIL, "Message.send failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Recovery report to FIS complete!\n");
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

}  // namespace TVL
