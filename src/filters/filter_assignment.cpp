#include "filters/filter_assignment.h"

#include <cstdlib>
#include <sstream>
#include <utility>

#include "packets/utils.h"

namespace TVL {

namespace {

typedef std::pair<size_t, size_t> Piece;

// Each piece ends at the next ";" at least an arrow's length on; the pieces
// end at the end of the text or where no "=>" follows.
bool cut_Pieces(const std::string& text, std::vector<Piece>& pieces)
{
    size_t pos = 0;
    do {
        size_t end = text.find(';', pos + 2);
        if (end == std::string::npos) {
            tvl_printf(TVL_DBG_FAIL, "missing semicolon - parse failed\n");
            return false;
        }
        pieces.push_back(Piece(pos, end - pos));
        pos = end + 1;
    } while (pos < text.size() && text.find("=>", pos) != std::string::npos);
    return true;
}

// A rank names an unsigned 32-bit rank, kept in its signed form.
int32_t rank_Of(const std::string& text)
{
    if (text == "*")
        return AnyRank;
    return static_cast<int32_t>(static_cast<uint32_t>(strtoll(text.c_str(), nullptr, 10)));
}

// An id, then the arrow and the rank as one word or two; with two, the
// second is the rank and the first is not looked at.
bool read_Piece(const std::string& piece, int32_t& rank, FilterId& id)
{
    std::istringstream in(piece);
    long long value = 0;
    std::string first, second;
    in >> value >> first >> second;
    std::string rank_text = second;
    if (second.empty()) {
        size_t arrow = first.find("=>");
        if (arrow == std::string::npos) {
            tvl_printf(TVL_DBG_FAIL, "missing arrow - parse failed\n");
            return false;
        }
        rank_text = first.substr(arrow + 2);
    }
    if (value < 0 || value > 65535) {
        tvl_printf(TVL_DBG_FAIL, "filter id %lld out of range - parse failed\n", value);
        return false;
    }
    id = static_cast<FilterId>(value);
    rank = rank_Of(rank_text);
    return true;
}

FilterId choose(const std::string& text, Rank rank, FilterId fallback, const char* which)
{
    FilterId id;
    if (find_FilterAssignment(text, static_cast<int32_t>(rank), id))
        return id;
    tvl_printf(TVL_DBG_FUNC, "Stream::find_FilterAssignment(%s) failed, using default\n", which);
    return fallback;
}

}  // namespace

int parse_FilterAssignment(const std::string& text, FilterAssignment& assignment)
{
    assignment.clear();
    std::vector<Piece> pieces;
    if (text.empty() || !cut_Pieces(text, pieces))
        return -1;
    for (const Piece& piece : pieces) {
        int32_t rank;
        FilterId id;
        if (!read_Piece(text.substr(piece.first, piece.second), rank, id)) {
            assignment.clear();
            return -1;
        }
        assignment[rank].push_back(id);
    }
    return 0;
}

bool find_FilterAssignment(const std::string& text, int32_t rank, FilterId& id)
{
    FilterAssignment assignment;
    if (parse_FilterAssignment(text, assignment) != 0)
        return false;
    auto named = assignment.find(rank);
    if (named == assignment.end())
        named = assignment.find(AnyRank);
    if (named == assignment.end())
        return false;
    id = named->second.front();
    return true;
}

StreamFilterIds choose_StreamFilters(const std::string& upstream, const std::string& sync,
                                     const std::string& downstream, Rank rank)
{
    return {choose(upstream, rank, FILTER_NULL, "upstream"), choose(sync, rank, SYNC_WAIT_FOR_ALL, "sync"),
            choose(downstream, rank, FILTER_NULL, "downstream")};
}

}  // namespace TVL
