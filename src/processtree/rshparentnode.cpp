/*
 * Starts the children of a node and serves them the tree they belong to. proc_newSubTree fills in
 * this node's port, keeps the request and launches each direct child with a command line that
 * tells it how to connect back. An internal child later asks for the tree, and
 * proc_PacketFromChildren answers with the kept request, read under kept_lock. Port updates are
 * passed down by every node, but the front-end also opens a stream for the answers, waits for them
 * and then sends the topology updates.
 */
#include "processtree/rshparentnode.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "packets/utils.h"
#include "processtree/unpacked.h"
#include "tavlo/network.h"
#include "topology/networktopology.h"
#include "topology/serialgraph.h"
#include "transport/peernode.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

std::string decimal(long long value)
{
    char text[128];
    snprintf(text, sizeof text, "%lld", value);
    return text;
}

// A packet that owns all it holds: the values a packet is built from stay
// the caller's, so the kept request is read back from its own encoding.
PacketPtr self_Contained(const Packet& built)
{
    // At least one byte is requested, because malloc(0) may return null and would look like a
    // failed allocation.
    char* copy = static_cast<char*>(std::malloc(built.get_BufferLen() > 0 ? built.get_BufferLen() : 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, built.get_Buffer(), built.get_BufferLen());
    return std::make_shared<Packet>(built.get_BufferLen(), copy, UnknownRank);
}

}  // namespace

// These initialisers for the virtual bases take effect only when this class is the most derived
// one; RSHFrontEndNode and RSHInternalNode supply their own.
RSHParentNode::RSHParentNode(Network& network_, const std::string& host, Rank rank_)
    : CommunicationNode(host, UnknownPort, rank_),
      ParentNode(network_, host, rank_, -1, UnknownPort)
{
}

// The shared pointer is copied under the lock, so the caller can go on using its packet after a
// later request has replaced kept. Null until proc_newSubTree has stored one.
PacketPtr RSHParentNode::kept_Request()
{
    Zeplo::MutexLock hold(kept_lock);
    return kept;
}

int RSHParentNode::proc_newSubTree(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    Unpacked<char> topology, commnode, backend;
    UnpackedStrings arguments;
    if (packet->unpack("%s%s%s%as", topology.out(), commnode.out(), backend.out(), arguments.out(),
                       arguments.out_Count()) == -1) {
        tvl_printf(TVL_DBG_FAIL, "ExtractArgList() failed\n");
        return -1;
    }
    SerialGraph graph(topology.text());
    // Set before the tree is encoded and searched: the children receive a tree with this node's
    // port in it, and get_MySubTree below looks for that same port.
    graph.set_Port(network.get_LocalHostName(), network.get_LocalPort(), network.get_LocalRank());
    const std::string program = commnode.text(), backend_program = backend.text();
    // The temporary string from get_ByteArray lives until the end of this statement, so
    // self_Contained has to copy the encoding within it.
    PacketPtr request = self_Contained(Packet(0, PROT_NEW_SUBTREE, "%s%s%s%as",
                                              graph.get_ByteArray().c_str(), program.c_str(),
                                              backend_program.c_str(), arguments.get(),
                                              static_cast<int>(arguments.size())));
    {
        // Stored before the first launch, since a started child may ask for the tree while this
        // loop is still launching others. With nothing kept, its request would fail.
        Zeplo::MutexLock hold(kept_lock);
        kept = request;
    }
    std::unique_ptr<SerialGraph> subtree = graph.get_MySubTree(hostname, network.get_LocalPort(), rank);
    if (!subtree) {
        tvl_printf(TVL_DBG_FAIL, "get_MySubTree() failed\n");
        return -1;
    }
    const std::vector<std::string> backend_arguments = arguments.strings();
    bool failed = false;
    subtree->set_ToFirstChild();
    while (std::unique_ptr<SerialGraph> child = subtree->get_NextChild()) {
        const std::string host = child->get_RootHostName();
        const Rank child_rank = child->get_RootRank();
        // After the first failure the loop keeps going only to hand each remaining child to
        // skip_Child. With children 1, 2 and 3 and a failed launch of 2, child 1 stays started and
        // 3 is skipped.
        if (failed) {
            skip_Child(child_rank, host);
            continue;
        }
        int started;
        // A leaf marked as back-end gets the back-end program only if there is one. With an empty
        // name it runs the internal node program like any other child.
        if (!child->is_RootBackEnd() || backend_program.empty()) {
            tvl_printf(TVL_DBG_DETAIL, "launching internal node ...\n");
            started = launch_InternalNode(host, child_rank, program);
        } else {
            tvl_printf(TVL_DBG_DETAIL, "launching backend_exe: \"%s\"\n", backend_program.c_str());
            started = launch_application(host, child_rank, backend_program, backend_arguments);
        }
        if (started == -1) {
            tvl_printf(TVL_DBG_FAIL, "launch_application() failed\n");
            failed = true;
        }
    }
    if (failed)
        return -1;
    tvl_printf(TVL_DBG_FUNC, "proc_newSubTree() succeeded\n");
    return 0;
}

