#ifndef TAVLO_E2E_TOPOLOGY_H
#define TAVLO_E2E_TOPOLOGY_H

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_bound.h"
#include "tavlo/network.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/serialgraph.h"

// The back-ends' copies of the topology, asked for by the e2e front-ends:
// tag 105 on a don't-wait stream without a filter, which every back-end
// answers with its rank and its whole topology text, "%ud %s" (see
// e2e_back.cpp): a packet built from values carries no source rank.
namespace E2E {

const int TagTopology = 105;

struct TopologyNode {
    std::string host;
    TVL::Port port;
    // UnknownRank for the root.
    TVL::Rank parent;
    bool is_backend;
};

// Every process of one copy by rank.
typedef std::map<TVL::Rank, TopologyNode> TopologyCopy;

// False, with a line saying why, when the text is not exactly one tree.
inline bool parse_Topology(const std::string& text, TopologyCopy& copy)
{
    copy.clear();
    TVL::SerialGraph::EntryReader reader(text);
    TVL::SerialGraph::Entry entry;
    // The internal process whose subtree is open at each depth.
    std::vector<TVL::Rank> open;
    while (reader.read_Next(entry)) {
        open.resize(entry.depth);
        TVL::Rank parent = open.empty() ? TVL::UnknownRank : open.back();
        copy[entry.rank] = {std::string(entry.host), entry.port, parent, entry.is_backend};
        if (!entry.is_backend)
            open.push_back(entry.rank);
    }
    if (!reader.is_Complete() || copy.empty()) {
        std::printf("topology text not one tree: %s\n", text.c_str());
        return false;
    }
    return true;
}

// Each back-end's copy by its rank: one answer from every back-end of the
// broadcast communicator, within the receive bound. False, with a line
// saying why, when one is missing, comes twice, names no back-end of the
// stream or does not parse.
inline bool collect_TopologyCopies(TVL::Network& network, std::map<TVL::Rank, TopologyCopy>& copies)
{
    copies.clear();
    TVL::StreamPtr stream = network.create_Stream(network.get_BroadcastCommunicator(),
                                                  TVL::FILTER_NULL, TVL::SYNC_DONT_WAIT,
                                                  TVL::FILTER_NULL);
    if (stream == nullptr || stream->send(TagTopology, "%d", 0) != 0 || stream->flush() != 0) {
        std::printf("topology request not sent\n");
        return false;
    }
    std::set<TVL::Rank> expected = stream->get_EndPoints();
    Deadline deadline(RecvSeconds);
    bool sound = true;
    while (sound && copies.size() < expected.size()) {
        int32_t tag = 0;
        TVL::PacketPtr packet;
        TVL::Rank from = TVL::UnknownRank;
        char* text = nullptr;
        if (!recv_Within(*stream, deadline, &tag, packet))
            return false;
        if (tag != TagTopology || packet->unpack("%ud %s", &from, &text) != 0) {
            std::printf("unexpected topology answer: tag %d\n", tag);
            return false;
        }
        sound = expected.count(from) == 1 && copies.count(from) == 0;
        if (!sound)
            std::printf("topology from %u: not one per back-end\n", from);
        sound = parse_Topology(text, copies[from]) && sound;
        std::free(text);
    }
    network.delete_Stream(stream->get_Id());
    return sound;
}

}  // namespace E2E

#endif
