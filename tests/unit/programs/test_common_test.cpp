/*
 * Checks the printed output and return values of the small test harness that the test programs
 * share, then its number comparisons and type tables. Each harness case is a function that drives
 * a Test object writing into a memory stream. The text is read back with its durations masked and
 * compared in full, so any change of wording or spacing fails a case.
 */
#include "test_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

namespace {

using Harness = TVL_test::Test;

// What a test prints, with every duration shown as "T".
class Printed {
public:
    // open_memstream stores the buffer's address and size through these pointers. text and size
    // are declared before out, so their initializers run first and cannot overwrite what it
    // stored.
    Printed() : out(open_memstream(&text, &size)) {}
    ~Printed()
    {
        // Closing comes first because it can still write to and move the buffer; the buffer is
        // then the caller's to free.
        std::fclose(out);
        std::free(text);
    }
    FILE* stream() { return out; }
    std::string read()
    {
        // text and size are valid only after a flush.
        std::fflush(out);
        std::string printed(text, size);
        const std::string unit = " secs)";
        for (size_t at = printed.find(unit); at != std::string::npos; at = printed.find(unit, at + 1)) {
            size_t open = printed.rfind('(', at);
            // Only digits and dots may stand between the bracket and the unit: "(0.0123 secs)"
            // becomes "(T secs)", other text in brackets stays.
            if (open != std::string::npos &&
                printed.find_first_not_of("0123456789.", open + 1) == at) {
                printed.replace(open + 1, at - open - 1, "T");
                // The text has changed length, so the search goes on from the T. It meets the same
                // unit once more, but T is no digit and nothing is replaced.
                at = open + 1;
            }
        }
        return printed;
    }

private:
    char* text = nullptr;
    size_t size = 0;
    FILE* out;
};

struct HarnessCase {
    const char* name;
    std::function<int(Harness&)> run;  // the sum of the harness's results
    int results;
    const char* printed;  // after the test's start line
};

const char Start[] = "  * Starting Test: \"T\"\n";

const HarnessCase HarnessCases[] = {
    {"all_passed_without_summary",
     [](Harness& t) {
         int r = t.start_SubTest("test_char(m)");
         r += t.end_SubTest("test_char(m)", TVL_test::TEST_SUCCESS);
         t.end_Test();
         return r;
     },
     0,
     "    **Starting SubTest: \"test_char(m)\"\n"
     "      test_char(m): SUCCESS! (T secs)\n\n"
     "Test T Complete. All tests passed.\n"},
    {"failures_then_summary_in_name_order",
     [](Harness& t) {
         int r = t.start_SubTest("test_char(m)");
         r += t.end_SubTest("test_char(m)", TVL_test::TEST_FAILURE);
         r += t.start_SubTest("test_int(m)");
         r += t.end_SubTest("test_int(m)", TVL_test::TEST_SUCCESS);
         // Started last but listed first in the summary, which is sorted by name and not by start.
         r += t.start_SubTest("test_all(m)");
         t.print("recv failed\n", "test_all(m)");
         r += t.end_SubTest("test_all(m)", TVL_test::TEST_FAILURE);
         t.end_Test();
         return r;
     },
     0,
     "    **Starting SubTest: \"test_char(m)\"\n"
     "      test_char(m): FAILURE! (T secs)\n\n"
     "    **Starting SubTest: \"test_int(m)\"\n"
     "      test_int(m): SUCCESS! (T secs)\n\n"
     "    **Starting SubTest: \"test_all(m)\"\n"
     "      test_all(m): recv failed\n"
     "      test_all(m): FAILURE! (T secs)\n\n"
     "Test T Complete. There were 2 failures\n"
     "Sub-test Summary:\n"
     "test_all(m): FAILURE! (T secs)\n"
     "test_char(m): FAILURE! (T secs)\n"
     "test_int(m): SUCCESS! (T secs)\n"},
    {"status_zero_and_completed_not_counted",
     [](Harness& t) {
         int r = t.start_SubTest("a");
         t.print("No endpoints in stream\n", "a");
         // Status 0 is none of the known results: it prints as unknown and does not count as a
         // failure.
         r += t.end_SubTest("a", 0);
         r += t.start_SubTest("b");
         r += t.end_SubTest("b", TVL_test::TEST_COMPLETED);
         t.end_Test();
         return r;
     },
     0,
     "    **Starting SubTest: \"a\"\n"
     "      a: No endpoints in stream\n"
     "      a: Unknown test status! (T secs)\n\n"
     "    **Starting SubTest: \"b\"\n"
     "      b: COMPLETED! (T secs)\n\n"
     "Test T Complete. All tests passed.\n"},
    {"duplicate_subtest_refused_first_kept",
     [](Harness& t) {
         int r = t.start_SubTest("a");
         // The second start returns -1, which gives the sum of -1; the first entry stays and can
         // still be ended.
         r += t.start_SubTest("a");
         r += t.end_SubTest("a", TVL_test::TEST_FAILURE);
         t.end_Test();
         return r;
     },
     -1,
     "    **Starting SubTest: \"a\"\n"
     "Subtest a already exists\n"
     "      a: FAILURE! (T secs)\n\n"
     "Test T Complete. There were 1 failures\n"
     "Sub-test Summary:\n"
     "a: FAILURE! (T secs)\n"},
    {"unknown_subtest_changes_nothing",
     [](Harness& t) {
         int r = t.end_SubTest("nothing", TVL_test::TEST_FAILURE);
         // Without a subtest name the text is printed with no prefix, and %s comes out as it
         // stands.
         t.print("plain %s line\n");
         t.end_Test();
         return r;
     },
     -1,
     "Subtest nothing does not exist\n"
     "plain %s line\n"
     "Test T Complete. All tests passed.\n"},
    {"ended_twice_counts_twice",
     [](Harness& t) {
         int r = t.start_SubTest("a");
         r += t.end_SubTest("a", TVL_test::TEST_FAILURE);
         // Failures are counted per call: two are reported, while the summary lists the subtest
         // once.
         r += t.end_SubTest("a", TVL_test::TEST_FAILURE);
         t.end_Test();
         return r;
     },
     0,
     "    **Starting SubTest: \"a\"\n"
     "      a: FAILURE! (T secs)\n\n"
     "      a: FAILURE! (T secs)\n\n"
     "Test T Complete. There were 2 failures\n"
     "Sub-test Summary:\n"
     "a: FAILURE! (T secs)\n"},
};

// Names the case in test names, in place of its bytes.
void PrintTo(const HarnessCase& c, std::ostream* out)
{
    *out << c.name;
}

class HarnessTest : public testing::TestWithParam<HarnessCase> {};

TEST_P(HarnessTest, PrintsAndReturns)
{
    Printed printed;
    int results;
    {
        // The harness is gone before the stream is read, so the text compared is everything it
        // ever printed.
        TVL_test::Test test("T", printed.stream());
        results = GetParam().run(test);
    }
    EXPECT_EQ(results, GetParam().results);
    EXPECT_EQ(printed.read(), std::string(Start) + GetParam().printed);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HarnessTest, testing::ValuesIn(HarnessCases),
                         [](const testing::TestParamInfo<HarnessCase>& info) { return info.param.name; });

struct FloatCase {
    double a, b;
    bool equal;
};

TEST(CompareTest, ThreeDigits)
{
    // With three digits a difference of 0.0005 counts as equal, while 0.0011 and more does not.
    // The float and double versions must agree on each pair.
    const FloatCase cases[] = {
        {-17.234, -17.2345, true}, {1.0, 1.002, false}, {17.3421, 17.3421, true},
        {370.368, 370.3685, true}, {0.0, -0.0011, false}, {123.23412, 123.23612, false},
    };
    for (const FloatCase& c : cases) {
        EXPECT_EQ(TVL_test::compare_Float(static_cast<float>(c.a), static_cast<float>(c.b), 3), c.equal)
            << c.a << " " << c.b;
        EXPECT_EQ(TVL_test::compare_Double(c.a, c.b, 3), c.equal) << c.a << " " << c.b;
    }
}

TEST(DataTypeTablesTest, TenScalarTypes)
{
    ASSERT_EQ(TVL_test::DataTypeNames.size(), 10u);
    ASSERT_EQ(TVL_test::DataTypeFormats.size(), 10u);
    // The tables are looked up by type number, and the numbers have gaps: 20 is present in a table
    // of ten, 5 is not.
    EXPECT_EQ(TVL_test::DataTypeNames.at(7), "int16_t");
    EXPECT_EQ(TVL_test::DataTypeFormats.at(7), "%hd");
    EXPECT_EQ(TVL_test::DataTypeNames.at(20), "double_t");
    EXPECT_EQ(TVL_test::DataTypeFormats.at(16), "%uld");
    EXPECT_EQ(TVL_test::DataTypeNames.count(5), 0u);
}

}  // namespace
