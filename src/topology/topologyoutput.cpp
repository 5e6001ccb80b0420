/*
 * Writes the tree as a debug listing, as a topology text or as a DOT graph. Nodes are read under
 * the topology's lock, while the two file writers open their file before taking it and close it
 * after letting go. When a file cannot be opened, an error is recorded and nothing is written.
 */
#include <cstdio>
#include <string>

#include "topology/networktopology.h"
#include "packets/utils.h"
#include "zeplo/monitor.h"

namespace TVL {

typedef NetworkTopology::Node Node;

// The rank keeps processes on one host apart: "h:1" and "h:2" are two nodes in the DOT graph.
static std::string label(const Node* node)
{
    return node->get_HostName() + ":" + std::to_string(node->get_Rank());
}

// Recorded as a system failure, so the report does not read "No Error".
void NetworkTopology::report_OpenFailure()
{
    error(ERR_SYSTEM, UnknownRank, "fopen()");
}

void NetworkTopology::print(FILE* file) const
{
    if (OutputLevel.load(std::memory_order_relaxed) < TVL_DBG_DETAIL)
        return;
    fprintf(file, "\n***NetworkTopology***\n");
    Zeplo::MonitorLock hold(topology_lock);
    for (const auto& entry : nodes) {
        const Node* node = entry.second;
        // Leaves appear under their parents. The root is listed even without children, so a tree
        // of one node still shows.
        if (node != root && node->children.empty())
            continue;
        fprintf(file, "%s =>\n", label(node).c_str());
        for (const Node* child : node->children)
            fprintf(file, "\t%s\n", label(child).c_str());
        fprintf(file, "\n");
    }
}

void NetworkTopology::print_TopologyFile(const char* filename)
{
    // The "e" asks the C library for close-on-exec, so programs started meanwhile do not inherit
    // the file.
    FILE* file = fopen(filename, "we");
    if (file == nullptr) {
        report_OpenFailure();
        return;
    }
    {
        Zeplo::MonitorLock hold(topology_lock);
        for (const auto& entry : nodes) {
            const Node* node = entry.second;
            if (node->children.empty())
                continue;
            fprintf(file, "%s:%u => \n", node->hostname.c_str(), node->rank);
            for (const Node* child : node->children)
                fprintf(file, "\t%s:%u\n", child->hostname.c_str(), child->rank);
            fprintf(file, "\t;\n\n");
        }
    }
    fclose(file);
}

// Calls itself for each child, so the caller must hold the topology's lock throughout.
void NetworkTopology::write_DOTSubtree(FILE* file, const Node* node) const
{
    // A leaf gets a statement of its own; without it a root with no children would be missing from
    // the graph.
    if (node->children.empty()) {
        fprintf(file, "\"%s\";\n", label(node).c_str());
        return;
    }
    for (const Node* child : node->children) {
        fprintf(file, "\"%s\" -> \"%s\";\n", label(node).c_str(), label(child).c_str());
        write_DOTSubtree(file, child);
    }
}

void NetworkTopology::print_DOTGraph(const char* filename)
{
    FILE* file = fopen(filename, "we");
    if (file == nullptr) {
        report_OpenFailure();
        return;
    }
    fprintf(file, "digraph G{\n");
    {
        Zeplo::MonitorLock hold(topology_lock);
        if (root)
            write_DOTSubtree(file, root);
        // These subtrees are not reached from the root. The unlocked lookup is used because the
        // lock is already held, and each rank in orphans must have a node.
        for (Rank rank : orphans)
            write_DOTSubtree(file, find_NodeUnlocked(rank));
    }
    fprintf(file, "}\n");
    fclose(file);
}

}  // namespace TVL
