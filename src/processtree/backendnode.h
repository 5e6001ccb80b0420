#ifndef TAVLO_BACKENDNODE_H
#define TAVLO_BACKENDNODE_H

#include <string>

#include "network/node_sides.h"
#include "processtree/childnode.h"

namespace TVL {

// The role of a leaf process: a child side whose data packets end in the
// streams' queues for the back-end application, and which acts on the
// requests from the parent itself, passing nothing further down.
class BackEndNode : public virtual ChildNode, public LocalNode {
public:
    BackEndNode(Network& network, const std::string& host, Rank rank,
                const std::string& parent_host, Port parent_port, Rank parent_rank);

    // Joins the tree, once the node is built: becomes the network's
    // back-end, connects to the parent and takes its topology, announces
    // itself on stream 1 when that topology does not hold it, and reports
    // its subtree initialised. A failure is left recorded on the node.
    void start();

    int proc_Data(const PacketPtr& packet) override;
    int proc_FailureReportFromParent(const PacketPtr& packet) override;
    int proc_NewParentReport(const PacketPtr& packet) override;

    int proc_deleteSubTree(const PacketPtr& packet) override;
    StreamPtr proc_newStream(const PacketPtr& packet) override;
    int proc_deleteStream(const PacketPtr& packet) override;
    int proc_newFilter(const PacketPtr& packet) override;
    int proc_FilterParams(int kind, const PacketPtr& packet) override;

private:
    void announce_Self();
};

}  // namespace TVL

#endif
