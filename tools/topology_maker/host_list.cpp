/*
 * Reads whitespace-separated hosts, each with an optional ":count", from an open stream into a
 * HostList. Entries added before a failure stay in the list when false is returned.
 */
#include "host_list.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "topology/topology_names.h"

namespace TVL {

namespace {

// Reads the next whitespace-separated token; false at the end of the input.
// A token over MaxHostNameLength characters sets too_long.
bool read_Token(std::FILE* in, std::string& token, bool& too_long)
{
    token.clear();
    int c;
    while ((c = std::getc(in)) != EOF && std::isspace(c)) {
    }
    for (; c != EOF && !std::isspace(c); c = std::getc(in)) {
        // Tested before appending, so a token of exactly MaxHostNameLength characters passes and
        // one more stops the read. A ":count" suffix is part of that length.
        if (token.size() == MaxHostNameLength) {
            too_long = true;
            return true;
        }
        token += char(c);
    }
    return !token.empty();
}

}  // namespace

bool read_HostListStream(std::FILE* in, const std::string& source, HostList& hosts)
{
    std::string token;
    bool too_long = false;
    while (read_Token(in, token, too_long)) {
        if (too_long) {
            std::fprintf(stderr, "Error: a host in %s is longer than %zu characters\n",
                         source.c_str(), MaxHostNameLength);
            return false;
        }
        size_t colon = token.find(':');
        int32_t count = 1;
        if (colon != std::string::npos) {
            count = read_SignedDecimal(token.c_str() + colon + 1);
            token.resize(colon);
        }
        // emplace keeps an existing entry, so a repeated host builds on its earlier count: for
        // "a:2 a" the second round combines 2 with the default 1.
        auto entry = hosts.emplace(token, 0).first;
        entry->second = add_ProcessorCounts(entry->second, count);
    }
    // getc returns EOF for an error as well as for the end, so only ferror tells them apart.
    if (std::ferror(in)) {
        std::fprintf(stderr, "Error: read of %s failed with '%s'\n", source.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace TVL
