/*
 * Runs a node that is child and parent at once. start joins the tree and asks the parent for the
 * subtree; the answer arrives in proc_PacketFromParent and goes to start_SubTree, which checks
 * that this node is in the tree, launches the children, waits for their reports and then reports
 * upward. A port update takes the child's or the parent's path, depending on whether there are
 * child peers.
 */
#include "processtree/rshinternalnode.h"

#include <memory>

#include "packets/utils.h"
#include "processtree/unpacked.h"
#include "topology/serialgraph.h"
#include "wire/protocol.h"

namespace TVL {

// The virtual bases are initialised here, by the most derived class. The -1 and UnknownPort that
// RSHParentNode names for ParentNode are therefore ignored, and the socket and port given here
// count.
RSHInternalNode::RSHInternalNode(Network& network_, const std::string& host, Rank rank_,
                                 const std::string& parent_host, Port parent_port,
                                 Rank parent_rank, int listening_sock, Port listening_port)
    : CommunicationNode(host, listening_port, rank_),
      ParentNode(network_, host, rank_, listening_sock, listening_port),
      ChildNode(network_, host, rank_, parent_host, parent_port, parent_rank),
      InternalNode(network_, host, rank_, parent_host, parent_port, parent_rank, listening_sock,
                   listening_port),
      RSHParentNode(network_, host, rank_),
      RSHChildNode(network_, host, rank_, parent_host, parent_port, parent_rank)
{
}

void RSHInternalNode::start()
{
    InternalNode::start();
    // Without a joined parent there is nobody to ask, so the recorded error stands.
    if (has_Error())
        return;
    if (request_SubTreeInfo() == -1) {
        tvl_printf(TVL_DBG_FAIL, "request_SubTreeInfo() failed\n");
        Error::error(ERR_INTERNAL, rank, "request_SubTreeInfofailed\n");
        error(ERR_INTERNAL, rank, "request_SubTreeInfofailed\n");
    }
}

int RSHInternalNode::proc_PacketFromParent(const PacketPtr& packet)
{
    switch (packet->get_Tag()) {
    case PROT_NEW_SUBTREE:
        return start_SubTree(packet);
    case PROT_PORT_UPDATE:
        return RSHChildNode::proc_PacketFromParent(packet);
    default:
        return ChildNode::proc_PacketFromParent(packet);
    }
}

// Whether the tree the packet carries has this node's part in it, found as
// the parent side will look for it (with this node's port filled in).
bool RSHInternalNode::holds_OwnSubTree(const PacketPtr& packet)
{
    Unpacked<char> topology, commnode, backend;
    UnpackedStrings arguments;
    if (packet->unpack("%s%s%s%as", topology.out(), commnode.out(), backend.out(), arguments.out(),
                       arguments.out_Count()) != 0)
        return false;
    SerialGraph tree(topology.text());
    if (!tree.is_Valid())
        return false;
    // The port is filled in first because the lookup below matches on host, port and rank
    // together.
    tree.set_Port(network.get_LocalHostName(), network.get_LocalPort(), network.get_LocalRank());
    return tree.get_MySubTree(hostname, network.get_LocalPort(), rank) != nullptr;
}

// Every step runs whatever the earlier ones gave. Without its own part of
// the tree this process has nothing to serve and nothing true to report.
int RSHInternalNode::start_SubTree(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "Processing PROT_NEW_SUBTREE\n");
    if (!holds_OwnSubTree(packet)) {
        tvl_printf_always("cannot take its part of the tree from the new-subtree packet\n");
        end_Process(1);
    }
    // A failure sticks in result but stops nothing: after a failed launch the node still waits for
    // reports and sends its own, then returns -1.
    int result = 0;
    if (proc_newSubTree(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "proc_newSubTree() failed\n");
        result = -1;
    }
    tvl_printf(TVL_DBG_DETAIL, "Waiting for subtrees to report ... \n");
    if (!waitfor_SubTreeReports()) {
        tvl_printf(TVL_DBG_FAIL, "waitfor_SubTreeReports() failed\n");
        result = -1;
    }
    tvl_printf(TVL_DBG_DETAIL, "Subtrees reported\n");
    if (send_SubTreeInitDoneReport() == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_newSubTreeReport() failed\n");
        result = -1;
    }
    return result;
}

int RSHInternalNode::proc_PortUpdate(const PacketPtr& packet)
{
    if (network.get_ChildPeers().empty())
        return RSHChildNode::proc_PortUpdate(packet);
    if (RSHParentNode::proc_PortUpdates(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send_PacketToChildren() failed\n");
        return -1;
    }
    return 0;
}

}  // namespace TVL