// The five connection values come last, so a back-end can find them by counting from the end,
// whatever arguments precede them. For program p with arguments a and b, parent h1 on port 5000
// with rank 0 and child h2 with rank 3, the result is p a b h1 5000 0 h2 3. CreateNetworkBE then
// reads from index 8 - 5 = 3, which is h1.
std::vector<std::string> RSHParentNode::child_Arguments(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::string& child_host,
                                                        Rank child_rank) const
{
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    args.push_back(hostname);
    args.push_back(decimal(static_cast<int>(port)));
    args.push_back(decimal(static_cast<int>(rank)));
    args.push_back(child_host);
    args.push_back(decimal(static_cast<int>(child_rank)));
    return args;
}

int RSHParentNode::launch(const std::string& host, Rank child_rank,
                          const std::vector<std::string>& args)
{
    // The result is 0 or an error number that strerror can put into words. The error is recorded
    // under the child's rank, not this node's.
    int err = start_Child(child_rank, host, args);
    if (err == 0)
        return 0;
    char text[1024];
    snprintf(text, sizeof text, "Zeplo::Process::Create(%s %s): %s\n", host.c_str(),
             args[0].c_str(), strerror(err));
    error(ERR_SYSTEM, child_rank, "%s", text);
    tvl_printf(TVL_DBG_FAIL, "%s", text);
    return -1;
}

int RSHParentNode::launch_InternalNode(const std::string& host, Rank child_rank,
                                       const std::string& program)
{
    tvl_printf(TVL_DBG_FUNC, "Launching %s:%d ...\n", host.c_str(), static_cast<int>(child_rank));
    if (launch(host, child_rank, child_Arguments(program, {}, host, child_rank)) == -1)
        return -1;
    tvl_printf(TVL_DBG_FUNC, "Successful launch of %s:%d\n", host.c_str(),
               static_cast<int>(child_rank));
    return 0;
}

int RSHParentNode::launch_application(const std::string& host, Rank child_rank,
                                      const std::string& program,
                                      const std::vector<std::string>& arguments)
{
    tvl_printf(TVL_DBG_FUNC, "Launching application on %s:%d (\"%s\")\n", host.c_str(),
               static_cast<int>(child_rank), program.c_str());
    tvl_printf(TVL_DBG_DETAIL, "Creating \"%s\" on \"%s:%d\"\n", program.c_str(), host.c_str(),
               static_cast<int>(child_rank));
    if (launch(host, child_rank, child_Arguments(program, arguments, host, child_rank)) == -1)
        return -1;
    tvl_printf(TVL_DBG_FUNC, "Successful launch of app on %s:%d\n", host.c_str(),
               static_cast<int>(child_rank));
    return 0;
}

// Answered on the connection it came from, whatever rank it names.
int RSHParentNode::proc_SubTreeInfoRequest(const PacketPtr& request)
{
    PacketPtr answer = kept_Request();
    PeerNodePtr child = network.get_PeerNode(request->get_InletRank());
    if (answer) {
        const DataElement* topology = answer->get_DataElement(0);
        tvl_printf(TVL_DBG_DETAIL, "sending initial subtree packet:\n\t%s\n",
                   topology != nullptr && topology->get_string() != nullptr
                       ? topology->get_string()
                       : "");
    }
    // The tests run left to right, so nothing is sent without both a kept request and a known
    // peer, and nothing is flushed after a failed send. Each of these cases gives -1.
    if (!answer || !child || child->send(answer) == -1 || child->flush(false) == -1) {
        tvl_printf(TVL_DBG_FAIL, "send()/flush() failed\n");
        return -1;
    }
    return 0;
}

