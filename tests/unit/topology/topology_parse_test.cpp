// What an application includes reaches none of the parser's state.
#include "tavlo/error.h"
#include "tavlo/packet.h"
#include "tavlo/types.h"
#if defined(TAVLO_TOPOLOGYPARSER_H) || defined(TAVLO_TOPOLOGYINPUT_H) || defined(TAVLO_PARSEDGRAPH_H)
#error "a public header reaches the topology parser"
#endif

#include "topology/topologyparser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using TVL::CurrentParsedGraph;
using TVL::ParsedGraph;

namespace {

// Before the first name look-up: entries keep their names, no resolver runs.
const int NoResolving = setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);

// What one parse leaves behind: the value tvlparse returned, and the text it wrote to each
// standard stream. The graph itself stays in CurrentParsedGraph.
struct Parse {
    int result;
    std::string out;
    std::string err;
};

// Runs the parser over a string by making it the source, parsing under capture of both streams,
// then clearing the source. The resulting graph is read from CurrentParsedGraph, which the next
// parse may replace.
Parse parse_Text(const std::string& text)
{
    TVL::set_TopologyString(text.data(), text.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = tvlparse();
    fflush(stdout);
    Parse parse{result, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    // The source is cleared because a string source wins over tvlin: left set, it would hide the
    // file from a test that calls tvlparse directly.
    TVL::set_TopologyString(nullptr, 0);
    return parse;
}

// Repeats a line count times, with the index 0 to count - 1 put into it. The line is used as a
// printf format, so it needs exactly one int conversion, and each expanded line must fit 63
// characters because snprintf cuts off the rest.
std::string lines_Of(const std::string& line, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        char buf[64];
        snprintf(buf, sizeof buf, line.c_str(), i);
        text += buf;
    }
    return text;
}

// Renders the children as "host:number" in stored order, so that one vector comparison checks
// names, numbers, order and duplicates together.
std::vector<std::string> children_Of(const ParsedGraph::Node* node)
{
    std::vector<std::string> names;
    for (const ParsedGraph::Node* child : node->get_Children())
        names.push_back(child->get_HostName() + ":" + std::to_string(child->get_Number()));
    return names;
}

}  // namespace

TEST(TopologyParse, Table)
{
    // setenv returns 0 on success. If it had failed, host names might be resolved and the expected
    // graphs would no longer be certain.
    ASSERT_EQ(NoResolving, 0);
    const std::string not_connected = "graph is not connected, found %d potential roots\n";
    struct Case {
        const char* name;
        std::string text;
        int result;
        std::string err;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"lone entry", "fe:0 ;", 0, "", ""},
        {"two children", "fe:0 => be:0 be:1 ;", 0, "", ""},
        {"no blanks needed", "fe:0=>be:0;", 0, "", ""},
        {"tabs and newlines between tokens", "fe:0\t=>\n\nbe:0\n;\n", 0, "", ""},
        {"number entry", "host:1 ;", 0, "", ""},
        {"digits then letters are a host", "12a:0 => 007:1 ;", 0, "", ""},
        {"a child twice", "a:0 => b:0 b:0 ;", 0, "", ""},
        {"two roots", "a:0 => b:0 ; c:0 => d:0 ;", 1, "graph is not connected, found 2 potential roots\n", ""},
        {"two lone entries", "a:0 ; b:0 ;", 1, "graph is not connected, found 2 potential roots\n", ""},
        {"own child", "a:0 => a:0 ;", 1, "graph is not connected, found 0 potential roots\n", ""},
        {"leading zero is a host", "host:01 ;", 1, "line parse error on line 0\n", ""},
        {"star child", "a:0 => * ;", 1, "host parse error on line 1\n", ""},
        {"missing last semicolon", "a:0 => b:0", 1, "host parse error on line 1\n", ""},
        {"last entry without semicolon", "fe:0 ;\nbe:0", 1, "line parse error on line 1\n", ""},
        {"arrow at the end", "fe:0 =>", 1, "host parse error on line 1\n", ""},
        {"missing arrow", "a:0 b:0 ;", 1, "line parse error on line 0\n", ""},
        {"missing number", "a: => b:0 ;", 1, "host parse error on line 1\n", ""},
        {"line starts with semicolon", "fe:0 ;\n; be:0 ;", 1, "host parse error on line 2\n", ""},
        {"line starts with arrow", "fe:0 ;\n=> be:0 ;", 1, "host parse error on line 2\n", ""},
        {"line starts with number", "fe:0 ;\n5 ;", 1, "line parse error on line 1\n", ""},
        {"empty arrow", "fe:0 => ;", 1, "host parse error on line 1\n", ""},
        {"empty", "", 1, "line parse error on line 0\n", ""},
        {"only comments and blanks", "  # fe:0 ;\n\t\n", 1, "line parse error on line 2\n", ""},
        {"comment holding a line", "# a:0 => b:0 ;\nfe:0 => be:0 ; # be:1\n", 0, "", ""},
        {"comment newline counts", "# fe:0 => be:0 ;\n\nx:0 => * ;", 1, "host parse error on line 3\n", ""},
        {"host error on third line", "fe:0 =>\nbe:0\nbe:1 * ;", 1, "host parse error on line 3\n", ""},
        {"line error on third line", "fe:0 => be:0 ;\n\nx:0 y:0 ;", 1, "line parse error on line 2\n", ""},
        {"carriage returns", "fe:0 =>\r\n be:0 ;\r\n", 0, "", "\r\r"},
        {"unknown characters echoed", "fe:0 ; ] = > - . _ [ \" ", 0, "", "]=>-._[\""},
        {"huge number saturates", "fe:0 => be:99999999999999999999 ;", 0, "", ""},
    };
    // One process, many parses: each must start clean.
    for (int round = 0; round < 2; ++round) {
        // The second round runs the whole table again, so the first case also follows the last
        // one, and state left by a failed parse would show as a changed result.
        for (const Case& c : cases) {
            Parse parse = parse_Text(c.text);
            EXPECT_EQ(parse.result, c.result) << c.name;
            EXPECT_EQ(parse.err, c.err) << c.name;
            EXPECT_EQ(parse.out, c.out) << c.name;
            // A graph is required only after success; what a failed parse leaves in
            // CurrentParsedGraph is not checked here.
            if (c.result == 0) {
                ASSERT_NE(CurrentParsedGraph, nullptr) << c.name;
                EXPECT_NE(CurrentParsedGraph->get_Root(), nullptr) << c.name;
            }
        }
    }
}

