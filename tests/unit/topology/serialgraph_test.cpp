/*
 * Checks the text form of a topology, in which a tree is nested entries of
 * [host:port:rank:flag...] and flag 0 marks a back-end. The writers append to the text, the
 * readers pick fields and subtrees out of it, and a cursor inside SerialGraph steps through the
 * root's children. EntryReader goes through the same text entry by entry and reports how deep each
 * one lies. Much of the file feeds in broken or oversized text, which must give failure values and
 * must not crash or loop.
 */
#include "topology/serialgraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using TVL::SerialGraph;

namespace {

const char* const Example = "[fe:4000:2:1[cp:65535:1:1[be:65535:0:0]]]";

// Takes the graph by non-const reference because the walk moves its cursor. Rewinding first makes
// repeated calls on one graph give the same list. Each child is a graph of its own, holding the
// text of its whole subtree.
std::vector<std::string> children_Of(SerialGraph& graph)
{
    std::vector<std::string> children;
    graph.set_ToFirstChild();
    while (std::unique_ptr<SerialGraph> child = graph.get_NextChild())
        children.push_back(child->get_ByteArray());
    return children;
}

}  // namespace

TEST(SerialGraph, WritersAppendEntriesAndCount)
{
    SerialGraph leaf;
    ASSERT_TRUE(leaf.add_Leaf("be", TVL::UnknownPort, 0));
    EXPECT_EQ(leaf.get_ByteArray(), "[be:65535:0:0]");
    EXPECT_EQ(leaf.get_NumNodes(), 1);
    EXPECT_EQ(leaf.get_NumLeaves(), 1);

    SerialGraph root;
    ASSERT_TRUE(root.add_SubTreeRoot("cp", TVL::UnknownPort, 1));
    // add_Leaf() writes a closed entry, while add_SubTreeRoot() leaves its bracket open for
    // children until end_SubTree() adds the "]". A subtree root without children does not count as
    // a leaf.
    root.end_SubTree();
    EXPECT_EQ(root.get_ByteArray(), "[cp:65535:1:1]");
    EXPECT_EQ(root.get_NumNodes(), 1);
    EXPECT_EQ(root.get_NumLeaves(), 0);
}

TEST(SerialGraph, WritersRefuseHostsThatBreakTheForm)
{
    for (const char* host : {"", "a[b", "a]", "a:b"}) {
        SerialGraph graph;
        // An empty host or one holding a delimiter could not be read back. A refused call leaves
        // text and count untouched, so one graph serves for both calls.
        EXPECT_FALSE(graph.add_Leaf(host, 1, 0)) << host;
        EXPECT_FALSE(graph.add_SubTreeRoot(host, 1, 0)) << host;
        EXPECT_TRUE(graph.is_Empty()) << host;
        EXPECT_EQ(graph.get_NumNodes(), 0);
    }
}

TEST(SerialGraph, RoundTripOfTheExampleTree)
{
    SerialGraph written;
    written.add_SubTreeRoot("fe", 4000, 2);
    written.add_SubTreeRoot("cp", TVL::UnknownPort, 1);
    written.add_Leaf("be", TVL::UnknownPort, 0);
    // One call for each open root: the first closes cp, the second fe.
    written.end_SubTree();
    written.end_SubTree();
    ASSERT_EQ(written.get_ByteArray(), Example);

    SerialGraph read(written.get_ByteArray());
    ASSERT_TRUE(read.is_Valid());
    EXPECT_EQ(read.get_RootHostName(), "fe");
    EXPECT_EQ(read.get_RootPort(), 4000);
    EXPECT_EQ(read.get_RootRank(), 2u);
    EXPECT_FALSE(read.is_RootBackEnd());

    std::vector<std::string> children = children_Of(read);
    ASSERT_EQ(children, std::vector<std::string>{"[cp:65535:1:1[be:65535:0:0]]"});
    SerialGraph cp(children[0]);
    EXPECT_EQ(cp.get_RootHostName(), "cp");
    EXPECT_EQ(cp.get_RootPort(), TVL::UnknownPort);
    EXPECT_EQ(cp.get_RootRank(), 1u);
    EXPECT_EQ(children_Of(cp), std::vector<std::string>{"[be:65535:0:0]"});
    SerialGraph be(children_Of(cp)[0]);
    EXPECT_TRUE(be.is_RootBackEnd());
    EXPECT_TRUE(children_Of(be).empty());
}

