#ifndef TAVLO_TEST_LINES_H
#define TAVLO_TEST_LINES_H

// Output of the test programs. Front-end and back-ends share standard output
// and error, so every line leaves in one write, flushed at once.

#include <cstdio>
#include <string>

namespace TVL_test {

// printf formatting at full length.
std::string format_Text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void say(FILE* out, const std::string& line);

// Ends the process at once, with whatever threads it has, after flushing
// its output.
[[noreturn]] void exit_Now(int status);

// The name a usage line gives the program.
inline const char* program_Name(int argc, char** argv)
{
    return argc > 0 && argv[0] != nullptr ? argv[0] : "";
}

}  // namespace TVL_test

#endif