TEST(TopologyParse, GraphHoldsTheLinesChildrenInOrder)
{
    // Two lines share the parent fe:0, so their children gather on one node. be:1 is listed by
    // both fe:0 and be:0, which makes four distinct nodes: fe:0, be:0, be:1 and be:2.
    ASSERT_EQ(parse_Text("fe:0 => be:0 be:1 ;\nfe:0 => be:2 ;\nbe:0 => be:1 ;").result, 0);
    // Moving the graph out of the global gives this test ownership; the node pointers taken below
    // point into it and are valid only while it lives.
    std::unique_ptr<ParsedGraph> graph = std::move(CurrentParsedGraph);
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(graph->get_NumNodes(), 4u);
    const ParsedGraph::Node* fe = graph->get_Root();
    EXPECT_EQ(fe, graph->find_Node("fe", 0));
    // be:1 stays among the children of fe:0 even though its parent pointer names be:0, as checked
    // below.
    EXPECT_EQ(children_Of(fe), (std::vector<std::string>{"be:0", "be:1", "be:2"}));
    const ParsedGraph::Node* be1 = graph->find_Node("be", 1);
    ASSERT_NE(be1, nullptr);
    // The last line that lists a node is its parent.
    EXPECT_EQ(be1->get_Parent(), graph->find_Node("be", 0));
    EXPECT_EQ(fe->get_Parent(), nullptr);
}

TEST(TopologyParse, SplitLinesGiveTheSameGraph)
{
    ASSERT_EQ(parse_Text("fe:0 => be:0 ;\nfe:0 => be:1 ;").result, 0);
    EXPECT_EQ(children_Of(CurrentParsedGraph->get_Root()), (std::vector<std::string>{"be:0", "be:1"}));
}

TEST(TopologyParse, NumbersSaturateAt32Bits)
{
    // 99999999999 does not fit 32 bits and becomes 4294967295, the number the second entry spells
    // out. Both entries therefore name the same node.
    ASSERT_EQ(parse_Text("fe:0 => be:99999999999 ; fe:0 => be:4294967295 ;").result, 0);
    const ParsedGraph::Node* be = CurrentParsedGraph->find_Node("be", 4294967295u);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(CurrentParsedGraph->get_NumNodes(), 2u);
    // One node listed twice counts as two children, although the graph holds only two nodes in
    // all.
    EXPECT_EQ(CurrentParsedGraph->get_Root()->get_Children().size(), 2u);
}

