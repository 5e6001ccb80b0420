// Names are resolved here, as the front-end's parser resolves them, through
// the loopback entries of /etc/hosts and this machine's own name.
#include "tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "topology_check.h"
#include "zeplo/netutils.h"

using TVL::HostList;

namespace {

// Runs while the statics are initialised, before this_Host() below and before a test can look up a
// name, because statics of one source file are initialised in their order of definition.
const int Resolving = unsetenv("ZEPLO_RESOLVE_HOSTS");

std::string this_Host()
{
    std::string name;
    Zeplo::NetUtils::GetLocalHostName(name);
    return name;
}

// Must stand before NameCases, whose rows copy it during their own initialisation.
const std::string ThisHost = this_Host();
// The table keeps a pointer to this list, so it must live as long as the table does.
const HostList LocalhostCp = {{"localhost", 2}};

// text has three meanings: null for a result that depends on the machine, empty for a refused
// tree, otherwise the exact output.
struct NameCase {
    const char* name;
    TVL::TreeKind kind;
    std::string spec;
    std::string fe;
    HostList hosts;
    const HostList* cp;  // null: one list
    const char* text;    // null: depends on what this machine's name resolves to
    const char* error;   // checked with the text
};

const NameCase NameCases[] = {
    {"front_end_under_another_name", TVL::GENERIC, "2", "localhost", {{"127.0.0.1", 3}}, nullptr,
     "localhost:0 =>\n\t127.0.0.1:1\n\t127.0.0.1:2 ;\n\n", ""},
    {"two_names_in_one_list_are_one_host", TVL::GENERIC, "3", "localhost",
     {{"127.0.0.1", 2}, {"localhost", 2}}, nullptr,
     "localhost:0 =>\n\t127.0.0.1:1\n\t127.0.0.1:2\n\t127.0.0.1:3 ;\n\n", ""},
    {"merged_names_add_their_counts", TVL::GENERIC, "4", "localhost",
     {{"127.0.0.1", 2}, {"localhost", 2}}, nullptr, "", "Not enough hosts(3) for topology 4\n"},
    {"balanced_front_end_under_another_name", TVL::BALANCED, "1x2", "localhost",
     {{"127.0.0.1", 4}}, nullptr,
     "localhost:0 =>\n\t127.0.0.1:1 ;\n\n127.0.0.1:1 =>\n\t127.0.0.1:2\n\t127.0.0.1:3 ;\n\n", ""},
    {"knomial_front_end_under_another_name", TVL::KNOMIAL, "2@3", "127.0.0.1",
     {{"localhost", 3}}, nullptr, "127.0.0.1:0 =>\n\tlocalhost:1\n\tlocalhost:2 ;\n\n", ""},
    {"one_host_in_both_lists_under_two_names", TVL::GENERIC, "1:1", "localhost",
     {{"127.0.0.1", 3}}, &LocalhostCp,
     "localhost:0 =>\n\tlocalhost:1 ;\n\nlocalhost:1 =>\n\t127.0.0.1:2 ;\n\n", ""},
    {"this_host_and_localhost", TVL::GENERIC, "3", ThisHost, {{"localhost", 2}, {ThisHost, 2}},
     nullptr, nullptr, nullptr},
    {"this_host_localhost_and_loopback", TVL::BALANCED, "2x1", ThisHost,
     {{"127.0.0.1", 2}, {"localhost", 2}, {ThisHost, 2}}, nullptr, nullptr, nullptr},
    {"knomial_on_this_host", TVL::KNOMIAL, "2@4", ThisHost, {{"localhost", 2}, {ThisHost, 4}},
     nullptr, nullptr, nullptr},
};

// GoogleTest finds this by argument-dependent look-up and prints the name instead of the raw bytes
// of the row.
void PrintTo(const NameCase& c, std::ostream* out)
{
    *out << c.name;
}

class NameTable : public testing::TestWithParam<NameCase> {};

// The parser files every process under its host's network name: whatever a
// builder writes must read back with every process once.
TEST_P(NameTable, OneHostUnderTwoNamesNeverNamesAProcessTwice)
{
    ASSERT_EQ(Resolving, 0);
    const NameCase& c = GetParam();
    // The builder reports on standard error, so the capture must begin before the build and be
    // fetched right after it.
    testing::internal::CaptureStderr();
    std::unique_ptr<TVL::Tree> tree =
        TVL::build_Tree(c.kind, c.spec, c.fe, c.hosts, c.cp, 1024, 1024);
    std::string error = testing::internal::GetCapturedStderr();
    std::ostringstream out;
    tree->emit_Topology(out);
    if (c.text) {
        EXPECT_EQ(out.str(), c.text);
        EXPECT_EQ(error, c.error);
    }
    // An empty text marks a refused tree, which has nothing to parse. Rows with null text still
    // have to be valid and read back with the full number of processes.
    if (!c.text || *c.text) {
        ASSERT_TRUE(tree->is_Valid()) << error;
        EXPECT_TRUE(parses_AsTree(out.str(), tree->get_NumNodes()));
    }
}

INSTANTIATE_TEST_SUITE_P(HostNames, NameTable, testing::ValuesIn(NameCases),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique.
                             return std::string(info.param.name);
                         });

}  // namespace
