#ifndef TAVLO_DATATYPE_H
#define TAVLO_DATATYPE_H

// The data types of packet values and the format strings that name them.
// Everything here runs once per token of every packet built, decoded or
// unpacked, so it is inline and takes constant time per token.

#include <cstddef>
#include <cstdint>

namespace TVL {

// One byte: a packet keeps one with every value.
enum DataType : uint8_t {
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

namespace Types {

// A token of up to four characters as one number, first character highest.
constexpr uint32_t key(const char* token, size_t len)
{
    uint32_t k = 0;
    for (size_t i = 0; i < len; i++)
        k = k << 8 | static_cast<unsigned char>(token[i]);
    return k;
}

struct Info {
    // The type of one element of an array type; the type itself otherwise.
    DataType element;
    // Bytes one value (an array: one element) takes in memory; a string is
    // a pointer.
    uint8_t memory_size;
};

// Indexed by DataType.
constexpr Info Table[] = {
    {DT_UNKNOWN, 0},
    {DT_CHAR, 1},
    {DT_UCHAR, 1},
    {DT_CHAR, 1},  // DT_CHAR_ARRAY
    {DT_UCHAR, 1},  // DT_UCHAR_ARRAY
    {DT_STRING, sizeof(char*)},
    {DT_STRING, sizeof(char*)},  // DT_STRING_ARRAY
    {DT_INT16, 2},
    {DT_UINT16, 2},
    {DT_INT16, 2},  // DT_INT16_ARRAY
    {DT_UINT16, 2},  // DT_UINT16_ARRAY
    {DT_INT32, 4},
    {DT_UINT32, 4},
    {DT_INT32, 4},  // DT_INT32_ARRAY
    {DT_UINT32, 4},  // DT_UINT32_ARRAY
    {DT_INT64, 8},
    {DT_UINT64, 8},
    {DT_INT64, 8},  // DT_INT64_ARRAY
    {DT_UINT64, 8},  // DT_UINT64_ARRAY
    {DT_FLOAT, 4},
    {DT_DOUBLE, 8},
    {DT_FLOAT, 4},  // DT_FLOAT_ARRAY
    {DT_DOUBLE, 8},  // DT_DOUBLE_ARRAY
};
constexpr size_t Count = sizeof(Table) / sizeof(Table[0]);
static_assert(Count == DT_DOUBLE_ARRAY + 1, "one entry per data type");

constexpr const Info& info(DataType type)
{
    return Table[type < Count ? type : DT_UNKNOWN];
}

}  // namespace Types

// The code of a format token ("d", "auhd", ...); DT_UNKNOWN for any other.
inline DataType Fmt2Type(const char* token, size_t len)
{
    if (len > 4)
        return DT_UNKNOWN;
    switch (Types::key(token, len)) {
    case Types::key("c", 1): return DT_CHAR;
    case Types::key("uc", 2): return DT_UCHAR;
    case Types::key("ac", 2): return DT_CHAR_ARRAY;
    case Types::key("auc", 3): return DT_UCHAR_ARRAY;
    case Types::key("s", 1): return DT_STRING;
    case Types::key("as", 2): return DT_STRING_ARRAY;
    case Types::key("hd", 2): return DT_INT16;
    case Types::key("uhd", 3): return DT_UINT16;
    case Types::key("ahd", 3): return DT_INT16_ARRAY;
    case Types::key("auhd", 4): return DT_UINT16_ARRAY;
    case Types::key("d", 1): return DT_INT32;
    case Types::key("ud", 2): return DT_UINT32;
    case Types::key("ad", 2): return DT_INT32_ARRAY;
    case Types::key("aud", 3): return DT_UINT32_ARRAY;
    case Types::key("ld", 2): return DT_INT64;
    case Types::key("uld", 3): return DT_UINT64;
    case Types::key("ald", 3): return DT_INT64_ARRAY;
    case Types::key("auld", 4): return DT_UINT64_ARRAY;
    case Types::key("f", 1): return DT_FLOAT;
    case Types::key("lf", 2): return DT_DOUBLE;
    case Types::key("af", 2): return DT_FLOAT_ARRAY;
    case Types::key("alf", 3): return DT_DOUBLE_ARRAY;
    }
    return DT_UNKNOWN;
}

DataType Fmt2Type(const char* token);

// DT_STRING_ARRAY and the arrays of numbers.
inline bool is_ArrayType(DataType type)
{
    return type != DT_UNKNOWN && Types::info(type).element != type;
}

inline DataType element_Type(DataType type)
{
    return Types::info(type).element;
}

// 0 for DT_UNKNOWN.
inline size_t memory_Size(DataType type)
{
    return Types::info(type).memory_size;
}

// Walks the tokens of a format string: tokens are separated by any number of
// blanks, tabs, newlines and '%'. The string is not copied.
class FormatTokenizer {
public:
    explicit FormatTokenizer(const char* fmt) : cursor(fmt) {}

    // The next token and its length; false after the last one.
    bool next(const char*& token, size_t& len)
    {
        while (is_Delimiter(*cursor))
            cursor++;
        if (*cursor == '\0')
            return false;
        token = cursor;
        while (*cursor != '\0' && !is_Delimiter(*cursor))
            cursor++;
        len = static_cast<size_t>(cursor - token);
        return true;
    }

    // The type of the next token; false after the last one.
    bool next_Type(DataType& type)
    {
        const char* token;
        size_t len;
        if (!next(token, len))
            return false;
        type = Fmt2Type(token, len);
        return true;
    }

    // Where the walk is: the terminating NUL once next() returned false.
    const char* position() const { return cursor; }

private:
    static bool is_Delimiter(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '%'; }

    const char* cursor;
};

}  // namespace TVL

#endif
