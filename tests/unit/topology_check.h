#ifndef TAVLO_TESTS_TOPOLOGY_CHECK_H
#define TAVLO_TESTS_TOPOLOGY_CHECK_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "topology/topologyparser.h"

// Whether a topology text reads back, through the front-end's parser, as a
// tree of the given number of processes. The parser resolves host names as
// the process's ZEPLO_RESOLVE_HOSTS says: tests of made-up names set it to 0
// before the first look-up, so that every name stays apart as written.
inline testing::AssertionResult parses_AsTree(const std::string& text, size_t processes)
{
    TVL::set_TopologyString(text.data(), text.size());
    int result = tvlparse();
    TVL::set_TopologyString(nullptr, 0);
    std::unique_ptr<TVL::ParsedGraph> graph = std::move(TVL::CurrentParsedGraph);
    if (result != 0 || !graph)
        return testing::AssertionFailure() << "parse result " << result << " for\n" << text;
    if (!graph->validate())
        return testing::AssertionFailure() << "not a tree:\n" << text;
    if (graph->get_NumNodes() != processes)
        return testing::AssertionFailure()
               << graph->get_NumNodes() << " processes instead of " << processes << " in\n"
               << text;
    return testing::AssertionSuccess();
}

#endif