TEST(SerialGraph, ChildrenKeepTheirOrderAndChildlessRootsHaveNone)
{
    // children_Of() leaves the cursor at the end of this graph, and the next call to
    // get_NextChild() starts from there.
    SerialGraph graph("[r:1:9:1[a:2:1:0][b:3:2:1][c:4:3:1[d:5:4:0]]]");
    EXPECT_EQ(children_Of(graph),
              (std::vector<std::string>{"[a:2:1:0]", "[b:3:2:1]", "[c:4:3:1[d:5:4:0]]"}));
    // The walk ends on the root's "]" and stays ended.
    EXPECT_EQ(graph.get_NextChild(), nullptr);

    SerialGraph childless("[cp:65535:1:1]");
    // The flag decides, not the lack of children: this root has none and still is no back-end.
    EXPECT_FALSE(childless.is_RootBackEnd());
    childless.set_ToFirstChild();
    EXPECT_EQ(childless.get_NextChild(), nullptr);
}

TEST(SerialGraph, CopyKeepsTheCursor)
{
    SerialGraph graph("[r:1:9:1[a:2:1:0][b:3:2:0]]");
    graph.set_ToFirstChild();
    graph.get_NextChild();
    SerialGraph copy(graph);
    // The original has already passed a, so a copy that rewound would give a here instead of b.
    std::unique_ptr<SerialGraph> next = copy.get_NextChild();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->get_ByteArray(), "[b:3:2:0]");
}

TEST(SerialGraph, SubTreeKeyMatchesWholeEntryOnly)
{
    // As bare text, "[a:5:1" is also the beginning of "[a:5:12", and that entry comes first. The
    // rank must therefore match up to its end, or the search for rank 1 would return the entry of
    // rank 12.
    SerialGraph graph("[fe:7:0:1[a:5:12:0][a:5:1:1[b:6:2:0]]]");
    std::unique_ptr<SerialGraph> rank1 = graph.get_MySubTree("a", 5, 1);
    ASSERT_NE(rank1, nullptr);
    EXPECT_EQ(rank1->get_ByteArray(), "[a:5:1:1[b:6:2:0]]");

    SerialGraph only12("[fe:7:0:1[a:5:12:0]]");
    EXPECT_EQ(only12.get_MySubTree("a", 5, 1), nullptr);
    EXPECT_EQ(only12.get_MySubTree("a", 6, 12), nullptr);
    EXPECT_EQ(only12.get_MySubTree("b", 5, 12), nullptr);
    EXPECT_EQ(only12.get_MySubTree("", 5, 12), nullptr);
}

TEST(SerialGraph, SubTreeOfLeafAndOfRoot)
{
    SerialGraph graph(Example);
    std::unique_ptr<SerialGraph> be = graph.get_MySubTree("be", TVL::UnknownPort, 0);
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->get_ByteArray(), "[be:65535:0:0]");
    std::unique_ptr<SerialGraph> fe = graph.get_MySubTree("fe", 4000, 2);
    ASSERT_NE(fe, nullptr);
    EXPECT_EQ(fe->get_ByteArray(), Example);
}

TEST(SerialGraph, SetPortChangesOnlyAnUnknownPort)
{
    // An entry is found by host and rank together, since root and first child are both named fe;
    // 65535 stands for an unknown port. Writing 80 over 65535 shortens the text by three
    // characters, and the later change to a shows that entries behind it are still found.
    SerialGraph graph("[fe:65535:3:1[fe:4000:4:0][a:65535:5:0]]");
    EXPECT_FALSE(graph.set_Port("fe", 80, 4));  // already known
    EXPECT_FALSE(graph.set_Port("fe", 80, 5));  // no such entry (rank 5 is host a)
    ASSERT_TRUE(graph.set_Port("fe", 80, 3));
    EXPECT_EQ(graph.get_ByteArray(), "[fe:80:3:1[fe:4000:4:0][a:65535:5:0]]");
    EXPECT_FALSE(graph.set_Port("fe", 81, 3));  // known now
    ASSERT_TRUE(graph.set_Port("a", 49152, 5));
    EXPECT_EQ(graph.get_ByteArray(), "[fe:80:3:1[fe:4000:4:0][a:49152:5:0]]");
    EXPECT_TRUE(graph.is_Valid());
}

