// Topology texts: parse, then validate, number and serialize what parsed.
// A graph that validates must serialize into a text that readers accept.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quiet_stderr.h"
#include "topology/serialgraph.h"
#include "topology/topologyparser.h"
#include "packets/utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
    TVL::set_OutputLevel(0);
    // The scanner echoes unknown characters; the parser reports on stderr.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    TVL::set_TopologyString(reinterpret_cast<const char*>(data), size);
    fuzz::quiet_Stderr(true);
    int result = tvlparse();
    fflush(stderr);
    if (result == 0 && TVL::CurrentParsedGraph) {
        TVL::ParsedGraph& graph = *TVL::CurrentParsedGraph;
        bool valid = graph.validate();
        graph.assign_Ranks(size % 2 == 0);
        std::string text = graph.get_SerializedGraphString(size % 3 == 0);
        fuzz::quiet_Stderr(false);
        if (valid && !TVL::SerialGraph(text).is_Valid()) {
            fprintf(stderr, "valid graph serialized as a refused text: %s\n", text.c_str());
            abort();
        }
    }
    fuzz::quiet_Stderr(false);
    if (result < 0 || result > 2)
        abort();
    TVL::CurrentParsedGraph.reset();
    TVL::set_TopologyString(nullptr, 0);
    return 0;
}
