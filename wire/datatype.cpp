#include "wire/datatype.h"

#include <cstring>

namespace TVL {

DataType Fmt2Type(const char* token)
{
    return Fmt2Type(token, strlen(token));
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