TEST(SerialGraph, ValidTexts)
{
    // These include the largest port and rank, zeros in all number fields, and entries with flag 1
    // but no children.
    for (const char* text : {"[a:1:2:0]", "[a:1:2:1]", "[a:65535:4294967295:0]", "[a.b-c_d\"e:0:0:0]",
                             "[a:1:2:1[b:1:3:0][c:1:4:1[d:1:5:0]][e:1:6:1]]", Example})
        EXPECT_TRUE(SerialGraph(text).is_Valid()) << text;
}

TEST(SerialGraph, EntryReaderGivesEachEntryWithItsNesting)
{
    const std::string text = "[fe:4000:2:1[cp:65535:1:1[be:0:0:0]][x.y:7:4294967295:1]]";
    struct Expected {
        const char* host;
        TVL::Port port;
        TVL::Rank rank;
        // True when the entry's last field is 0.
        bool is_backend;
        size_t depth;
    } expected[] = {{"fe", 4000, 2, false, 0}, {"cp", TVL::UnknownPort, 1, false, 1},
                    {"be", 0, 0, true, 2}, {"x.y", 7, TVL::UnknownRank, false, 1}};
    // Entries arrive in text order, each parent before its children. x.y follows be at depth 1
    // because be and cp have been closed by then.
    SerialGraph::EntryReader reader(text);
    SerialGraph::Entry entry;
    for (const Expected& e : expected) {
        ASSERT_TRUE(reader.read_Next(entry)) << e.host;
        EXPECT_EQ(entry.host, e.host);
        EXPECT_EQ(entry.port, e.port) << e.host;
        EXPECT_EQ(entry.rank, e.rank) << e.host;
        EXPECT_EQ(entry.is_backend, e.is_backend) << e.host;
        EXPECT_EQ(entry.depth, e.depth) << e.host;
    }
    EXPECT_FALSE(reader.read_Next(entry));
    EXPECT_TRUE(reader.is_Complete());

    // The reader stops at the first fault and after the root's end.
    for (const std::string broken :
         {"", "[a:1:2:1[b:1:3:0]", "[a:1:2:1[b:1:3:2]]", "[a:1:2:0]]", "[a:1:2:0][b:1:3:0]"}) {
        SerialGraph::EntryReader cut(broken);
        size_t entries = 0;
        // None of these texts has more than two entries, so the bound turns a reader that does not
        // advance into a failure instead of an endless loop. is_Complete() then tells a fault from
        // a proper end, as read_Next() returns false for both.
        while (cut.read_Next(entry))
            ASSERT_LE(++entries, 2u) << broken;
        EXPECT_FALSE(cut.is_Complete()) << broken;
    }
}

// Texts a peer may send. Each is refused, and no operation on it asserts,
// reads past the text or loops.
TEST(SerialGraph, MalformedTextsAreRefusedSafely)
{
    // Besides cut-off and unbalanced texts, these cover numbers one above their range (65536,
    // 4294967296), a back-end with a child, and text before or after the root. In the entry with
    // hosts a, b and c, a and c share rank 2, so a repeated rank is refused even under another
    // host. The run of 100000 brackets tries extreme nesting. The explicit length of 10 keeps the
    // zero byte and the bracket after it in the string.
    const std::vector<std::string> texts = {
        "", "[", "]", "[]", "[a", "[a:", "[a:1", "[a:1:", "[a:1:2", "[a:1:2:", "[a:1:2:0", "[a:1:2:1",
        "[a:1:2]", "[:1:2:0]", "[a[b:1:2:0]", "[a]b:1:2:0]", "[a:b:1:2:0]", "[a::2:0]", "[a:1::0]",
        "[a:65536:2:0]", "[a:1:4294967296:0]", "[a:99999999999999999999:2:0]", "[a:1:2:2]", "[a:1:2:0x]",
        "[a:1:2:0[b:1:3:0]]", "[a:1:2:1]]", "[a:1:2:0]]", "[a:1:2:0][b:1:3:0]", "x[a:1:2:0]",
        "[a:1:2:1[b:1:3:0]", "[a:1:2:1[b:1:3:0]]x", "[a:1:2:1[a:1:2:0]]", "[a:1:2:1[b:1:3:1[c:1:2:0]]]",
        "[a:1:2:1[b:1:3:0]:]", "[a:1:2:1 [b:1:3:0]]", "[a:1:2:1[[b:1:3:0]]", std::string(100000, '['),
        std::string("[a:1:2:0\0]", 10),
        // Hosts a topology file cannot name.
        "[a b:1:2:0]", "[12:1:2:0]", "[a;b:1:2:0]", "[-a:1:2:0]", "[" + std::string(256, 'h') + ":1:2:0]",
    };
    for (const std::string& text : texts) {
        SerialGraph graph(text);
        EXPECT_FALSE(graph.is_Valid()) << text;
        // The results do not matter here; the calls only have to return on text that is_Valid()
        // has refused.
        graph.is_RootBackEnd();
        graph.get_RootHostName();
        graph.get_RootPort();
        graph.get_RootRank();
        graph.get_MySubTree("a", 1, 2);
        graph.get_MySubTree("b", 1, 3);
        graph.set_Port("a", 5, 2);
        graph.set_ToFirstChild();
        // A child takes up at least one character, so size + 1 steps are enough for any walk that
        // advances. If the cursor were stuck, the check after the loop would still get a child and
        // fail.
        for (size_t i = 0; i <= text.size(); ++i)
            if (!graph.get_NextChild())
                break;
        EXPECT_EQ(graph.get_NextChild(), nullptr) << text;
    }
}

