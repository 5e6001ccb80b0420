#include "processtree/rshnetwork.h"

#include <memory>
#include <string>

#include "packets/utils.h"
#include "processtree/rshfrontendnode.h"
#include "topology/networktopology.h"
#include "topology/parsedgraph.h"
#include "topology/serialgraph.h"
#include "wire/protocol.h"
#include "zeplo/assert.h"

namespace TVL {

RSHNetwork::RSHNetwork() {}

FrontEndNode* RSHNetwork::CreateFrontEndNode(Network* network, const std::string& host, Rank rank)
{
    return adopted_AndStarted(*network, std::make_unique<RSHFrontEndNode>(*network, host, rank));
}

namespace {

// The tree as the front-end starts it. The root is always a parent, also
// with no children: written as a leaf it would be its own back-end.
std::string tree_Text(ParsedGraph& graph, bool leaves_are_backends)
{
    std::string text = graph.get_SerializedGraphString(leaves_are_backends);
    SerialGraph tree(text);
    if (!tree.is_RootBackEnd())
        return text;
    SerialGraph root_only;
    root_only.add_SubTreeRoot(tree.get_RootHostName(), tree.get_RootPort(), tree.get_RootRank());
    root_only.end_SubTree();
    return root_only.get_ByteArray();
}

}  // namespace

int RSHNetwork::launch_Tree(ParsedGraph* graph, const char* commnode_path,
                            const char* backend_path, const char** backend_argv,
                            unsigned int backend_argc, const void*)
{
    // The root's port goes into the text: the topology is never changed
    // outside its lock, which its readers on other threads take.
    SerialGraph tree(tree_Text(*graph, backend_path[0] != '\0'));
    tree.set_Port(get_LocalHostName(), get_LocalPort(), get_LocalRank());
    const std::string text = tree.get_ByteArray();
    if (NetworkTopology* topology = get_NetworkTopology())
        topology->reset(text, false);
    PacketPtr request = std::make_shared<Packet>(0, PROT_NEW_SUBTREE, "%s%s%s%as", text.c_str(),
                                                 commnode_path, backend_path, backend_argv,
                                                 static_cast<int>(backend_argc));
    tvl_printf(TVL_DBG_DETAIL, "Instantiating network ... \n");
    RSHParentNode* front_end = dynamic_cast<RSHParentNode*>(get_LocalParentNode());
    ZEPLO_ASSERT(front_end != NULL);
    return front_end->proc_newSubTree(request);
}

}  // namespace TVL
