#ifndef TAVLO_PROCESSTREE_FRONTENDNODE_H
#define TAVLO_PROCESSTREE_FRONTENDNODE_H

#include <string>

#include "processtree/parentnode.h"

namespace TVL {

// The root's role: a parent side without a parent. It gives the network its
// identity and topology, and what comes up from the children ends here,
// queued for the front-end application.
class FrontEndNode : public virtual ParentNode {
public:
    FrontEndNode(Network& network, const std::string& host, Rank rank);
    // Starts the event detection, once the whole node is built: its thread
    // calls into the node.
    void start();

    int proc_DataFromChildren(const PacketPtr& packet) override;
    int proc_NewParentReport(const PacketPtr& packet) override;
};

}  // namespace TVL

#endif
