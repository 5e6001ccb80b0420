#ifndef TAVLO_TESTS_ERROR_TABLE_EXPECTED_H
#define TAVLO_TESTS_ERROR_TABLE_EXPECTED_H

// The error table both libraries must hold: the full library all ten rows,
// the lightweight library rows 0 to 8.

namespace Expected {

struct ErrorRow {
    int code;
    int level;
    int response;
    const char* msg;
};

inline const ErrorRow ErrorTable[] = {
    {0, 0, 0, "No Error"},
    {1, 3, 3, "Topology error: file format"},
    {2, 3, 3, "Topology error: cycle exists"},
    {3, 3, 3, "Topology error: not fully connected"},
    {4, 3, 3, "Network failure"},
    {5, 2, 1, "Format string mismatch"},
    {6, 3, 3, "Packet encoding/decoding failure"},
    {7, 3, 3, "Internal failure"},
    {8, 2, 3, "System/library call failure"},
    {9, 4, 4, "Bad error code"},
};
const int FullRows = 10;
const int LightweightRows = 9;

}  // namespace Expected

#endif
