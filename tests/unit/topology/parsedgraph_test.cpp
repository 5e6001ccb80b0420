/*
 * Parses topology text into a graph and checks what is derived from it: ranks, validation results,
 * the serialized form and the DOT output. The parser works through globals, taking its input from
 * set_TopologyString() and leaving its result in CurrentParsedGraph, so graph_Of() wraps the whole
 * exchange and hands each test a graph of its own. Ranks are unknown until assign_Ranks() runs,
 * which is why it comes before any serializing or printing whose output shows them. Host look-up
 * is switched off, so the expected texts hold the names exactly as written.
 */
#include "topology/parsedgraph.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>
#include <vector>

#include "topology/serialgraph.h"
#include "topology/topologyparser.h"
#include "packets/utils.h"

using TVL::ParsedGraph;

namespace {

// Before the first name look-up: entries keep their names, no resolver runs.
const int NoResolving = setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);

std::unique_ptr<ParsedGraph> graph_Of(const std::string& text)
{
    // The input is global: it is set for this one parse and cleared afterwards, so nothing of this
    // text is left for the next. Moving the result out leaves CurrentParsedGraph null. A failed
    // parse is only recorded here, since a fatal assertion cannot be used in a function that
    // returns a value.
    TVL::set_TopologyString(text.data(), text.size());
    int result = tvlparse();
    TVL::set_TopologyString(nullptr, 0);
    EXPECT_EQ(result, 0) << text;
    return std::move(TVL::CurrentParsedGraph);
}

struct Validation {
    bool valid;
    int code;
    std::string err;
};

// Only the error reports, not the debug lines.
Validation validate(ParsedGraph& graph)
{
    // The level is lowered before the capture starts, and validate() runs before get_Error()
    // because it sets the code. The captured text is fetched last, which also gives stderr back.
    TVL::set_OutputLevel(0);
    testing::internal::CaptureStderr();
    bool valid = graph.validate();
    return Validation{valid, graph.get_Error(), testing::internal::GetCapturedStderr()};
}

// "host:number=rank" for every node, in key order.
std::string ranks_Of(const ParsedGraph& graph, const std::vector<std::pair<std::string, uint32_t>>& entries)
{
    std::string text;
    for (const std::pair<std::string, uint32_t>& entry : entries) {
        const ParsedGraph::Node* node = graph.find_Node(entry.first, entry.second);
        // A node that is not found shows up as "missing" in the compared text instead of being
        // dereferenced. Each entry ends with a space, the last one too.
        text += entry.first + ":" + std::to_string(entry.second) + "=" +
                (node ? std::to_string(node->get_Rank()) : std::string("missing")) + " ";
    }
    return text;
}

}  // namespace

TEST(ParsedGraph, RanksFollowTheByteOrderOfTheKeys)
{
    // setenv() returns 0 on success. Without the setting, names could be resolved and the keys
    // would sort differently.
    ASSERT_EQ(NoResolving, 0);
    // As a signed 32-bit number 4294967295 prints as -1, and '-' comes before '0' in ASCII. In the
    // same way '1' comes before '9', so the keys compare as text and not by number.
    std::unique_ptr<ParsedGraph> graph = graph_Of("r:0 => host:10 host:9 b:0 x:0 x:4294967295 ;");
    ASSERT_TRUE(validate(*graph).valid);
    graph->assign_Ranks(false);
    // "x:-1" (the key of 4294967295) sorts before "x:0"; host:10 before host:9.
    EXPECT_EQ(ranks_Of(*graph, {{"b", 0}, {"host", 10}, {"host", 9}, {"r", 0}, {"x", 4294967295u}, {"x", 0}}),
              "b:0=0 host:10=1 host:9=2 r:0=3 x:4294967295=4 x:0=5 ");
}

TEST(ParsedGraph, LeavesFirstPutsInnerNodesAfterEveryLeaf)
{
    // Plain key order would be a, b, c, m. With leaves first, b and c take 0 and 1, then a and m
    // take 2 and 3, so key order still holds within each group.
    std::unique_ptr<ParsedGraph> graph = graph_Of("a:0 => m:0 c:0 ; m:0 => b:0 ;");
    ASSERT_TRUE(validate(*graph).valid);
    graph->assign_Ranks(true);
    // The root's key sorts first and still ranks above every leaf.
    EXPECT_EQ(ranks_Of(*graph, {{"b", 0}, {"c", 0}, {"a", 0}, {"m", 0}}), "b:0=0 c:0=1 a:0=2 m:0=3 ");
}

TEST(ParsedGraph, RankCounterRestartsWithEveryGraph)
{
    for (int round = 0; round < 2; ++round) {
        std::unique_ptr<ParsedGraph> graph = graph_Of("fe:0 => be:0 ;");
        graph->assign_Ranks(false);
        // A counter that ran on from the first graph would give 2 and 3 in the second round.
        EXPECT_EQ(graph->find_Node("be", 0)->get_Rank(), 0u);
        EXPECT_EQ(graph->find_Node("fe", 0)->get_Rank(), 1u);
    }
}

