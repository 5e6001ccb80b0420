/*
 * Checks the benchmark timer's initial value, its subtraction and its reading of the clock.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "timer.h"

TEST(BenchTime, ANewValueIsNoTimeYet)
{
    bench_time value;
    EXPECT_EQ(value.get_Seconds(), -1);
    EXPECT_EQ(value.get_Microseconds(), 0);
}

TEST(BenchTime, DifferenceIsTheDistanceInSeconds)
{
    bench_time later, earlier;
    later.set_double(10.5);
    earlier.set_double(3.25);
    EXPECT_DOUBLE_EQ(bench_time::difference(later, earlier).get_double_time(), 7.25);
}

TEST(BenchTime, TimeOfDayHasMicroseconds)
{
    bench_time now;
    now.set_time();
    // The comparison clock has whole seconds and is read slightly later, so two seconds of slack
    // are allowed.
    EXPECT_NEAR(now.get_double_time(), static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_GE(now.get_Microseconds(), 0);
    EXPECT_LT(now.get_Microseconds(), 1000000);
}
