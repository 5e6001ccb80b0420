/*
 * Checks the text form of a tree, in which an entry's children stand nested inside its brackets. A
 * reader walks the text once, front to back, handing out entries parent first and keeping the
 * position, the number of open brackets and a sticky failure flag. The validity checks drive it to
 * its end, add the rules on size and unique ranks, and then ask whether the whole text was used
 * up.
 */
#include "wire/serial_text.h"

#include <unordered_set>

#include "wire/topology_names.h"

namespace TVL {

namespace {

bool expect(std::string_view text, size_t& pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// Reads "[host:port:rank:kind" at pos; pos ends after the kind character.
bool read_Entry(std::string_view text, size_t& pos, SerialEntry& entry)
{
    if (!expect(text, pos, '['))
        return false;
    size_t host_start = pos;
    // The shared character test also admits '[', so the scan stops there itself.
    while (pos < text.size() && text[pos] != '[' && is_HostNameChar(text[pos]))
        ++pos;
    entry.host = text.substr(host_start, pos - host_start);
    uint64_t port, rank;
    // The limits make the narrowing casts below lossless: port 65535 passes, 65536 fails here.
    if (!is_TopologyHostName(entry.host.data(), entry.host.size()) || !expect(text, pos, ':') ||
        !read_DecimalAt(text, pos, UINT16_MAX, port) || !expect(text, pos, ':') ||
        !read_DecimalAt(text, pos, UINT32_MAX, rank) || !expect(text, pos, ':') || pos >= text.size())
        return false;
    char kind = text[pos++];
    entry.port = static_cast<uint16_t>(port);
    entry.rank = static_cast<uint32_t>(rank);
    entry.is_backend = kind == '0';
    return kind == '0' || kind == '1';
}

}  // namespace

bool SerialEntryReader::read_Next(SerialEntry& entry)
{
    // Once the root has closed nothing more is read; text left over makes is_Complete false.
    if (failed || (started && open == 0))
        return false;
    started = true;
    // Taken before this entry opens, so the root has depth 0. In "[a:1:2:1[b:3:4:0]]" a gets 0 and
    // b gets 1; b's own ']' is consumed with its entry, and the loop below takes a's.
    entry.depth = open;
    failed = !read_Entry(text, pos, entry) || (entry.is_backend && !expect(text, pos, ']'));
    if (failed)
        return false;
    if (!entry.is_backend)
        ++open;
    while (open > 0 && pos < text.size() && text[pos] == ']') {
        --open;
        ++pos;
    }
    return true;
}

bool SerialEntryReader::is_Complete() const
{
    return started && !failed && open == 0 && pos == text.size();
}

// Whether the text is valid; the deepest entry's depth in *deepest.
static bool check_Text(std::string_view text, size_t* deepest)
{
    if (text.empty() || text.size() > MaxSerialTextSize)
        return false;
    std::unordered_set<uint32_t> ranks;
    SerialEntryReader reader(text);
    SerialEntry entry;
    *deepest = 0;
    while (reader.read_Next(entry)) {
        // A rank seen twice makes the whole text invalid.
        if (!ranks.insert(entry.rank).second)
            return false;
        if (entry.depth > *deepest)
            *deepest = entry.depth;
    }
    return reader.is_Complete();
}

bool is_ValidSerialText(std::string_view text)
{
    size_t deepest;
    return check_Text(text, &deepest);
}

bool is_AcceptableSerialText(std::string_view text)
{
    size_t deepest;
    // Depths count from 0, so a limit of 3 admits depths 0 to 2, three levels.
    return check_Text(text, &deepest) && deepest < MaxSerialTextDepth;
}

}  // namespace TVL
