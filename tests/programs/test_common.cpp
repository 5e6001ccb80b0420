/*
 * Times a test and its named sub-tests, prints a line as each starts and ends, and counts the
 * failures for the closing verdict. A Test owns its sub-tests in a map by name: start_SubTest adds
 * one, end_SubTest finds it again and sets its status, and end_Test prints them all once more if
 * any failed. The comparison functions and the type tables stand apart from this.
 */
#include "test_common.h"

#include <cmath>

#include "wire/datatype.h"

namespace TVL_test {

namespace {

double to_Seconds(const struct timeval& tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

void read_TimeOfDay(struct timeval& tv)
{
    // Tries until a reading succeeds, so the timers need no failure result.
    while (gettimeofday(&tv, nullptr) != 0) {
    }
}

}  // namespace

void TestTimer::start()
{
    read_TimeOfDay(start_tv);
    start_secs = to_Seconds(start_tv);
}

void TestTimer::end()
{
    read_TimeOfDay(end_tv);
    end_secs = to_Seconds(end_tv);
}

float TestTimer::get_Duration() const
{
    // Subtract as doubles and narrow afterwards: seconds since 1970 are so large that neighbouring
    // floats there lie 128 apart, which would swallow a short interval.
    return static_cast<float>(end_secs - start_secs);
}

Test::SubTest::SubTest(const std::string& name, FILE* out) : name(name), out(out)
{
    std::fprintf(out, "    **Starting SubTest: \"%s\"\n", name.c_str());
    std::fflush(out);
    // Started after the output, so that printing the line is not timed; end stops the timer before
    // it prints for the same reason.
    timer.start();
}

void Test::SubTest::end(int result)
{
    timer.end();
    status = result;
    print_Result("      ", "\n\n");
}

void Test::SubTest::print_Status() const
{
    print_Result("", "\n");
}

void Test::SubTest::print_Result(const char* indent, const char* line_end) const
{
    // Stands for a status that is none of the three, such as the 0 a sub-test has until it is
    // ended.
    const char* verdict = "Unknown test status!";
    if (status == TEST_FAILURE)
        verdict = "FAILURE!";
    else if (status == TEST_SUCCESS)
        verdict = "SUCCESS!";
    else if (status == TEST_COMPLETED)
        verdict = "COMPLETED!";
    std::fprintf(out, "%s%s: %s (%lf secs)%s", indent, name.c_str(), verdict,
                 static_cast<double>(timer.get_Duration()), line_end);
    std::fflush(out);
}

Test::Test(const char* name, FILE* out) : name(name), out(out)
{
    std::fprintf(out, "  * Starting Test: \"%s\"\n", name);
    std::fflush(out);
    timer.start();
}

void Test::say(const char* text)
{
    std::fputs(text, out);
    std::fflush(out);
}

int Test::start_SubTest(const std::string& subtest)
{
    // Without this test the assignment below would replace the earlier sub-test and lose its
    // status and time.
    if (subtests.count(subtest) != 0) {
        say(("Subtest " + subtest + " already exists\n").c_str());
        return -1;
    }
    subtests[subtest] = std::make_unique<SubTest>(subtest, out);
    return 0;
}

int Test::end_SubTest(const std::string& subtest, int status)
{
    auto found = subtests.find(subtest);
    if (found == subtests.end()) {
        say(("Subtest " + subtest + " does not exist\n").c_str());
        return -1;
    }
    // The entry stays in the map for the summary, so ending a name twice would count a failure
    // twice; end each one once.
    found->second->end(status);
    if (status == TEST_FAILURE)
        num_failures++;
    return 0;
}

void Test::print(const std::string& message, const std::string& subtest)
{
    if (subtest.empty())
        say(message.c_str());
    else
        say(("      " + subtest + ": " + message).c_str());
}

void Test::end_Test()
{
    timer.end();
    if (num_failures == 0) {
        std::fprintf(out, "Test %s Complete. All tests passed.\n", name.c_str());
    } else {
        std::fprintf(out, "Test %s Complete. There were %d failures\n", name.c_str(), num_failures);
        std::fprintf(out, "Sub-test Summary:\n");
        for (const auto& subtest : subtests)
            subtest.second->print_Status();
    }
    std::fflush(out);
}

// The tolerance is absolute, not relative: with digits 3 it is 0.001, so 1.0004 matches 1.0 and
// 1.002 does not. A NaN on either side never matches.
bool compare_Float(float a, float b, int digits)
{
    float difference = a - b;
    return std::fabs(difference) <= static_cast<float>(std::pow(10.0, -digits));
}

bool compare_Double(double a, double b, int digits)
{
    return std::fabs(a - b) <= std::pow(10.0, -digits);
}

const std::map<int, std::string> DataTypeNames = {
    {TVL::DT_CHAR, "char_t"},     {TVL::DT_UCHAR, "uchar_t"},   {TVL::DT_INT16, "int16_t"},
    {TVL::DT_UINT16, "uint16_t"}, {TVL::DT_INT32, "int32_t"},   {TVL::DT_UINT32, "uint32_t"},
    {TVL::DT_INT64, "int64_t"},   {TVL::DT_UINT64, "uint64_t"}, {TVL::DT_FLOAT, "float_t"},
    {TVL::DT_DOUBLE, "double_t"}};

// These are the library's tokens, not printf's, which would read %uc as %u followed by the letter
// c.
const std::map<int, std::string> DataTypeFormats = {
    {TVL::DT_CHAR, "%c"},    {TVL::DT_UCHAR, "%uc"},   {TVL::DT_INT16, "%hd"}, {TVL::DT_UINT16, "%uhd"},
    {TVL::DT_INT32, "%d"},   {TVL::DT_UINT32, "%ud"},  {TVL::DT_INT64, "%ld"}, {TVL::DT_UINT64, "%uld"},
    {TVL::DT_FLOAT, "%f"},   {TVL::DT_DOUBLE, "%lf"}};

}  // namespace TVL_test