TEST(SerialGraph, RootReadersGiveFailureValuesWithoutTheirFields)
{
    struct Case {
        const char* text;
        const char* host;
        TVL::Port port;
        TVL::Rank rank;
    };
    // The host counts only once its ":" is there, so "[abc" gives none. A number is accepted even
    // where the text ends right behind it: "[abc:12" has port 12 but no rank.
    for (const Case& c : std::vector<Case>{{"", "", TVL::UnknownPort, TVL::UnknownRank},
                                           {"[abc", "", TVL::UnknownPort, TVL::UnknownRank},
                                           {"[abc:12", "abc", 12, TVL::UnknownRank},
                                           {"[abc:12:7", "abc", 12, 7}}) {
        SerialGraph graph(c.text);
        EXPECT_FALSE(graph.is_RootBackEnd()) << c.text;
        EXPECT_EQ(graph.get_RootHostName(), c.host) << c.text;
        EXPECT_EQ(graph.get_RootPort(), c.port) << c.text;
        EXPECT_EQ(graph.get_RootRank(), c.rank) << c.text;
    }
}

// A root with as many leaves as make the text exactly size bytes.
std::string text_OfSize(size_t size)
{
    std::string text = "[r:1:0:1";
    const std::string host(200, 'h');
    TVL::Rank rank = 1;
    while (text.size() + 1 < size) {
        std::string leaf_end = ":1:" + std::to_string(rank++) + ":0]";
        // What is left for the host after reserving the root's "]", this leaf's "[" and its
        // ending. Up to 200 it is used in full and the text comes out exact. Otherwise at least
        // 200 characters stay free, so the next leaf fits and the unsigned subtraction does not
        // wrap. With room 250 and one-digit ranks, this host gets 50, and the next gets 250 - 50 -
        // 8 = 192.
        size_t room = size - 1 - text.size() - 1 - leaf_end.size();
        // The last leaf takes what is left; the one before leaves it enough.
        size_t length = room <= host.size() ? room : std::min(host.size(), room - host.size());
        // At least one character is used, because an empty host would make the text invalid. The
        // ranks count up from 1 and so never repeat the root's 0.
        text += "[" + host.substr(0, std::max<size_t>(length, 1)) + leaf_end;
    }
    return text + "]";
}

TEST(SerialGraph, OversizedTextIsRefused)
{
    const size_t limit = SerialGraph::MaxTextSize;
    std::string at_limit = text_OfSize(limit);
    ASSERT_EQ(at_limit.size(), limit);
    EXPECT_TRUE(SerialGraph(at_limit).is_Valid());
    // Both texts are built in the same way and differ by one byte in size, so the size alone
    // decides. The limit itself is still accepted.
    std::string over_limit = text_OfSize(limit + 1);
    ASSERT_EQ(over_limit.size(), limit + 1);
    EXPECT_FALSE(SerialGraph(over_limit).is_Valid());
}
