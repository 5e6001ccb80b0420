/*
 * Hands out a string's tokens one by one as offset and length, treating a run of delimiters as
 * one; pos carries the place between calls.
 */
#include "zeplo/tokenizer.h"

namespace Zeplo {

Tokenizer::Tokenizer(const std::string& s) : str(s), pos(0) {}

ssize_t Tokenizer::GetNextToken(size_t& len, const char* delimiters)
{
    len = 0;
    if (pos == -1)
        return -1;
    size_t start = str.find_first_not_of(delimiters, static_cast<size_t>(pos));
    if (start == std::string::npos) {
        pos = -1;
        return -1;
    }
    size_t end = str.find_first_of(delimiters, start);
    if (end == std::string::npos)
        end = str.size();
    len = end - start;
    // With a space as delimiter, "ab c" gives 0 with length 2, 3 with length 1, then -1.
    pos = end == str.size() ? -1 : static_cast<ssize_t>(end);
    return static_cast<ssize_t>(start);
}

}  // namespace Zeplo
