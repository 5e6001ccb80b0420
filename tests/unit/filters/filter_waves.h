#ifndef TESTS_FILTER_WAVES_H
#define TESTS_FILTER_WAVES_H

// Waves of packets and runs of a filter over them.
#include <memory>
#include <vector>

#include "filters/filter.h"
#include "tavlo/packet.h"
#include "topology/topologylocalinfo.h"

typedef std::vector<TVL::PacketPtr> Wave;

// The built-in filters need no tree.
inline const TVL::TopologyLocalInfo& no_Tree()
{
    static const TVL::TopologyLocalInfo view(nullptr, nullptr);
    return view;
}

// Values as the packet constructor takes them: arrays as pointer and int
// count.
template <class... Values>
TVL::PacketPtr packet(const char* fmt, Values... values)
{
    return std::make_shared<TVL::Packet>(3, 100, fmt, values...);
}

struct Outputs {
    Wave output;
    Wave reverse;
};

inline Outputs run(TVL::Filter& filter, Wave input)
{
    Outputs out;
    EXPECT_EQ(0, filter.push_packets(input, out.output, out.reverse, no_Tree()));
    EXPECT_TRUE(input.empty());
    return out;
}

inline Outputs run(TVL::FilterId id, const Wave& input)
{
    TVL::Filter filter(id);
    return run(filter, input);
}

#endif
