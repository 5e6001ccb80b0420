/*
 * Builds balanced, k-nomial and generic trees inside the test process and checks their text, their
 * messages on standard error and their counts. A table drives the main test: a row goes through
 * build_Tree and emit, and the text of an accepted tree is then read back by parses_AsTree with
 * the number of processes it must find. Separate tests build the trees that are too large to write
 * out, up to the limit on entries and beyond it. Names must stay unresolved for all this, so the
 * environment is set during static initialisation, before the first look-up.
 */
#include "tree.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <climits>
#include <memory>
#include <sstream>
#include <string>

#include "topology_check.h"

using TVL::BALANCED;
using TVL::GENERIC;
using TVL::HostList;
using TVL::KNOMIAL;
using TVL::Tree;

namespace {

// Before the first name look-up: the parser keeps every name as written.
const int NoResolving = setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);

// Writing must report success for a refused tree too, which simply puts nothing on the stream. The
// result therefore tells about the stream and not about the validity of the tree.
std::string emit(const Tree& tree)
{
    std::ostringstream out;
    EXPECT_TRUE(tree.emit_Topology(out));
    return out.str();
}

// Its address stands for a second list that is present but empty. That differs from a null
// pointer, which means that one list serves inner processes and leaves alike.
const HostList NoHosts;

// One row: the arguments for build_Tree and everything it may show for them.
struct BuildCase {
    const char* name;
    TVL::TreeKind kind;
    std::string spec;
    std::string fe;
    HostList hosts;
    const HostList* cp;  // null: one list
    // Passed as both maxima, so inner hosts and back-end hosts are cut to the same number of
    // processes.
    uint32_t max;
    std::string text;    // the emitted file; empty when the tree is refused
    std::string error;   // all of standard error
};

// Some rows put h in the back-end list as well, to check that a host in both lists is not used for
// both kinds without regard to the other.
const HostList InternalH = {{"h", 4}};

