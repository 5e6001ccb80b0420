#ifndef TAVLO_PROCESSTREE_PARENTNODE_H
#define TAVLO_PROCESSTREE_PARENTNODE_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "network/node_sides.h"
#include "tavlo/error.h"
#include "transport/communicationnode.h"
#include "zeplo/monitor.h"
#include "zeplo/process.h"

namespace TVL {

class Network;

// The half of the front-end and of every internal node that faces the
// children: it listens for them, registers each when its data connection
// opens, dispatches what they send by tag, passes the requests that travel
// down on to them, and counts the tree-wide exchanges (start-up reports,
// delete and topology-report acknowledgements). Each exchange awaits a set
// of child ranks and waits for them at most the start-up time-out per level
// of the subtree below; a child that fails counts as answered (as failed,
// at start-up), and an answer from a rank not awaited counts nothing.
class ParentNode : public virtual Error, public virtual CommunicationNode, public ParentSide {
public:
    // With listening_socket -1 binds a listening port of its own (the first
    // free one from the dynamic range) and takes it as its port; when that
    // fails ERR_SYSTEM is recorded and the node is not usable.
    ParentNode(Network& network, const std::string& host, Rank rank, int listening_socket,
               Port listening_port);
    ~ParentNode() override;
    ParentNode(const ParentNode&) = delete;
    ParentNode& operator=(const ParentNode&) = delete;

    // A data packet from a child: through its stream's filters.
    virtual int proc_DataFromChildren(const PacketPtr& packet) = 0;
    virtual int proc_NewParentReport(const PacketPtr& packet) = 0;
    // A port-update request; this side answers none: 1.
    virtual int proc_PortUpdates(const PacketPtr& packet);
    // One packet by its tag; anything not control is data. 0, -1 when the
    // handler failed, PeerHost::EndReceiving after a delete acknowledgement.
    virtual int proc_PacketFromChildren(const PacketPtr& packet);

    int proc_PacketsFromChildren(std::vector<PacketPtr>& packets) override;
    int get_ListeningSocket() const override { return listening_socket; }

    // The waits of the exchanges; false when a child failed or the time ran
    // out (the children not heard from count as failed then).
    bool waitfor_SubTreeReports();
    bool waitfor_DeleteSubTreeAcks();
    bool waitfor_TopologyReportAcks();
    // What the last start-up wait printed of the children that did not join.
    std::vector<std::string> get_JoinFailures();

    int proc_newSubTreeReport(const PacketPtr& packet) override;
    int proc_SubTreeInitDoneReport(const PacketPtr& packet) override;
    int proc_NewChildDataConnection(const PacketPtr& packet, int data_socket) override;
    int proc_FailureReport(const PacketPtr& packet) override;
    int proc_DeleteSubTreeAck(const PacketPtr& packet);
    int proc_TopologyReportAck(const PacketPtr& packet);
    int proc_closeStream(const PacketPtr& packet);
    int proc_Event(const PacketPtr& packet);
    int proc_RecoveryReport(const PacketPtr& packet);
    // On an internal node the caller, the parent connection's receiving
    // thread, ends once it returns.
    int proc_deleteSubTree(const PacketPtr& packet) override;
    int proc_TopologyReport(const PacketPtr& packet);
    StreamPtr proc_newStream(const PacketPtr& packet) override;
    int proc_deleteStream(const PacketPtr& packet) override;
    int proc_FilterParams(int kind, const PacketPtr& packet) override;
    int proc_newFilter(const PacketPtr& packet);

protected:
    // Start-up of a child: awaited from now on, then started on its host
    // (args[0] the program) and watched until it ends. 0, or the error that
    // kept it from starting (it has failed then).
    int start_Child(Rank rank, const std::string& host, const std::vector<std::string>& args);
    // A child that is not started: it has failed.
    void skip_Child(Rank rank, const std::string& host);
    // The milliseconds an exchange waits: the start-up time-out per level of
    // the subtree below this node.
    int exchange_TimeoutMs();

    Network& network;
    int listening_socket;

private:
    struct JoinFailure {
        Rank rank;
        std::string host;
        std::string cause;
        // Dropped already (or alive and kept): nothing more to do for it.
        bool handled;
    };

    void process_Ended(pid_t pid, int status);
    // Under the exchange monitor.
    void fail_Joining(Rank rank, const std::string& cause, bool handled);
    bool wait_Answers(const std::set<Rank>& awaited, const char* what);
    void give_Up(const std::set<Rank>& ranks);
    void handle_JoinFailures(const std::vector<JoinFailure>& failures);
    void await_Children(std::set<Rank>& awaited);
    int pass_ToParent(const PacketPtr& packet, const char* failure);

    // Guards the exchanges and the started processes; one condition.
    Zeplo::Monitor exchange_monitor;
    // Start-up: the children not heard from yet, by rank (their hosts), and
    // those that failed since the start-up wait last ended.
    std::map<Rank, std::string> joining;
    std::vector<JoinFailure> join_failures;
    std::vector<std::string> join_failure_lines;
    std::set<Rank> deleting;
    // Children that acknowledged a deletion nobody asked for: they left.
    std::set<Rank> departed;
    std::set<Rank> reporting;
    std::map<Rank, pid_t> started;
    const Zeplo::Process::EndNoticePtr end_notice;
};

}  // namespace TVL

#endif