TEST(TopologyParse, StackLimitsTheNumberOfLines)
{
    // 9900 distinct children plus fe:0 make 9901 nodes. The limit lies above this many lines and
    // is reached by 10000 at the latest.
    Parse fits = parse_Text(lines_Of("fe:0 => be:%d ;\n", 9900));
    EXPECT_EQ(fits.result, 0);
    EXPECT_EQ(fits.err, "");
    ASSERT_NE(CurrentParsedGraph, nullptr);
    EXPECT_EQ(CurrentParsedGraph->get_NumNodes(), 9901u);

    Parse exhausted = parse_Text(lines_Of("fe:0 => be:%d ;\n", 10000));
    // Running out of stack gives 2, apart from the 1 of a refused text, and prints no message.
    EXPECT_EQ(exhausted.result, 2);
    EXPECT_EQ(exhausted.err, "");
    EXPECT_EQ(exhausted.out, "");

    // The next parse is not disturbed by the exhausted one.
    EXPECT_EQ(parse_Text("fe:0 => be:0 ;").result, 0);
    EXPECT_EQ(CurrentParsedGraph->get_NumNodes(), 2u);
}

TEST(TopologyParse, HostAndNumberTokensEndAt255Characters)
{
    std::string longest(255, 'h');
    ASSERT_EQ(parse_Text("fe:0 => " + longest + ":0 ;").result, 0);
    EXPECT_NE(CurrentParsedGraph->find_Node(longest, 0), nullptr);
    // 255 digits still saturate to the largest number.
    ASSERT_EQ(parse_Text("fe:" + std::string(255, '9') + " ;").result, 0);
    EXPECT_NE(CurrentParsedGraph->find_Node("fe", UINT32_MAX), nullptr);

    // One character over the limit is refused in each position. The message depends on the place:
    // an overlong child is a host error, while an overlong first host or its number is a line
    // error.
    const struct {
        std::string text, err;
    } refused[] = {
        {"fe:0 => " + std::string(256, 'h') + ":0 ;", "host parse error on line 1\n"},
        {std::string(256, 'h') + ":0 ;", "line parse error on line 0\n"},
        {"fe:" + std::string(256, '1') + " ;", "line parse error on line 0\n"},
        // Scanned at once, not by rescanning a growing buffer.
        {"fe:0 => " + std::string(8 << 20, 'h') + ":0 ;", "host parse error on line 1\n"},
    };
    for (const auto& c : refused) {
        Parse parse = parse_Text(c.text);
        // Failures print the size instead of the text, since one text is over 8 MiB long.
        EXPECT_EQ(parse.result, 1) << c.text.size();
        EXPECT_EQ(parse.err, c.err) << c.text.size();
    }
}

TEST(TopologyParse, ReadsAFileLineByLineUpToANul)
{
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // A NUL ends its line's content: "zz" is never scanned.
    static const char text[] = "fe:0 => be:0 ;\0zz\n\0\nfe:0 => be:1 ;\n";
    // The size leaves out only the NUL that the compiler adds to the literal; the two NULs written
    // inside it do reach the file.
    fwrite(text, 1, sizeof text - 1, file);
    rewind(file);
    // With no string source set, the parser reads from tvlin. parse_Text cannot serve here, as it
    // would install a string.
    tvlin = file;
    testing::internal::CaptureStderr();
    int result = tvlparse();
    std::string err = testing::internal::GetCapturedStderr();
    // Reset before the file is closed, so that tvlin never refers to a closed file.
    tvlin = nullptr;
    fclose(file);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    ASSERT_NE(CurrentParsedGraph, nullptr);
    EXPECT_EQ(children_Of(CurrentParsedGraph->get_Root()), (std::vector<std::string>{"be:0", "be:1"}));
}

TEST(TopologyParse, StringSourceTakesPrecedenceOverTheFile)
{
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    // The file holds a valid graph too, so success alone would prove nothing; the root's host name
    // tells which source was read.
    fputs("file:0 ;\n", file);
    rewind(file);
    tvlin = file;
    int result = parse_Text("text:0 ;").result;
    tvlin = nullptr;
    fclose(file);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(CurrentParsedGraph->get_Root()->get_HostName(), "text");
}
