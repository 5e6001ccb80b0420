#ifndef TAVLO_PROCESSTREE_RSHPARENTNODE_H
#define TAVLO_PROCESSTREE_RSHPARENTNODE_H

#include <string>
#include <vector>

#include "processtree/parentnode.h"
#include "zeplo/monitor.h"

namespace TVL {

// A parent side that starts its own children, on this host directly and
// elsewhere through the remote shell, from the new-subtree request, and
// answers an internal child's request for its part of the tree.
class RSHParentNode : public virtual ParentNode {
public:
    RSHParentNode(Network& network, const std::string& host, Rank rank);

    // Keeps the request (with this node's port filled in) and starts every
    // child of the local subtree. -1 when the request does not unpack, the
    // subtree is not there, or a child could not be started (the children
    // after it are not started; all of them have failed).
    int proc_newSubTree(const PacketPtr& packet);
    int launch_InternalNode(const std::string& host, Rank rank, const std::string& program);
    int launch_application(const std::string& host, Rank rank, const std::string& program,
                           const std::vector<std::string>& arguments);
    int proc_SubTreeInfoRequest(const PacketPtr& request);

    // Passes a port-update request down; the front-end collects the answers
    // on stream 2 and tells the tree the ports it learnt. 0, or -1.
    int proc_PortUpdates(const PacketPtr& packet) override;
    int proc_PacketFromChildren(const PacketPtr& packet) override;

    // A child's command line: the program, its arguments, then this node's
    // host, port and rank and the child's host and rank.
    std::vector<std::string> child_Arguments(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const std::string& child_host, Rank child_rank) const;

private:
    int launch(const std::string& host, Rank rank, const std::vector<std::string>& args);
    int collect_PortUpdates(const PacketPtr& packet);
    int await_PortUpdates(const PacketPtr& packet, Stream& answers);
    PacketPtr kept_Request();

    // The last new-subtree request; read by the children's receiving threads.
    Zeplo::Mutex kept_lock;
    PacketPtr kept;
};

}  // namespace TVL

#endif
