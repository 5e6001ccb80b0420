#ifndef TAVLO_TEST_ARRAY_PROTOCOL_H
#define TAVLO_TEST_ARRAY_PROTOCOL_H

// The array test protocol: an array of 1000 elements of one type per tag,
// echoed by every back-end on the stream it came on; tag 100 ends the test.

#include <cstddef>
#include <cstdint>

namespace Array {

const int32_t PROT_EXIT = 100;
const int Elements = 1000;

struct Kind {
    int32_t tag;
    const char* processing;  // the back-end's line
    const char* fmt;
    size_t element_size;
};

const Kind Kinds[] = {
    {101, "Processing PROT_CHAR_ARRAY ...\n", "%ac", 1},
    {102, "Processing PROT_UCHAR_ARRAY ...\n", "%auc", 1},
    {103, "Processing PROT_SHORT_ARRAY ...\n", "%ahd", 2},
    {104, "Processing PROT_USHORT_ARRAY ...\n", "%auhd", 2},
    {105, "Processing PROT_INT_ARRAY ...\n", "%ad", 4},
    {106, "Processing PROT_UINT_ARRAY ...\n", "%aud", 4},
    {107, "Processing PROT_LONG_ARRAY ...\n", "%ald", 8},
    {108, "Processing PROT_ULONG_ARRAY ...\n", "%auld", 8},
    {109, "Processing PROT_FLOAT_ARRAY ...\n", "%af", 4},
    {110, "Processing PROT_DOUBLE_ARRAY ...\n", "%alf", 8},
};

// The kind of a tag, or null for a tag outside the table.
inline const Kind* kind_Of(int32_t tag)
{
    for (const Kind& kind : Kinds)
        if (kind.tag == tag)
            return &kind;
    return nullptr;
}

// What an answer carries when its request did not unpack: no element.
inline const void* empty_Array()
{
    static const uint64_t none[1] = {0};
    return none;
}

}  // namespace Array

#endif