TEST(ParsedGraph, ValidationTellsCyclesFromUnreachableNodes)
{
    const std::string not_connected = "Topology error: not fully connected: parsed graph not connected\n";
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        int code;
        std::string err;
    };
    // Each text parses without error, so the faults are found by validate() alone. A node reached
    // twice counts as its own ancestor, even when it merely has two parents. A cycle that the root
    // does not reach is reported only as not connected. With both faults, both messages are
    // printed in this order and the code is that of the last one.
    const std::vector<Case> cases = {
        {"tree", "fe:0 => a:0 b:0 ; a:0 => c:0 ;", true, TVL::ERR_NONE, ""},
        {"root alone", "fe:0 ;", true, TVL::ERR_NONE, ""},
        {"child twice under one parent", "a:0 => b:0 b:0 ;", false, TVL::ERR_TOPOLOGY_CYCLE,
         "Topology error: cycle exists: b:0: Node is own ancestor\n"},
        {"child under two parents", "r:0 => a:0 b:0 ; a:0 => c:0 ; b:0 => c:0 ;", false, TVL::ERR_TOPOLOGY_CYCLE,
         "Topology error: cycle exists: c:0: Node is own ancestor\n"},
        {"cycle away from the root", "a:0 => b:0 ; c:0 => d:0 ; d:0 => c:0 ;", false, TVL::ERR_TOPOLOGY_NOTCONNECTED,
         not_connected},
        {"both faults", "r:0 => a:0 a:0 ; c:0 => d:0 ; d:0 => c:0 ;", false, TVL::ERR_TOPOLOGY_NOTCONNECTED,
         "Topology error: cycle exists: a:0: Node is own ancestor\n" + not_connected},
        {"host the serialized form cannot carry", "fe:0 => b[1:0 ;", false, TVL::ERR_TOPOLOGY_FORMAT,
         "Topology error: file format: b[1:0: host name cannot be serialized\n"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ParsedGraph> graph = graph_Of(c.text);
        ASSERT_NE(graph, nullptr) << c.name;
        Validation v = validate(*graph);
        EXPECT_EQ(v.valid, c.valid) << c.name;
        EXPECT_EQ(v.code, c.code) << c.name;
        EXPECT_EQ(v.err, c.err) << c.name;
    }
}

TEST(ParsedGraph, SerializesInBothForms)
{
    struct Case {
        const char* text;
        const char* backend_leaves;
        const char* internal_leaves;
    };
    // Each entry is host:port:rank:flag. The flag is 1 for a node with children; for a leaf it is
    // 0 in the back-end form and 1 in the other. In the third case key order gives be:0, be:1, cp,
    // fe, z the ranks 0 to 4, while children are written in the order of the text, z before cp.
    // The number after the host is not written, so the two be entries differ only by rank.
    const std::vector<Case> cases = {
        {"fe:0 => a:0 ;", "[fe:65535:1:1[a:65535:0:0]]", "[fe:65535:1:1[a:65535:0:1]]"},
        {"fe:0 ;", "[fe:65535:0:0]", "[fe:65535:0:1]"},
        {"fe:0 => z:0 cp:0 ; cp:0 => be:0 be:1 ;",
         "[fe:65535:3:1[z:65535:4:0][cp:65535:2:1[be:65535:0:0][be:65535:1:0]]]",
         "[fe:65535:3:1[z:65535:4:1][cp:65535:2:1[be:65535:0:1][be:65535:1:1]]]"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ParsedGraph> graph = graph_Of(c.text);
        ASSERT_TRUE(validate(*graph).valid) << c.text;
        graph->assign_Ranks(false);
        std::string backends = graph->get_SerializedGraphString(true);
        EXPECT_EQ(backends, c.backend_leaves);
        EXPECT_TRUE(TVL::SerialGraph(backends).is_Valid()) << backends;
        EXPECT_EQ(graph->get_SerializedGraphString(false), c.internal_leaves);
    }
}

TEST(ParsedGraph, SerializingAGraphThatFailedValidationGivesNothing)
{
    std::unique_ptr<ParsedGraph> graph = graph_Of("a:0 => b:0 b:0 ;");
    // The repeated child b is enough for an empty result; the test does not call validate() first.
    // A graph without nodes gives the same.
    EXPECT_EQ(graph->get_SerializedGraphString(true), "");
    ParsedGraph empty;
    EXPECT_EQ(empty.get_SerializedGraphString(true), "");
}

TEST(ParsedGraph, NodeChildrenAndRemoval)
{
    ParsedGraph graph;
    // add_Node() takes ownership and returns a plain pointer, which is good only while the graph
    // lives.
    ParsedGraph::Node* a = graph.add_Node(std::unique_ptr<ParsedGraph::Node>(new ParsedGraph::Node("a", 0)));
    ParsedGraph::Node* b = graph.add_Node(std::unique_ptr<ParsedGraph::Node>(new ParsedGraph::Node("b", 7)));
    EXPECT_EQ(graph.find_Node("b", 7), b);
    EXPECT_EQ(graph.find_Node("b", 8), nullptr);
    EXPECT_EQ(b->get_Rank(), TVL::UnknownRank);
    EXPECT_FALSE(b->is_Visited());
    a->add_Child(b);
    // Children may repeat, and remove_Child() takes away one occurrence, so one b is left.
    a->add_Child(b);
    a->remove_Child(b);
    EXPECT_EQ(a->get_Children(), std::vector<ParsedGraph::Node*>{b});
}

TEST(ParsedGraph, DotGraph)
{
    std::unique_ptr<ParsedGraph> graph = graph_Of("fe:0 => be:0 be:1 ;");
    graph->assign_Ranks(false);
    char path[] = "/tmp/parsedgraph_dotXXXXXX";
    // mkstemp() needs a writable array ending in XXXXXX and creates the file. The descriptor is
    // closed at once because print_DOTGraph() takes a path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    graph->print_DOTGraph(path);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    EXPECT_EQ(text.str(), "digraph G{\n\"2<fe:0>\" -> \"0<be:0>\";\n\"2<fe:0>\" -> \"1<be:1>\";\n}\n");

    testing::internal::CaptureStderr();
    // A file that cannot be opened is reported on stderr, and the call returns normally.
    graph->print_DOTGraph("/nonexistent-dir/graph.dot");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fopen()"), std::string::npos);
}
