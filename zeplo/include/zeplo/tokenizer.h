#ifndef ZEPLO_TOKENIZER_H
#define ZEPLO_TOKENIZER_H

#include <string>
#include <sys/types.h>

namespace Zeplo {

// Splits a string at any of a set of delimiter characters. The string is not
// copied and must outlive the tokenizer.
class Tokenizer {
public:
    explicit Tokenizer(const std::string& s);
    // Start index of the next token (its length in len), or -1 and len 0.
    ssize_t GetNextToken(size_t& len, const char* delimiters);

private:
    const std::string& str;
    ssize_t pos;
};

}  // namespace Zeplo

#endif
