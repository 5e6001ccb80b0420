#include "wire/datatype.h"

#include <cstring>

namespace TVL {

namespace {

struct TypeInfo {
    const char* token;
    size_t token_len;
    DataType element;
    size_t memory_size;
};

// Indexed by DataType.
const TypeInfo Types[] = {
    {"", 0, DT_UNKNOWN, 0},
    {"c", 1, DT_CHAR, 1},
    {"uc", 2, DT_UCHAR, 1},
    {"ac", 2, DT_CHAR, 1},
    {"auc", 3, DT_UCHAR, 1},
    {"s", 1, DT_STRING, sizeof(char*)},
    {"as", 2, DT_STRING, sizeof(char*)},
    {"hd", 2, DT_INT16, 2},
    {"uhd", 3, DT_UINT16, 2},
    {"ahd", 3, DT_INT16, 2},
    {"auhd", 4, DT_UINT16, 2},
    {"d", 1, DT_INT32, 4},
    {"ud", 2, DT_UINT32, 4},
    {"ad", 2, DT_INT32, 4},
    {"aud", 3, DT_UINT32, 4},
    {"ld", 2, DT_INT64, 8},
    {"uld", 3, DT_UINT64, 8},
    {"ald", 3, DT_INT64, 8},
    {"auld", 4, DT_UINT64, 8},
    {"f", 1, DT_FLOAT, 4},
    {"lf", 2, DT_DOUBLE, 8},
    {"af", 2, DT_FLOAT, 4},
    {"alf", 3, DT_DOUBLE, 8},
};
const size_t NumTypes = sizeof(Types) / sizeof(Types[0]);

const TypeInfo& info(DataType type)
{
    size_t i = static_cast<size_t>(type);
    return Types[i < NumTypes ? i : 0];
}

bool is_Delimiter(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '%';
}

}  // namespace

DataType Fmt2Type(const char* token, size_t len)
{
    for (size_t i = 1; i < NumTypes; i++)
        if (Types[i].token_len == len && memcmp(Types[i].token, token, len) == 0)
            return static_cast<DataType>(i);
    return DT_UNKNOWN;
}

DataType Fmt2Type(const char* token)
{
    return Fmt2Type(token, strlen(token));
}

bool is_ArrayType(DataType type)
{
    return type != DT_UNKNOWN && info(type).element != type;
}

DataType element_Type(DataType type)
{
    return info(type).element;
}

size_t memory_Size(DataType type)
{
    return info(type).memory_size;
}

bool FormatTokenizer::next(const char*& token, size_t& len)
{
    while (*cursor != '\0' && is_Delimiter(*cursor))
        cursor++;
    if (*cursor == '\0')
        return false;
    token = cursor;
    while (*cursor != '\0' && !is_Delimiter(*cursor))
        cursor++;
    len = static_cast<size_t>(cursor - token);
    return true;
}

bool FormatTokenizer::next_Type(DataType& type)
{
    const char* token;
    size_t len;
    if (!next(token, len))
        return false;
    type = Fmt2Type(token, len);
    return true;
}

size_t count_FormatTokens(const char* fmt)
{
    FormatTokenizer tokens(fmt);
    const char* token;
    size_t len, count = 0;
    while (tokens.next(token, len))
        count++;
    return count;
}

}  // namespace TVL
