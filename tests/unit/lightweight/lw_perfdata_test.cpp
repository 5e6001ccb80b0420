// Performance data of a lightweight stream: what is stored per (metric,
// context), what collecting and printing drain, and numbers outside the
// tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "lw_debug.h"
#include "lw_perfdata.h"

namespace {

using TVL::perfdata_t;

// Fills the u member, through which the packet and byte counts here are read; the memory sample is
// read through d.
perfdata_t count_Of(uint64_t n)
{
    perfdata_t value;
    value.u = n;
    return value;
}

class PerfData : public ::testing::Test {
protected:
    void TearDown() override { PerfData_delete(data); }
    LwPerfData* data = PerfData_new();
};

TEST_F(PerfData, EnablesOnlyPairsInTheTables)
{
    PerfData_enable(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND);
    EXPECT_TRUE(PerfData_is_Enabled(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND));
    // Each pair has at least one number outside the tables: metrics 7 and -1, contexts 5 and -1,
    // and the extremes of the type. Enabling, disabling and adding must all ignore such a pair.
    const int32_t outside[][2] = {{7, 0}, {-1, 0}, {1, 5}, {1, -1}, {INT32_MIN, INT32_MAX}};
    for (const auto& pair : outside) {
        PerfData_enable(data, pair[0], pair[1]);
        PerfData_disable(data, pair[0], pair[1]);
        EXPECT_FALSE(PerfData_is_Enabled(data, pair[0], pair[1]));
        PerfData_add_Datum(data, pair[0], pair[1], count_Of(1));
        // Starts at 5 so that a count left untouched on the null return would show.
        uint32_t count = 5;
        EXPECT_EQ(PerfData_get_Data(data, pair[0], pair[1], &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    // Each context keeps one word with a bit per metric: the single enabled pair leaves 1u << 1,
    // or 2, in the send context and zero in the others, so the refused pairs have changed no bit.
    for (int context = 0; context < TVL::CTX_COUNT; context++)
        EXPECT_EQ(data->enabled[context], context == TVL::CTX_SEND ? 1u << 1 : 0u);
    EXPECT_EQ(PerfData_get_MetricType(7), TVL::PERFDATA_TYPE_UNKNOWN);
    EXPECT_EQ(PerfData_get_MetricType(-1), TVL::PERFDATA_TYPE_UNKNOWN);
}

TEST_F(PerfData, GettingTheDataDrainsIt)
{
    PerfData_add_Datum(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV, count_Of(3));
    PerfData_add_Datum(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV, count_Of(4));
    // With 3 and then 4 stored, this reads the oldest value and removes nothing; PerfData_get_Data
    // after it still hands out both, in an array the caller frees.
    EXPECT_EQ(PerfData_get_Datum(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV).u, 3u);
    uint32_t count = 0;
    perfdata_t* values = PerfData_get_Data(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(values[0].u, 3u);
    EXPECT_EQ(values[1].u, 4u);
    free(values);
    EXPECT_EQ(PerfData_get_Data(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV, &count), nullptr);
    EXPECT_EQ(count, 0u);
    PerfData_set_Datum(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV, count_Of(9));
    EXPECT_EQ(PerfData_get_Datum(data, TVL::METRIC_NUM_BYTES, TVL::CTX_RECV).u, 9u);
}

TEST_F(PerfData, PrintWritesOneLinePerValueWhateverTheLevelAndThenNothing)
{
    set_OutputLevel(0);
    PerfData_add_Datum(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND, count_Of(3));
    testing::internal::CaptureStderr();
    PerfData_print(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND);
    std::string first = testing::internal::GetCapturedStderr();
    // The line's prefix, then "PERFDATA @ T=<seconds>.<6 digits>sec: ...".
    const std::string tail = "sec: NumPackets Send - 3 packets\n";
    size_t heading = first.find("PERFDATA @ T=");
    size_t point = first.find('.', heading);
    ASSERT_NE(heading, std::string::npos) << first;
    ASSERT_NE(point, std::string::npos) << first;
    // The point and six digits take 7 characters, so the text from point + 7 on must be the exact
    // tail; heading + 13 skips the 13 characters of "PERFDATA @ T=", and only digits may stand
    // between there and the point.
    EXPECT_EQ(first.substr(point + 7), tail) << first;
    EXPECT_EQ(first.find_first_not_of("0123456789", heading + 13), point) << first;
    testing::internal::CaptureStderr();
    PerfData_print(data, TVL::METRIC_NUM_PACKETS, TVL::CTX_SEND);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PerfData, MemoryIsSampledIntoNoContext)
{
    PerfData_collect_MemoryMetrics(data, TVL::METRIC_VIRT_MEM);
    EXPECT_GT(PerfData_get_Datum(data, TVL::METRIC_VIRT_MEM, TVL::CTX_NONE).d, 0.0);
    // The byte count is no memory metric, so collecting it stores nothing.
    PerfData_collect_MemoryMetrics(data, TVL::METRIC_NUM_BYTES);
    uint32_t count = 0;
    EXPECT_EQ(PerfData_get_Data(data, TVL::METRIC_NUM_BYTES, TVL::CTX_NONE, &count), nullptr);
}

// A span of zero or less gives 0 instead of a division; 5 out of 10 gives 50.
TEST(CPUPercent, IsZeroOverNoTime)
{
    EXPECT_EQ(PerfData_get_CPUPercent(5.0, 0.0), 0.0);
    EXPECT_EQ(PerfData_get_CPUPercent(5.0, -1.0), 0.0);
    EXPECT_DOUBLE_EQ(PerfData_get_CPUPercent(5.0, 10.0), 50.0);
}

}  // namespace
