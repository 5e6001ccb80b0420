#ifndef TAVLO_DATATYPE_H
#define TAVLO_DATATYPE_H

#include <cstddef>
#include <cstdint>

namespace TVL {

enum DataType {
    DT_UNKNOWN = 0,
    DT_CHAR,
    DT_UCHAR,
    DT_CHAR_ARRAY,
    DT_UCHAR_ARRAY,
    DT_STRING,
    DT_STRING_ARRAY,
    DT_INT16,
    DT_UINT16,
    DT_INT16_ARRAY,
    DT_UINT16_ARRAY,
    DT_INT32,
    DT_UINT32,
    DT_INT32_ARRAY,
    DT_UINT32_ARRAY,
    DT_INT64,
    DT_UINT64,
    DT_INT64_ARRAY,
    DT_UINT64_ARRAY,
    DT_FLOAT,
    DT_DOUBLE,
    DT_FLOAT_ARRAY,
    DT_DOUBLE_ARRAY
};

// The code of a format token ("d", "auhd", ...); DT_UNKNOWN for any other.
DataType Fmt2Type(const char* token);
DataType Fmt2Type(const char* token, size_t len);

// DT_STRING_ARRAY and the arrays of numbers.
bool is_ArrayType(DataType type);
// The type of one element of an array type; the type itself otherwise.
DataType element_Type(DataType type);
// Bytes one value (for an array: one element) takes in memory; 0 for
// DT_UNKNOWN. A string is a pointer.
size_t memory_Size(DataType type);

// Walks the tokens of a format string: tokens are separated by any number of
// blanks, tabs, newlines and '%'. The string is not copied.
class FormatTokenizer {
public:
    explicit FormatTokenizer(const char* fmt) : cursor(fmt) {}
    // The next token and its length; false after the last one.
    bool next(const char*& token, size_t& len);
    // The type of the next token; false after the last one.
    bool next_Type(DataType& type);

private:
    const char* cursor;
};

size_t count_FormatTokens(const char* fmt);

}  // namespace TVL

#endif
