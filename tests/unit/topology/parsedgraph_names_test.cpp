#include "topology/parsedgraph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "topology/topologyparser.h"

namespace {

// Names are resolved here, through the loopback entries of /etc/hosts only.
const int Resolving = unsetenv("ZEPLO_RESOLVE_HOSTS");

}  // namespace

TEST(ParsedGraphNames, TwoNamesOfOneHostAreOneNode)
{
    ASSERT_EQ(Resolving, 0);
    const std::string text = "localhost:0 => 127.0.0.1:1 localhost:2 ;\n127.0.0.1:0 => localhost:3 ;";
    TVL::set_TopologyString(text.data(), text.size());
    ASSERT_EQ(tvlparse(), 0);
    TVL::set_TopologyString(nullptr, 0);
    std::unique_ptr<TVL::ParsedGraph> graph = std::move(TVL::CurrentParsedGraph);
    EXPECT_EQ(graph->get_NumNodes(), 4u);
    const TVL::ParsedGraph::Node* root = graph->get_Root();
    EXPECT_EQ(root, graph->find_Node("127.0.0.1", 0));
    EXPECT_EQ(root, graph->find_Node("localhost", 0));
    EXPECT_EQ(root->get_Children().size(), 3u);
    // Every node carries the one canonical name.
    for (const TVL::ParsedGraph::Node* child : root->get_Children())
        EXPECT_EQ(child->get_HostName(), root->get_HostName());
}
