// Filter-assignment strings as they arrive in a new-stream request. A string
// that parses names at least one id for every rank it has; the lookup gives
// the first id of the rank, else of "*", and the choice of a stream's
// filters gives the lookup's id or the default.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filters/filter_assignment.h"
#include "packets/utils.h"
#include "quiet_stderr.h"

using namespace TVL;

namespace {

const size_t MaxLookups = 8;

void check(bool condition, const char* what)
{
    if (!condition) {
        fuzz::quiet_Stderr(false);
        fprintf(stderr, "filter_assignment_fuzz: %s\n", what);
        abort();
    }
}

// What the lookup of the rank must give.
bool expected_Id(const FilterAssignment& parsed, int32_t rank, FilterId& id)
{
    auto named = parsed.find(rank);
    if (named == parsed.end())
        named = parsed.find(AnyRank);
    if (named == parsed.end())
        return false;
    id = named->second.front();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_OutputLevel(0);
    fuzz::prepare_QuietStderr();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::quiet_Stderr(true);
    FilterAssignment parsed;
    bool ok = parse_FilterAssignment(text, parsed) == 0;
    check(ok != parsed.empty(), "a parse that succeeded gave nothing, or one that failed kept something");
    for (const auto& entry : parsed)
        check(!entry.second.empty(), "a rank without ids");

    // A few of the ranks the string names, one it does not, and what "*"
    // stands for; each look-up parses the whole string again.
    std::vector<int32_t> ranks = {AnyRank, 0, 0x7FFFFFFF};
    for (auto entry = parsed.begin(); entry != parsed.end() && ranks.size() < MaxLookups; ++entry)
        ranks.push_back(entry->first);
    for (int32_t rank : ranks) {
        FilterId expected = 0, id = 0;
        bool named = expected_Id(parsed, rank, expected);
        check(find_FilterAssignment(text, rank, id) == named, "the lookup disagrees with the parse");
        check(!named || id == expected, "the lookup gave another id");
        StreamFilterIds chosen = choose_StreamFilters(text, text, text, static_cast<Rank>(rank));
        check(chosen.upstream == (named ? expected : FILTER_NULL) &&
                  chosen.sync == (named ? expected : SYNC_WAIT_FOR_ALL) &&
                  chosen.downstream == (named ? expected : FILTER_NULL),
              "the chosen filters are neither the named one nor the default");
    }
    fuzz::quiet_Stderr(false);
    return 0;
}
