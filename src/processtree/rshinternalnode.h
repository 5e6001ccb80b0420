#ifndef TAVLO_RSHINTERNALNODE_H
#define TAVLO_RSHINTERNALNODE_H

#include <string>

#include "processtree/internalnode.h"
#include "processtree/rshchildnode.h"
#include "processtree/rshparentnode.h"

namespace TVL {

// The internal node the network makes: once joined it asks its parent for
// its part of the tree, starts its children from the answer (tag 1) on the
// parent connection's receiving thread, and reports its subtree initialised
// once they have reported.
class RSHInternalNode : public InternalNode, public RSHParentNode, public RSHChildNode {
public:
    RSHInternalNode(Network& network, const std::string& host, Rank rank,
                    const std::string& parent_host, Port parent_port, Rank parent_rank,
                    int listening_sock, Port listening_port);

    // Joins the tree, then asks for its part of it; a failure is left
    // recorded on the node.
    void start();

    // Tags 1 and 24 here, everything else through the child side.
    int proc_PacketFromParent(const PacketPtr& packet) override;
    // With children, the request goes on to them; without (a leaf), this
    // node answers for itself.
    int proc_PortUpdate(const PacketPtr& packet) override;

protected:
    // Both sides hold the same network.
    using ChildNode::network;

private:
    int start_SubTree(const PacketPtr& packet);
    bool holds_OwnSubTree(const PacketPtr& packet);
};

}  // namespace TVL

#endif
