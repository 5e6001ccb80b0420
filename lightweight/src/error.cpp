/*
 * Reports errors by formatting the caller's text, then using the code's table row to decide
 * whether it reaches standard error.
 */
#include "lw_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// Indexed directly by code, so rows must stay in the order of the enum.
const LwErrorDef LwErrorTable[LW_ERR_COUNT] = {
    {ERR_NONE, 0, 0, "No Error"},
    {ERR_TOPOLOGY_FORMAT, 3, 3, "Topology error: file format"},
    {ERR_TOPOLOGY_CYCLE, 3, 3, "Topology error: cycle exists"},
    {ERR_TOPOLOGY_NOTCONNECTED, 3, 3, "Topology error: not fully connected"},
    {ERR_NETWORK_FAILURE, 3, 3, "Network failure"},
    {ERR_FORMATSTR_MISMATCH, 2, 1, "Format string mismatch"},
    {ERR_PACKING, 3, 3, "Packet encoding/decoding failure"},
    {ERR_INTERNAL, 3, 3, "Internal failure"},
    {ERR_SYSTEM, 2, 3, "System/library call failure"},
};

static char ErrorText[1024];

void lw_error(int code, uint32_t, const char* fmt, ...)
{
    // Formatting may change errno, which perror needs as the caller left it.
    int saved_errno = errno;
    va_list args;
    va_start(args, fmt);
    vsnprintf(ErrorText, sizeof(ErrorText), fmt, args);
    va_end(args);
    if (code < 0 || code >= LW_ERR_COUNT)
        return;
    int response = LwErrorTable[code].response;
    if (response == 1 || response == 3) {
        errno = saved_errno;
        perror(ErrorText);
    }
    // perror may change errno too, so the caller gets its own value back.
    errno = saved_errno;
}
