#ifndef TESTS_FILTER_SUPPORT_H
#define TESTS_FILTER_SUPPORT_H

// Waves of packets, runs of a filter over them, and what filters print.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packets/utils.h"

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

// A packet with one value as it arrives from the child of that rank.
inline TVL::PacketPtr from_Child(TVL::Rank rank, int value, uint16_t stream_id)
{
    TVL::Packet sent(stream_id, 100, "%d", value);
    char* bytes = static_cast<char*>(malloc(sent.get_BufferLen()));
    memcpy(bytes, sent.get_Buffer(), sent.get_BufferLen());
    return std::make_shared<TVL::Packet>(sent.get_BufferLen(), bytes, rank);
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

// What the action prints at that output level.
inline std::string captured(int level, const std::function<void()>& action)
{
    int saved = TVL::OutputLevel.load();
    TVL::set_OutputLevel(level);
    testing::internal::CaptureStderr();
    action();
    std::string text = testing::internal::GetCapturedStderr();
    TVL::set_OutputLevel(saved);
    return text;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

#endif
