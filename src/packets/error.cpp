/*
 * Remembers the last error code recorded on an object and prints a line on standard error for the
 * codes whose table entry asks for it. The variadic error formats the caller's message into a
 * stack buffer and passes it to record, which stores the code atomically and decides about
 * printing. print_Error uses the stored code later, with a text of the caller's.
 */
#include "tavlo/error.h"

#include <cstdio>

#include "zeplo/assert.h"

namespace TVL {

// Indexed by the code itself: each row must stand at the position equal to its code's value.
const ErrorDef ErrorTable[] = {
    {ERR_NONE, 0, 0, "No Error"},
    {ERR_TOPOLOGY_FORMAT, 3, 3, "Topology error: file format"},
    {ERR_TOPOLOGY_CYCLE, 3, 3, "Topology error: cycle exists"},
    {ERR_TOPOLOGY_NOTCONNECTED, 3, 3, "Topology error: not fully connected"},
    {ERR_NETWORK_FAILURE, 3, 3, "Network failure"},
    {ERR_FORMATSTR_MISMATCH, 2, 1, "Format string mismatch"},
    {ERR_PACKING, 3, 3, "Packet encoding/decoding failure"},
    {ERR_INTERNAL, 3, 3, "Internal failure"},
    {ERR_SYSTEM, 2, 3, "System/library call failure"},
    {ERR_BAD_CODE, 4, 4, "Bad error code"},
};

static const size_t ReportSize = 1024;

Error::Error() : error_code(ERR_NONE) {}

Error::~Error() {}

void Error::format_Report(char* buf, const char* fmt, va_list args)
{
    // The buffer must hold ReportSize bytes; a longer message is cut to 1023 characters and the
    // terminator.
    vsnprintf(buf, ReportSize, fmt, args);
}

void Error::record(int code, const char* text)
{
    ZEPLO_ASSERT(code >= ERR_NONE && code <= ERR_BAD_CODE);
    error_code.store(code, std::memory_order_relaxed);
    int response = ErrorTable[code].response;
    // The recorded code, not a re-read: another thread may record meanwhile.
    if (response == 1 || response == 3)
        print_Line(code, text);
}

void Error::error(int code, Rank, const char* fmt, ...)
{
    char buf[ReportSize];
    va_list args;
    va_start(args, fmt);
    format_Report(buf, fmt, args);
    va_end(args);
    record(code, buf);
}

void Error::print_Line(int code, const char* text)
{
    fprintf(stderr, "%s: %s\n", ErrorTable[code].msg, text);
}

void Error::print_Error(const char* text) const
{
    print_Line(get_Error(), text);
}

}  // namespace TVL
