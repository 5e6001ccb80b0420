/*
 * Builds text with printf formatting, writes it out whole, and ends the process without losing
 * buffered output.
 */
#include "lines.h"

#include <unistd.h>
#include <cstdarg>
#include <vector>

namespace TVL_test {

std::string format_Text(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
        text.assign(buffer.data(), static_cast<size_t>(length));
    }
    va_end(again);
    return text;
}

void say(FILE* out, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void exit_Now(int status)
{
    // _exit does not flush stdio, so this must come first.
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace TVL_test
