/*
 * Holds the character, host name and decimal rules for topology text. The decimal readers work on
 * a length-bounded range, need no terminating NUL, and report overflow instead of wrapping.
 */
#include "wire/topology_names.h"

namespace TVL {

static bool is_Digit(char c) { return c >= '0' && c <= '9'; }

static bool is_Alnum(char c)
{
    return is_Digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_HostNameChar(char c)
{
    return is_Alnum(c) || c == '-' || c == '.' || c == '_' || c == '[' || c == '"';
}

bool is_TopologyHostName(const char* name, size_t len)
{
    if (len == 0 || len > MaxHostNameLength || !is_Alnum(name[0]))
        return false;
    bool digits_only = true;
    for (size_t i = 0; i < len; i++) {
        if (!is_HostNameChar(name[i]) || name[i] == '[')
            return false;
        digits_only = digits_only && is_Digit(name[i]);
    }
    // A name of digits alone passes only with a leading zero and a further digit: "012" passes,
    // "12" and "0" do not.
    return !digits_only || (len > 1 && name[0] == '0');
}

DecimalRead read_Decimal(const char* text, size_t len, uint64_t max, uint64_t& value)
{
    DecimalRead read = {0, false};
    value = 0;
    for (; read.digits < len && is_Digit(text[read.digits]); read.digits++) {
        uint64_t digit = static_cast<uint64_t>(text[read.digits] - '0');
        // Tests before multiplying, so nothing wraps. With max 65535 and value 6553, digit 5 fits
        // since 65530 / 10 is 6553, but digit 6 gives 6552 and overflows. Later digits are still
        // counted, with value held at max.
        if (read.overflow || digit > max || value > (max - digit) / 10) {
            read.overflow = true;
            value = max;
        } else {
            value = value * 10 + digit;
        }
    }
    return read;
}

bool read_DecimalAt(std::string_view text, size_t& pos, uint64_t max, uint64_t& value)
{
    // Needs pos <= text.size(), or the remaining length wraps. On overflow pos still moves past
    // the digits.
    DecimalRead read = read_Decimal(text.data() + pos, text.size() - pos, max, value);
    pos += read.digits;
    return read.digits > 0 && !read.overflow;
}

}  // namespace TVL
