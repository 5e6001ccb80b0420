// Serialized topologies as a peer may send them. Every reader must stay
// inside the text; a text that is valid must cut into valid children that
// put together give the text again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "topology/serialgraph.h"
#include "packets/utils.h"

using TVL::SerialGraph;

namespace {

void check(bool condition, const char* what, const std::string& text)
{
    if (!condition) {
        fprintf(stderr, "%s: %s\n", what, text.c_str());
        abort();
    }
}

// Readers accept numbers with leading zeros; writers never give them, so
// such a text is not rebuilt byte for byte.
bool has_LeadingZero(const std::string& text)
{
    for (size_t i = 0; i + 2 < text.size(); ++i)
        if (text[i] == ':' && text[i + 1] == '0' && text[i + 2] >= '0' && text[i + 2] <= '9')
            return true;
    return false;
}

// The root entry as the writers would give it.
std::string root_Entry(const SerialGraph& graph)
{
    SerialGraph entry;
    if (graph.is_RootBackEnd())
        entry.add_Leaf(graph.get_RootHostName(), graph.get_RootPort(), graph.get_RootRank());
    else
        entry.add_SubTreeRoot(graph.get_RootHostName(), graph.get_RootPort(), graph.get_RootRank());
    return entry.get_ByteArray();
}

void check_Valid(SerialGraph& graph, int depth)
{
    const std::string& text = graph.get_ByteArray();
    bool canonical = !has_LeadingZero(text);
    std::unique_ptr<SerialGraph> self =
        graph.get_MySubTree(graph.get_RootHostName(), graph.get_RootPort(), graph.get_RootRank());
    check(!canonical || (self && self->get_ByteArray() == text), "root subtree differs", text);

    std::string rebuilt = root_Entry(graph);
    graph.set_ToFirstChild();
    while (std::unique_ptr<SerialGraph> child = graph.get_NextChild()) {
        check(!graph.is_RootBackEnd(), "leaf with children", text);
        check(child->is_Valid(), "invalid child", child->get_ByteArray());
        rebuilt += child->get_ByteArray();
        if (depth < 8)
            check_Valid(*child, depth + 1);
    }
    if (!graph.is_RootBackEnd())
        rebuilt += "]";
    check(!canonical || rebuilt == text, "children do not rebuild the text", text);

    SerialGraph ported(text);
    if (ported.set_Port(graph.get_RootHostName(), 80, graph.get_RootRank()))
        check(!canonical || (ported.get_RootPort() == 80 && ported.is_Valid()), "set_Port broke the text",
              ported.get_ByteArray());
}

void exercise_Invalid(SerialGraph& graph)
{
    graph.is_RootBackEnd();
    graph.get_MySubTree(graph.get_RootHostName(), graph.get_RootPort(), graph.get_RootRank());
    graph.set_Port(graph.get_RootHostName(), 80, graph.get_RootRank());
    graph.set_ToFirstChild();
    size_t steps = 0;
    while (graph.get_NextChild())
        check(++steps <= graph.get_ByteArray().size(), "child walk does not end", graph.get_ByteArray());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TVL::set_OutputLevel(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SerialGraph graph(std::string(reinterpret_cast<const char*>(data), size));
    if (graph.is_Valid())
        check_Valid(graph, 0);
    else
        exercise_Invalid(graph);
    return 0;
}
