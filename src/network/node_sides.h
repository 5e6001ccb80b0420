#ifndef TAVLO_NODE_SIDES_H
#define TAVLO_NODE_SIDES_H

#include <vector>

#include "tavlo/stream.h"
#include "tavlo/types.h"

namespace TVL {

// The local node object of a role (front-end, back-end, internal node),
// which the network owns from start-up on.
class LocalNode {
public:
    virtual ~LocalNode() {}
};

// The event-detection thread of a process, which the network owns from the
// node's start on, so that its shutdown and its destructor can end it.
class EventDetection {
public:
    virtual ~EventDetection() {}

    // Ends the thread and waits for it: true, also when it had ended, or
    // false when it could not be joined.
    virtual bool stop() = 0;
};

// The half of a process's node that faces its children (front-end, internal
// node). The network hands it what comes from the children and the requests
// of the front-end's application that must travel down.
class ParentSide {
public:
    virtual ~ParentSide() {}

    // One batch from a child, on that child's receiving thread; empties the
    // list. 0, -1 when a packet failed, or PeerHost::EndReceiving when one
    // ended that thread (a delete acknowledgement).
    virtual int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) = 0;
    // A new-stream request (by filter ids or by assignment strings): makes
    // the local stream and passes the request to the children. Null when
    // either failed.
    virtual StreamPtr proc_newStream(const PacketPtr& packet) = 0;
    // A delete-stream request: passes it to the children. 0, or -1.
    virtual int proc_deleteStream(const PacketPtr& packet) = 0;
    // A filter-parameter packet for the stream it names: passes it to the
    // children, then installs it in the local filter of that kind. 0, or -1.
    virtual int proc_FilterParams(int kind, const PacketPtr& packet) = 0;
    // The socket on which children connect.
    virtual int get_ListeningSocket() const = 0;
    // The front-end's shutdown: passes the delete request to every child and
    // waits (bounded) until each has acknowledged it or failed. 0, or -1.
    virtual int proc_deleteSubTree(const PacketPtr& packet) = 0;

    // What the event-detection thread hands over from the listening port
    // and from the children's event connections. 0, or -1.
    // A subtree report (first packet of a connection, or from a child).
    virtual int proc_newSubTreeReport(const PacketPtr& packet) = 0;
    // A subtree-initialised report.
    virtual int proc_SubTreeInitDoneReport(const PacketPtr& packet) = 0;
    // A child's data connection opened with its first packet; the side
    // keeps the socket as that child's data socket, or closes it.
    virtual int proc_NewChildDataConnection(const PacketPtr& packet, int data_socket) = 0;
    // A child failed: a failure report as if the child's parent had sent it.
    virtual int proc_FailureReport(const PacketPtr& packet) = 0;
};

// The half of a process's node that faces its parent (back-end, internal
// node).
class ChildSide {
public:
    virtual ~ChildSide() {}

    // One batch from the parent, on the parent connection's receiving
    // thread; empties the list. 0, -1 when a packet failed, or
    // PeerHost::EndReceiving when one ended that thread (a delete request).
    virtual int proc_PacketsFromParent(std::vector<PacketPtr>& packets) = 0;
    // To the parent, each written out before it returns. 0, or -1.
    // The delete request's acknowledgement (tag 4): a back-end's shutdown,
    // an internal node's deletion of its subtree.
    virtual int ack_DeleteSubTree() = 0;
    // A topology report's acknowledgement (tag 23), once the subtree has
    // acknowledged it.
    virtual int ack_TopologyReport() = 0;
    // The subtree is initialised (tag 36): an internal node passes a late
    // report of one of its children on.
    virtual int send_SubTreeInitDoneReport() = 0;
    // Connects to the parent, sends the first packet (failed_parent is
    // UnknownRank at start-up, the failed parent's rank in recovery), takes
    // the parent's topology and starts the connection's threads; the parent
    // is then in the parent slot. 0, or -1.
    virtual int init_newChildDataConnection(const PeerNodePtr& parent, Rank failed_parent) = 0;
};

}  // namespace TVL

#endif
