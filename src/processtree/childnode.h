#ifndef TAVLO_CHILDNODE_H
#define TAVLO_CHILDNODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "network/node_sides.h"
#include "tavlo/error.h"
#include "tavlo/network.h"
#include "tavlo/stream.h"
#include "transport/communicationnode.h"

namespace TVL {

// The half of a back-end or an internal node that faces the parent: it opens
// the data connection, takes the parent's topology, dispatches what the
// parent sends by tag and sends the reports that go up.
class ChildNode : public ChildSide, public virtual Error, public virtual CommunicationNode {
public:
    // Makes the parent's peer and stores it; nothing is connected yet.
    ChildNode(Network& network, const std::string& host, Rank rank,
              const std::string& parent_host, Port parent_port, Rank parent_rank);
    ~ChildNode() override;

    // Each packet in order through proc_PacketFromParent; empties the list.
    // 0, -1 when a packet failed, or PeerHost::EndReceiving after a packet
    // that ends the parent connection's receiving (nothing after it in the
    // batch is handled).
    int proc_PacketsFromParent(std::vector<PacketPtr>& packets) override;
    // By tag; anything not a control tag of the child side is data.
    virtual int proc_PacketFromParent(const PacketPtr& packet);

    // Connects to the parent (within the start-up time-out; in recovery at
    // most RecoveryConnectAttempts times), sends the first packet as a batch
    // of its own, takes the whole topology the parent answers with and
    // starts the connection's threads, which write what other threads queued
    // for the parent meanwhile. 0, or -1 (in recovery also once a shutdown
    // has begun).
    int init_newChildDataConnection(const PeerNodePtr& parent, Rank failed_parent) override;

    // Reports to the parent, queued on its connection; each waits until its
    // packet is written. 0 or -1, or true or false.
    int request_SubTreeInfo();
    int send_SubTreeInitDoneReport() override;
    // The sending thread ends once it has written it.
    int ack_DeleteSubTree() override;
    int ack_TopologyReport() override;

    int proc_RecoveryReport(const PacketPtr& packet);
    int proc_TopologyReport(const PacketPtr& packet);
    int proc_EnablePerfData(const PacketPtr& packet);
    int proc_DisablePerfData(const PacketPtr& packet);
    int proc_CollectPerfData(const PacketPtr& packet);
    int proc_PrintPerfData(const PacketPtr& packet);
    int proc_EnableFailReco(const PacketPtr& packet);
    int proc_DisableFailReco(const PacketPtr& packet);

    // Records the code only: callers look at the node's error afterwards.
    void error(int code, Rank rank, const char* fmt, ...) override
        __attribute__((format(printf, 4, 5)));

protected:
    virtual int proc_Data(const PacketPtr& packet) = 0;
    // A failure report from the parent (a parent side has its own, for its
    // children's failures).
    virtual int proc_FailureReportFromParent(const PacketPtr& packet) = 0;
    virtual int proc_NewParentReport(const PacketPtr& packet) = 0;
    // Only the remote-shell children answer a port update.
    virtual int proc_PortUpdate(const PacketPtr& packet);

    // The requests that concern the whole subtree: a back-end acts on them
    // itself, an internal node through its parent side, which also passes
    // them to its children (the same operations, so that one definition
    // serves both sides). The new stream, or null.
    virtual int proc_deleteSubTree(const PacketPtr& packet) = 0;
    virtual StreamPtr proc_newStream(const PacketPtr& packet) = 0;
    virtual int proc_deleteStream(const PacketPtr& packet) = 0;
    virtual int proc_newFilter(const PacketPtr& packet) = 0;
    // kind is a FilterKind.
    virtual int proc_FilterParams(int kind, const PacketPtr& packet) = 0;
    // After the topology was replaced: a back-end acknowledges at once, an
    // internal node once its children have.
    virtual int pass_TopologyReport(const PacketPtr& packet);

    // The stream of that id, or null with the failure line printed.
    StreamPtr known_Stream(uint32_t id);

    Network& network;

private:
    int send_ToParent(int32_t tag, const char* fmt, ...);
    // An internal node passes the packet on to its children.
    int pass_Down(const PacketPtr& packet, int level);
    StreamPtr measured_Stream(const PacketPtr& packet);
    StreamPtr perf_Request(const PacketPtr& packet, int32_t& metric, int32_t& context);
    int fail_Reco(const PacketPtr& packet, bool enable);
    int send_FirstPacket(PeerNode& parent, Rank failed_parent, const std::string& subtree);
    bool take_Topology(PeerNode& parent, Rank failed_parent, const std::string& subtree);

    // Data connections opened to a parent; only init_newChildDataConnection
    // changes it, never twice at once.
    uint16_t connection_count;
};

}  // namespace TVL

#endif