// In a balanced spec 2x0x3 lists fan-outs by level; in a generic one 2x6 means two nodes with six
// children each, so 2:2x6 needs 2 + 12 = 14 slots. Rows with a count of -1 and INT32_MAX take away
// any shortage of hosts, so that the size limits are what refuses the tree: 9994:9993x2 has the
// root and 9993 of its children as parents, 9994 in all and one above the limit. In 2@32768 half
// of the nodes, 16384, are parents.
const BuildCase BuildCases[] = {
    {"balanced_2pow2_runs_out_of_backends", BALANCED, "2^2", "fe", {{"a", 2}, {"b", 2}}, nullptr,
     1024, "", "Ran out of locations while placing BEs, not enough hosts for topology 2^2\n"},
    {"balanced_2pow2_internal_then_backends", BALANCED, "2^2", "fe",
     {{"a", 2}, {"b", 2}, {"c", 2}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:0 =>\n\tb:0\n\tb:1 ;\n\na:1 =>\n\tc:0\n\tc:1 ;\n\n", ""},
    {"balanced_1pow2_on_front_end_host", BALANCED, "1^2", "a", {{"a", 4}}, nullptr, 1024,
     "a:0 =>\n\ta:1 ;\n\na:1 =>\n\ta:2 ;\n\n", ""},
    {"balanced_0pow3_is_root_only", BALANCED, "0^3", "fe", {{"a", 4}}, nullptr, 1024,
     "fe:0 ;\n\n", ""},
    {"balanced_0_is_root_only", BALANCED, "0", "fe", {{"a", 4}}, nullptr, 1024, "fe:0 ;\n\n", ""},
    {"balanced_2x0x3_internal_leaves", BALANCED, "2x0x3", "fe", {{"a", 8}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\n", ""},
    {"balanced_line_end_cuts_levels", BALANCED, "2\n1", "fe", {{"a", 4}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:0 =>\n\ta:2 ;\n\na:1 =>\n\ta:3 ;\n\n", ""},
    {"balanced_internal_shortage", BALANCED, "4x1", "fe", {{"a", 2}}, nullptr, 1024, "",
     "After using all procs on CP, not enough hosts for topology 4x1\n"},
    {"balanced_maximum_per_host", BALANCED, "3", "fe", {{"a", 10}, {"b", 10}}, nullptr, 2,
     "fe:0 =>\n\ta:0\n\ta:1\n\tb:0 ;\n\n", ""},
    {"balanced_reached_host_gets_one", BALANCED, "2", "fe", {{"c", 0}, {"d", 1}}, nullptr, 1024,
     "fe:0 =>\n\tc:0\n\td:0 ;\n\n", ""},
    {"balanced_one_list_empty", BALANCED, "2", "fe", {}, nullptr, 1024, "",
     "Input host list is empty. Not enough hosts for topology 2\n"},
    {"balanced_two_lists_empty", BALANCED, "2", "fe", {}, &NoHosts, 1024, "",
     "Input host lists are empty. Not enough hosts for topology 2\n"},
    {"balanced_internal_list_empty", BALANCED, "2x2", "fe", {{"b", 8}}, &NoHosts, 1024, "",
     "Input internal host list is empty. Not enough hosts for topology 2x2\n"},
    {"balanced_two_lists_single_level", BALANCED, "4", "fe", {{"b", 4}}, &NoHosts, 1024,
     "fe:0 =>\n\tb:0\n\tb:1\n\tb:2\n\tb:3 ;\n\n", ""},
    {"balanced_two_lists_single_level_power", BALANCED, "4^1", "fe", {{"b", 4}}, &NoHosts, 1024,
     "fe:0 =>\n\tb:0\n\tb:1\n\tb:2\n\tb:3 ;\n\n", ""},
    {"balanced_two_lists", BALANCED, "1x2", "fe", {{"b", 2}}, &InternalH, 1024,
     "fe:0 =>\n\th:0 ;\n\nh:0 =>\n\tb:0\n\tb:1 ;\n\n", ""},
    {"balanced_empty_spec", BALANCED, "", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"\" gives no level.\n"},
    {"balanced_only_separators", BALANCED, "xx\n", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"xx\n\" gives no level.\n"},
    {"balanced_depth_0", BALANCED, "4^0", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"4^0\" gives no level.\n"},
    {"balanced_bad_power", BALANCED, "2^x", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"2^x\".Should be of format Fanout^Depth.\n"},
    {"balanced_negative_power", BALANCED, "-2^2", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"-2^2\".Should be of format Fanout^Depth.\n"},
    {"balanced_negative_fanout", BALANCED, "2x-1", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"2x-1\" has a negative fan-out.\n"},
    {"balanced_too_many_processes", BALANCED, "2^40", "fe", {{"a", -1}}, nullptr, INT32_MAX, "",
     "Bad topology specification \"2^40\": the tree would have more than 1048576 processes.\n"},
    {"balanced_huge_fanout", BALANCED, "99999999999^1", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification \"99999999999^1\": the tree would have more than 1048576 "
     "processes.\n"},
    {"balanced_product_overflow", BALANCED, "65536x65536x65536x65536x65536", "fe", {{"a", 4}},
     nullptr, 1024, "",
     "Bad topology specification \"65536x65536x65536x65536x65536\": the tree would have more "
     "than 1048576 processes.\n"},
    {"balanced_more_entries_than_a_file_holds", BALANCED, "2^14", "fe", {{"a", -1}}, nullptr,
     INT32_MAX, "",
     "Bad topology specification \"2^14\": the tree has 16383 processes with children, more "
     "than the 9993 entries a topology file may hold.\n"},
    {"balanced_too_many_levels", BALANCED, "0^4000000000", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification \"0^4000000000\": more than 1048576 levels.\n"},

    {"knomial_2at4", KNOMIAL, "2@4", "fe", {{"a", 3}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:0 =>\n\ta:2 ;\n\n", ""},
    {"knomial_negative_count_is_large", KNOMIAL, "3@4", "fe", {{"a", -1}}, nullptr, 3,
     "fe:0 =>\n\ta:0\n\ta:1\n\ta:2 ;\n\n", ""},
    {"knomial_not_enough_slots", KNOMIAL, "2@8", "fe", {{"a", 6}}, nullptr, 1024, "",
     "Not enough hosts(7) for topology 2@8\n"},
    {"knomial_host_in_both_lists", KNOMIAL, "3@3", "fe", {{"b", 2}, {"h", 4}}, &InternalH, 1024,
     "fe:0 =>\n\tb:0\n\tb:1 ;\n\n", ""},
    {"knomial_host_in_both_lists_no_backend_slot", KNOMIAL, "2@4", "fe", {{"h", 4}}, &InternalH,
     1024, "", "Not enough back-end hosts(0) for topology 2@4\n"},
    {"knomial_only_front_end_internal", KNOMIAL, "4@3", "fe", {{"b", 8}}, &NoHosts, 1024, "",
     "Not enough internal(1) and back-end(8) hosts for topology 4@3\n"},
    {"knomial_internal_runs_out_mid_step", KNOMIAL, "3@20", "fe", {{"b", 30}}, &InternalH, 1024,
     "", "Not enough internal hosts(5) for topology 3@20\n"},
    {"knomial_two_lists", KNOMIAL, "2@4", "fe", {{"b", 2}}, &InternalH, 1024,
     "fe:0 =>\n\th:0\n\tb:0 ;\n\nh:0 =>\n\tb:1 ;\n\n", ""},
    {"knomial_last_backend_ends_tree", KNOMIAL, "3@4", "fe", {{"b", 1}}, &InternalH, 1024,
     "fe:0 =>\n\th:0\n\th:1\n\tb:0 ;\n\n", ""},
    {"knomial_single_node", KNOMIAL, "2@1", "fe", {}, nullptr, 1024, "fe:0 ;\n\n", ""},
    {"knomial_no_node", KNOMIAL, "2@0", "fe", {{"a", 4}}, nullptr, 1024, "fe:0 ;\n\n", ""},
    {"knomial_more_entries_than_a_file_holds", KNOMIAL, "2@32768", "fe", {{"a", -1}}, nullptr,
     INT32_MAX, "",
     "Bad topology specification \"2@32768\": the tree has 16384 processes with children, "
     "more than the 9993 entries a topology file may hold.\n"},
    {"knomial_bad_form", KNOMIAL, "2x3", "fe", {{"a", 4}}, nullptr, 1024, "",
     "Bad topology specification: \"2x3\". Should be of format K@NumNodes.\n"},
    {"knomial_k_1", KNOMIAL, "1@5", "fe", {{"a", 8}}, nullptr, 1024, "",
     "Bad topology specification: \"1@5\". K must be at least 2.\n"},
    {"knomial_too_many_nodes", KNOMIAL, "2@4294967295", "fe", {{"a", -1}}, nullptr, INT32_MAX,
     "", "Bad topology specification \"2@4294967295\": the tree would have more than 1048576 "
         "processes.\n"},

    {"generic_2_2x6", GENERIC, "2:2x6", "fe", {{"a", 14}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:0 =>\n\ta:2\n\ta:3\n\ta:4\n\ta:5\n\ta:6\n\ta:7 ;\n\n"
     "a:1 =>\n\ta:8\n\ta:9\n\ta:10\n\ta:11\n\ta:12\n\ta:13 ;\n\n",
     ""},
    {"generic_fewer_counts_than_nodes", GENERIC, "2:0,1:3", "fe", {{"a", 6}}, nullptr, 1024,
     "fe:0 =>\n\ta:0\n\ta:1 ;\n\na:1 =>\n\ta:2 ;\n\na:2 =>\n\ta:3\n\ta:4\n\ta:5 ;\n\n", ""},
    {"generic_1_1_1_refused", GENERIC, "1:1,1", "fe", {{"a", 8}}, nullptr, 1024, "",
     "Error: Bad topology \"1:1,1\". Level 1 lists 2 child specs but the level before it made "
     "only 1 nodes\n"},
    {"generic_host_in_both_lists", GENERIC, "1:2", "fe", {{"b", 2}, {"h", 4}}, &InternalH, 1024,
     "fe:0 =>\n\th:0 ;\n\nh:0 =>\n\tb:0\n\tb:1 ;\n\n", ""},
    {"generic_host_in_both_lists_no_backend_slot", GENERIC, "1:1", "fe", {{"h", 4}}, &InternalH,
     1024, "", "Not enough hosts(4) for topology 1:1\n"},
    {"generic_two_lists_single_level", GENERIC, "4", "fe", {{"b", 4}}, &NoHosts, 1024,
     "fe:0 =>\n\tb:0\n\tb:1\n\tb:2\n\tb:3 ;\n\n", ""},
    {"generic_internal_list_empty", GENERIC, "1:1", "fe", {{"b", 4}}, &NoHosts, 1024, "",
     "Input internal host list is empty. Not enough hosts for topology 1:1\n"},
    {"generic_front_end_host_starts_at_1", GENERIC, "2", "a", {{"a", 3}}, nullptr, 1024,
     "a:0 =>\n\ta:1\n\ta:2 ;\n\n", ""},
    {"generic_not_enough_hosts", GENERIC, "2:8,4", "fe", {{"a", 13}}, nullptr, 1024, "",
     "Not enough hosts(13) for topology 2:8,4\n"},
    {"generic_empty_spec_is_root_only", GENERIC, "", "fe", {}, nullptr, 1024, "fe:0 ;\n\n", ""},
    {"generic_0_is_root_only", GENERIC, "0", "fe", {{"a", 4}}, nullptr, 1024, "fe:0 ;\n\n", ""},
    {"generic_first_level_two_counts", GENERIC, "3x1:2", "fe", {{"a", 8}}, nullptr, 1024, "",
     "Error: Bad topology \"3x1:2\". First level of topology tree should only have one child "
     "spec\n"},
    {"generic_more_entries_than_a_file_holds", GENERIC, "9994:9993x2", "fe", {{"a", -1}},
     nullptr, INT32_MAX, "",
     "Bad topology specification \"9994:9993x2\": the tree has 9994 processes with children, "
     "more than the 9993 entries a topology file may hold.\n"},
    {"generic_invalid_character", GENERIC, "2:1;1", "fe", {{"a", 8}}, nullptr, 1024, "",
     "Invalid character ';' in topology specification \"2:1;1\".\n"},
    {"generic_count_too_large", GENERIC, "2147483648", "fe", {{"a", 8}}, nullptr, 1024, "",
     "Error: Bad topology \"2147483648\". Child count 2147483648 is too large\n"},
    {"generic_item_too_long", GENERIC, std::string(200, '1'), "fe", {{"a", 8}}, nullptr, 1024, "",
     "Error: Bad topology \"" + std::string(200, '1') +
         "\". An item is longer than 199 characters\n"},
    {"generic_too_many_processes", GENERIC, "2147483647:2147483647x1", "fe", {{"a", 8}}, nullptr,
     1024, "",
     "Bad topology specification \"2147483647:2147483647x1\": the tree would have more than "
     "1048576 processes.\n"},
    {"generic_huge_repeat", GENERIC, "1:99999999999999999999x2", "fe", {{"a", 8}}, nullptr, 1024,
     "",
     "Error: Bad topology \"1:99999999999999999999x2\". Level 1 lists 18446744073709551615 "
     "child specs but the level before it made only 1 nodes\n"},

    {"front_end_name_too_long", GENERIC, "1", std::string(254, 'f'), {{"a", 8}}, nullptr, 1024,
     "", "Location name " + std::string(254, 'f') + ":0 is longer than 255 characters\n"},
    {"host_name_too_long", GENERIC, "11", "fe", {{std::string(253, 'h'), 20}}, nullptr, 1024, "",
     "Location name " + std::string(253, 'h') + ":10 is longer than 255 characters\n"},
    {"host_name_not_in_grammar", GENERIC, "1", "fe", {{"a;b", 2}}, nullptr, 1024, "",
     "Host name \"a;b\" cannot be written in a topology file\n"},
    {"host_name_that_scans_as_number", GENERIC, "1", "fe", {{"12", 2}}, nullptr, 1024, "",
     "Host name \"12\" cannot be written in a topology file\n"},
    // "[" opens an entry of the serialized topology every process keeps.
    {"host_name_with_bracket", GENERIC, "1", "fe", {{"a[b", 2}}, nullptr, 1024, "",
     "Host name \"a[b\" cannot be written in a topology file\n"},
    // Unresolved, as the parser leaves them here, two names are two hosts.
    {"names_kept_apart_without_resolving", GENERIC, "3", "localhost",
     {{"127.0.0.1", 2}, {"localhost", 2}}, nullptr, 1024,
     "localhost:0 =>\n\t127.0.0.1:0\n\t127.0.0.1:1\n\tlocalhost:1 ;\n\n", ""},
    {"host_name_with_leading_zero", GENERIC, "1", "fe", {{"007", 2}}, nullptr, 1024,
     "fe:0 =>\n\t007:0 ;\n\n", ""},
};

// Lets GoogleTest print the row's name in place of its bytes.
void PrintTo(const BuildCase& c, std::ostream* out)
{
    *out << c.name;
}

// Holds no state of its own; all input comes from the row.
class BuildTable : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildTable, BuildsOrRefuses)
{
    const BuildCase& c = GetParam();
    // A row counts as refused when it has a message and no text. A tree of the root alone is not
    // refused, since it still has the text of one entry.
    bool refused = c.text.empty() && !c.error.empty();
    // Capturing covers the build alone, so failure messages from the checks below do not mix with
    // the builder's output.
    testing::internal::CaptureStderr();
    // A tree comes back even when the specification is refused, with is_Valid() false, so the
    // pointer can be used in both cases.
    std::unique_ptr<Tree> tree =
        TVL::build_Tree(c.kind, c.spec, c.fe, c.hosts, c.cp, c.max, c.max);
    // The whole of standard error is compared, so an accepted row also proves that the builder
    // printed nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
    EXPECT_EQ(tree->is_Valid(), !refused);
    // After this comparison c.text may stand for the emitted text in the parse below.
    EXPECT_EQ(emit(*tree), c.text);
    if (tree->is_Valid()) {
        // Parsing names such as fe or a;b depends on look-ups being off, so a failed setenv must
        // stop the test here.
        ASSERT_EQ(NoResolving, 0);
        EXPECT_TRUE(parses_AsTree(c.text, tree->get_NumNodes()));
    }
}

INSTANTIATE_TEST_SUITE_P(Builders, BuildTable, testing::ValuesIn(BuildCases),
                         [](const testing::TestParamInfo<BuildCase>& info) {
                             // The name becomes part of the test's name, so it is limited to
                             // letters, digits and underscores and may not occur twice.
                             return std::string(info.param.name);
                         });

// A node without children counts as one leaf, so a lone root gives 1. The call depth equals the
// height of the tree; use it for shallow trees such as those below, not for the long chains
// further down.
size_t count_Leaves(const Tree::Node& node)
{
    size_t leaves = node.get_Children().empty() ? 1 : 0;
    for (const Tree::Node* child : node.get_Children())
        leaves += count_Leaves(*child);
    return leaves;
}

TEST(KnomialTree, ThreeAt27HasEighteenLeaves)
{
    // The front-end is one of the 27 nodes, so 26 of the 27 slots are used.
    TVL::KnomialTree tree("3@27", "fe", HostList{{"n", 27}}, 1024);
    ASSERT_TRUE(tree.is_Valid());
    EXPECT_EQ(tree.get_NumNodes(), 27u);
    // Each step gives every node two more children. The last one goes from 9 nodes to 27, so the 9
    // become parents and the 18 new ones stay leaves.
    EXPECT_EQ(count_Leaves(*tree.get_Root()), 18u);
    EXPECT_EQ(tree.get_InfoCounter(0), 18);  // N minus the parents
    EXPECT_EQ(tree.get_InfoCounter(1), 3);   // steps: 1 -> 3 -> 9 -> 27 nodes
    // The root takes part in all three steps and gains two children in each.
    EXPECT_EQ(tree.get_Root()->get_Children().size(), 2u * 3u);
    EXPECT_TRUE(parses_AsTree(emit(tree), 27));
}

TEST(KnomialTree, BinomialLastStepAddsHalfTheNodesAsLeaves)
{
    TVL::KnomialTree tree("2@128", "fe", HostList{{"n", 200}}, 1024);
    ASSERT_TRUE(tree.is_Valid());
    EXPECT_EQ(tree.get_NumNodes(), 128u);
    // The last step doubles 64 nodes to 128: the older 64 are all parents by then and the newer 64
    // are leaves.
    EXPECT_EQ(count_Leaves(*tree.get_Root()), 64u);
    // Seven doublings lead from 1 node to 128.
    EXPECT_EQ(tree.get_InfoCounter(1), 7);
    EXPECT_TRUE(parses_AsTree(emit(tree), 128));
}

TEST(BalancedTree, PowerStoresDepth)
{
    // The maximum must be raised to 8192, because the one host has to hold 16 + 256 + 4096 = 4368
    // processes and a maximum of 1024 would cut it short.
    TVL::BalancedTree tree("16^3", "fe", HostList{{"n", 5000}}, 8192);
    ASSERT_TRUE(tree.is_Valid());
    EXPECT_EQ(tree.get_NumNodes(), 1u + 16u + 256u + 4096u);
    // The counter holds the depth from the part after the caret, not the fan-out of 16.
    EXPECT_EQ(tree.get_InfoCounter(1), 3);
    EXPECT_TRUE(parses_AsTree(emit(tree), tree.get_NumNodes()));
}

// A chain deeper than any call stack would hold if the walks recursed: it is
// counted, and refused because the front-end's parser reads no such file.
TEST(BalancedTree, DeepChainIsCountedAndRefused)
{
    // The chain has one process per level, so the host gets exactly as many slots and the same
    // number as its maximum. The refusal then cannot come from a shortage.
    const int depth = 200000;
    testing::internal::CaptureStderr();
    TVL::BalancedTree tree("1^" + std::to_string(depth), "fe", HostList{{"n", depth}}, depth);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Bad topology specification \"1^200000\": the tree has 200000 processes with "
              "children, more than the 9993 entries a topology file may hold.\n");
    EXPECT_FALSE(tree.is_Valid());
    // The nodes stay in the tree although it is refused: 200000 on the host and the root.
    EXPECT_EQ(tree.get_NumNodes(), size_t(depth) + 1);
    // Both checks walk the whole chain, so they must get by without one call frame per level.
    EXPECT_FALSE(tree.has_Cycle());
    EXPECT_FALSE(tree.has_Unreachable());
    // The tree keeps its nodes, yet nothing of it may be written.
    EXPECT_EQ(emit(tree), "");
}

// The parser keeps every entry on its stack until the text ends; a last
// entry with several children takes the most room.
TEST(Tree, AsManyEntriesAsTheParserReads)
{
    const size_t entries = Tree::MaxEntries;
    std::string fanouts;
    // This gives entries - 1 levels with one child each, and the final 2 is added below. Every
    // level has one parent, so the file holds exactly the largest permitted number of entries.
    for (size_t level = 1; level < entries; ++level)
        fanouts += "1x";
    // A count of -1 with INT32_MAX as maximum keeps the host from running out of slots.
    TVL::BalancedTree chain(fanouts + "2", "fe", HostList{{"n", -1}}, INT32_MAX);
    ASSERT_TRUE(chain.is_Valid());
    std::string text = emit(chain);
    const std::string head = "fe:0 =>\n\tn:0 ;\n\nn:0 =>\n\tn:1 ;\n\n";
    // Only the first two entries are compared as text; the parse checks the rest of the long file.
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    // The nodes are the root, entries - 1 single children and the last two, which makes entries +
    // 2.
    EXPECT_TRUE(parses_AsTree(text, entries + 2));

    // The root and all its children but the last have two children each.
    const std::string spec = std::to_string(entries) + ":" + std::to_string(entries - 1) + "x2";
    // This is the opposite shape with the same number of entries: very wide and only two levels
    // deep, so the limit is tested for a long list of children as well.
    TVL::GenericTree wide(spec, "fe", HostList{{"n", -1}}, INT32_MAX);
    ASSERT_TRUE(wide.is_Valid());
    // The root, its children and two more for all but one of them: with 9993 entries that is 1 +
    // 9993 + 19984 = 29978 processes.
    EXPECT_TRUE(parses_AsTree(emit(wide), 1 + entries + 2 * (entries - 1)));
}

TEST(Tree, OutputIsTheSameEveryTime)
{
    const HostList hosts = {{"x", 40}, {"y", 40}, {"z", 40}};
    // The second level has 2 + 5 + 1 = 8 nodes. The last part, 1x8, gives eight children to the
    // first of them and leaves the other seven without any.
    std::string first = emit(TVL::GenericTree("3:2,5,1:1x8", "fe", hosts, 1024));
    EXPECT_TRUE(parses_AsTree(first, 1 + 3 + 8 + 8));
    // Every round builds a new tree at other places in memory, so an order that followed addresses
    // and not the input could show up here.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(emit(TVL::GenericTree("3:2,5,1:1x8", "fe", hosts, 1024)), first);
}

// Leading blanks and one sign are accepted, reading stops at the first character that is no digit,
// and text without digits gives 0. Unlike atoi, whose result is undefined out of range, values
// beyond 32 bits stop at the nearest limit.
TEST(ReadSignedDecimal, ReadsLikeAtoiAndSaturates)
{
    // -2147483648 is INT32_MIN itself and must be read exactly, while -99999999999 reaches the
    // same value by being cut off.
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"42", 42},          {"  -5", -5},          {"+7x", 7},
        {"", 0},             {"abc", 0},            {"12ab", 12},
        {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}, {"-2147483648", INT32_MIN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TVL::read_SignedDecimal(c.text), c.value) << c.text;
}

}  // namespace
