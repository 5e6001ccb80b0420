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

namespace {

// Names every host "<host>.net", except "nowhere", which it cannot name.
int Lookups = 0;
int counting_Resolver(const std::string& host, std::string& name)
{
    ++Lookups;
    if (host == "nowhere")
        return -1;
    name = host + ".net";
    return 0;
}

std::unique_ptr<TVL::ParsedGraph> parse(const std::string& text)
{
    TVL::set_TopologyString(text.data(), text.size());
    EXPECT_EQ(tvlparse(), 0) << text;
    TVL::set_TopologyString(nullptr, 0);
    return std::move(TVL::CurrentParsedGraph);
}

}  // namespace

// An unknown host costs a resolver time-out per look-up: a parse asks once per
// host text, however many entries name it, and forgets the answers at its end.
TEST(ParsedGraphNames, EachHostIsResolvedOncePerParse)
{
    std::string text = "fe:0 => nowhere:0 be:0 ;\n";
    for (int i = 1; i < 100; ++i)
        text += "nowhere:0 => nowhere:" + std::to_string(i) + " be:" + std::to_string(i) + " ;\n";
    TVL::ParsedGraph::set_Resolver(counting_Resolver);
    Lookups = 0;
    std::unique_ptr<TVL::ParsedGraph> graph = parse(text);
    EXPECT_EQ(Lookups, 3);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->get_NumNodes(), 201u);
    EXPECT_EQ(graph->get_Root()->get_HostName(), "fe.net");
    EXPECT_EQ(graph->get_Root()->get_Children()[0]->get_HostName(), "nowhere");
    EXPECT_EQ(graph->get_Root()->get_Children()[1]->get_HostName(), "be.net");

    // The next parse and a look-up after it ask the resolver again.
    EXPECT_NE(parse(text), nullptr);
    EXPECT_EQ(Lookups, 6);
    EXPECT_NE(graph->find_Node("be", 99), nullptr);
    EXPECT_EQ(Lookups, 7);
    TVL::ParsedGraph::set_Resolver(nullptr);
}