int RSHParentNode::proc_PacketFromChildren(const PacketPtr& packet)
{
    if (packet->get_Tag() != PROT_SUBTREE_INFO_REQ)
        return ParentNode::proc_PacketFromChildren(packet);
    if (proc_SubTreeInfoRequest(packet) == -1) {
        tvl_printf(TVL_DBG_FAIL, "proc_SubTreeInfoRequest() failed\n");
        return -1;
    }
    return 0;
}

int RSHParentNode::proc_PortUpdates(const PacketPtr& packet)
{
    tvl_printf(TVL_DBG_FUNC, "Function start ...\n");
    // Only the front-end collects. Any other node forwards the request and returns without waiting
    // for answers.
    if (network.is_LocalNodeFrontEnd())
        return collect_PortUpdates(packet);
    if (network.send_PacketToChildren(packet) == -1 || network.flush_PacketsToChildren() == -1) {
        tvl_printf(TVL_DBG_FAIL, "send/flush_PacketToChildren() failed\n");
        return -1;
    }
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return 0;
}

// The ranks that answer a port update: the back-ends, or, in a tree without
// back-end program, the leaves.
static std::vector<Rank> port_Answerers(Network& network)
{
    std::vector<Rank> ranks;
    if (const Communicator* all = network.get_BroadcastCommunicator())
        for (const EndPointPtr& end_point : all->get_EndPoints())
            ranks.push_back(end_point->get_Rank());
    NetworkTopology* topology = network.get_NetworkTopology();
    // The leaves are used only when the broadcast communicator gives no end points. The local rank
    // is left out because a root without children is itself a leaf: root 0 with leaves 2 and 3
    // gives 2 and 3, root 0 alone gives nothing.
    if (ranks.empty() && topology != nullptr) {
        std::vector<NetworkTopology::Node*> leaves;
        topology->get_Leaves(leaves);
        for (const NetworkTopology::Node* leaf : leaves)
            if (leaf->get_Rank() != network.get_LocalRank())
                ranks.push_back(leaf->get_Rank());
    }
    return ranks;
}

// Stream 2 lives only while the answers come: one packet that the
// topology-update filters merged on the way, waited for at most the
// exchange time-out. A front-end without children waits for none.
int RSHParentNode::collect_PortUpdates(const PacketPtr& packet)
{
    // The stream is created before the request goes down, because a node that does not know it
    // cannot answer.
    StreamPtr answers = network.create_Stream(port_Answerers(network), FILTER_TOPO_UPDATE,
                                              SYNC_WAIT_FOR_ALL, FILTER_NULL);
    if (!answers) {
        tvl_printf(TVL_DBG_FAIL, "failed to create port update stream\n");
        return -1;
    }
    int result = network.get_ChildPeers().empty() ? 0 : await_PortUpdates(packet, *answers);
    // The stream is deleted after success and failure alike, while the topology updates go out
    // only after success.
    network.delete_Stream(answers->get_Id());
    if (result == 0)
        network.send_TopologyUpdates();
    tvl_printf(TVL_DBG_FUNC, "Function exit\n");
    return result;
}

int RSHParentNode::await_PortUpdates(const PacketPtr& packet, Stream& answers)
{
    if (network.send_PacketToChildren(packet) == -1 || network.flush_PacketsToChildren() == -1) {
        tvl_printf(TVL_DBG_FAIL, "send/flush_PacketToChildren() failed\n");
        return -1;
    }
    int32_t tag = 0;
    PacketPtr merged;
    // Only a result of 1 counts as an answer, so a time-out and a receive error both end in -1.
    // The merged packet itself is not read here.
    if (answers.recv_Within(&tag, merged, exchange_TimeoutMs()) != 1) {
        tvl_printf(TVL_DBG_FAIL, "no port update answers in time\n");
        return -1;
    }
    return 0;
}

}  // namespace TVL
