// Topology generator: a topology option, a front-end host, the maxima and
// the host lists, read and built as topology_maker does. A valid tree must
// write a text that the front-end's parser reads back as a tree of all its
// processes; a refused one writes nothing.
//
// The input is fields separated by NUL bytes: the topology option ("b:2^2",
// "k:2@128", "g:2:8,4"), the front-end host, the back-end (or only)
// maximum, the internal maximum, the host list (with two lists, the
// back-end list) and, when there is a sixth field, the internal host list.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quiet_stderr.h"
#include "host_list.h"
#include "packets/utils.h"
#include "topology/topologyparser.h"
#include "tree.h"

namespace {


// The maxima are bounded so that a tree grows with the input: 2^20 processes
// with the longest names are a valid tree, but that tree and the parser's
// graph of it take more memory than the fuzzer grants.
const uint32_t MaxPerHost = 4096;

uint32_t read_Max(const std::string& text)
{
    return std::min(uint32_t(TVL::read_SignedDecimal(text.c_str())), MaxPerHost);
}

std::vector<std::string> split_Fields(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0')
            fields.emplace_back();
        else
            fields.back() += char(data[i]);
    }
    return fields;
}

std::string field(const std::vector<std::string>& fields, size_t i, const char* otherwise)
{
    return i < fields.size() ? fields[i] : otherwise;
}

TVL::HostList read_Hosts(const std::string& text)
{
    TVL::HostList hosts;
    if (text.empty())
        return hosts;
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!in)
        abort();
    TVL::read_HostListStream(in, "fuzz input", hosts);
    std::fclose(in);
    return hosts;
}

// The number of processes the parser reads from text, or -1 when it refuses it.
int64_t parse_Back(const std::string& text)
{
    TVL::set_TopologyString(text.data(), text.size());
    int result = tvlparse();
    TVL::set_TopologyString(nullptr, 0);
    std::unique_ptr<TVL::ParsedGraph> graph = std::move(TVL::CurrentParsedGraph);
    if (result != 0 || !graph || !graph->validate())
        return -1;
    return int64_t(graph->get_NumNodes());
}

void fail(const char* what, const std::string& input, const std::string& text)
{
    fuzz::quiet_Stderr(false);
    fprintf(stderr, "%s\ninput: %s\ntext (%zu bytes): %.2000s\n", what, input.c_str(),
            text.size(), text.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
    TVL::set_OutputLevel(0);
    // The scanner echoes what it cannot read; builders and parser report on stderr.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> fields = split_Fields(data, size);
    TVL::TreeKind kind;
    std::string spec;
    if (!TVL::read_TreeKind(fields[0], kind, spec))
        return 0;
    const std::string fe_host = field(fields, 1, "fe");
    const uint32_t max_be = read_Max(field(fields, 2, "1024"));
    const uint32_t max_cp = read_Max(field(fields, 3, "1024"));

    fuzz::quiet_Stderr(true);
    const TVL::HostList be_hosts = read_Hosts(field(fields, 4, ""));
    const bool two_lists = fields.size() > 5;
    const TVL::HostList cp_hosts = read_Hosts(field(fields, 5, ""));
    std::unique_ptr<TVL::Tree> tree = TVL::build_Tree(
        kind, spec, fe_host, be_hosts, two_lists ? &cp_hosts : nullptr, max_be, max_cp);
    std::ostringstream out;
    tree->emit_Topology(out);
    const std::string text = out.str();
    const std::string input = fields[0] + " on " + field(fields, 4, "");

    const size_t processes = tree->get_NumNodes();
    const bool valid = tree->is_Valid();
    tree.reset();  // the parser's graph of a large tree needs the room

    if (processes > TVL::Tree::MaxProcesses)
        fail("tree over the process limit", input, text);
    if (!valid && !text.empty())
        fail("refused tree wrote text", input, text);
    if (valid && parse_Back(text) != int64_t(processes))
        fail("valid tree wrote a text the parser does not read back", input, text);
    fuzz::quiet_Stderr(false);
    return 0;
}
