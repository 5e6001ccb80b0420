#ifndef TAVLO_INTERNALNODE_H
#define TAVLO_INTERNALNODE_H

#include <string>

#include "network/node_sides.h"
#include "processtree/childnode.h"
#include "processtree/parentnode.h"

namespace TVL {

// The role of a communication process inside the tree: a child of its
// parent and a parent of its children. Data from the parent goes down
// through the streams' downstream filters, data from a child up through
// the synchronization and upstream filters; what a filter turns back goes
// the other way. Requests for the whole subtree are the parent side's.
class InternalNode : public virtual ParentNode, public virtual ChildNode, public LocalNode {
public:
    // A listening socket of -1 makes the parent side bind a port.
    InternalNode(Network& network, const std::string& host, Rank rank,
                 const std::string& parent_host, Port parent_port, Rank parent_rank,
                 int listening_sock, Port listening_port);

    // Joins the tree once built: becomes the network's internal node,
    // connects to the parent, takes its topology, starts event detection
    // and announces itself on stream 1 when that topology does not hold it.
    // A failure is left recorded on the node.
    void start();

    int proc_Data(const PacketPtr& packet) override;
    int proc_DataFromChildren(const PacketPtr& packet) override;
    int proc_FailureReportFromParent(const PacketPtr& packet) override;
    // From the parent or from a child: it spreads to the whole tree without
    // going back the way it came.
    int proc_NewParentReport(const PacketPtr& packet) override;

    int proc_deleteSubTree(const PacketPtr& packet) override;
    StreamPtr proc_newStream(const PacketPtr& packet) override;
    int proc_deleteStream(const PacketPtr& packet) override;
    int proc_newFilter(const PacketPtr& packet) override;
    int proc_FilterParams(int kind, const PacketPtr& packet) override;
    int pass_TopologyReport(const PacketPtr& packet) override;

    // The child side's: the code only.
    void error(int code, Rank rank, const char* fmt, ...) override
        __attribute__((format(printf, 4, 5)));

protected:
    // Both sides hold the same network.
    using ChildNode::network;

private:
    void announce_Self();
};

}  // namespace TVL

#endif
