#ifndef TAVLO_PROCESSTREE_RSHNETWORK_H
#define TAVLO_PROCESSTREE_RSHNETWORK_H

#include <memory>
#include <string>

#include "tavlo/network.h"

namespace TVL {

// The one network class that is ever made: its nodes start their children
// directly on this host and through the remote shell elsewhere.
class RSHNetwork : public Network {
public:
    // A front-end; start_FrontEnd gives it its tree.
    RSHNetwork();
    // A back-end or, when internal, an internal node, joined to its parent.
    RSHNetwork(const char* parent_host, Port parent_port, Rank parent_rank, const char* host,
               Rank rank, bool internal);

    FrontEndNode* CreateFrontEndNode(Network* network, const std::string& host,
                                     Rank rank) override;
    int launch_Tree(ParsedGraph* graph, const char* commnode_path, const char* backend_path,
                    const char** backend_argv, unsigned int backend_argc,
                    const void* attribute) override;
    BackEndNode* CreateBackEndNode(Network* network, const std::string& host, Rank rank,
                                   const std::string& parent_host, Port parent_port,
                                   Rank parent_rank) override;
    InternalNode* CreateInternalNode(Network* network, const std::string& host, Rank rank,
                                     const std::string& parent_host, Port parent_port,
                                     Rank parent_rank, int listening_sock,
                                     Port listening_port) override;
};

// The network owns a node before the node starts the threads that call
// into it.
template <class Node>
Node* adopted_AndStarted(Network& network, std::unique_ptr<Node> node)
{
    Node* made = node.get();
    network.adopt_LocalNode(std::move(node));
    made->start();
    return made;
}

}  // namespace TVL

#endif
