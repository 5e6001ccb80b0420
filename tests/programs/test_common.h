#ifndef TAVLO_TEST_COMMON_H
#define TAVLO_TEST_COMMON_H

// The harness every test front-end reports through: one test, named
// sub-tests opened and ended with a status, a verdict and, after failures, a
// summary. Every line goes to one stream and is flushed at once, so that it
// interleaves whole with the lines of the library and of the back-ends.

#include <sys/time.h>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace TVL_test {

const int TEST_FAILURE = 1;
const int TEST_SUCCESS = 2;
const int TEST_COMPLETED = 3;

// One wall-clock interval.
class TestTimer {
public:
    void start();
    void end();
    float get_Duration() const;

private:
    struct timeval start_tv {};
    struct timeval end_tv {};
    double start_secs = 0;
    double end_secs = 0;
};

class Test {
public:
    // Prints the test's start line. The stream stays the caller's.
    Test(const char* name, FILE* out);
    Test(const Test&) = delete;
    Test& operator=(const Test&) = delete;

    // -1, with a line saying why, for a name that is taken or unknown.
    int start_SubTest(const std::string& name);
    int end_SubTest(const std::string& name, int status);
    // Prints the message as it is, or after the sub-test's name.
    void print(const std::string& message, const std::string& subtest = "");
    // The verdict; after failures, every sub-test's result in name order.
    void end_Test();

private:
    class SubTest {
    public:
        SubTest(const std::string& name, FILE* out);
        void end(int status);
        void print_Status() const;

    private:
        void print_Result(const char* indent, const char* line_end) const;

        std::string name;
        FILE* out;
        TestTimer timer;
        int status = 0;
    };

    void say(const char* text);

    std::string name;
    FILE* out;
    int num_failures = 0;
    TestTimer timer;
    std::map<std::string, std::unique_ptr<SubTest>> subtests;
};

// Whether a and b differ by at most 10 to the power -digits.
bool compare_Float(float a, float b, int digits);
bool compare_Double(double a, double b, int digits);

// The ten scalar data types: the harness's name and the format token of each.
extern const std::map<int, std::string> DataTypeNames;
extern const std::map<int, std::string> DataTypeFormats;

}  // namespace TVL_test

#endif
