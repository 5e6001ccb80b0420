#ifndef TAVLO_FILTERS_FILTER_ASSIGNMENT_H
#define TAVLO_FILTERS_FILTER_ASSIGNMENT_H

// Filter-assignment strings say which filter runs in which process of a
// stream: pieces "id => rank;", with rank "*" for any rank. Every process
// of the tree chooses its own filters from the same strings.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavlo/filter.h"
#include "tavlo/types.h"

namespace TVL {

// Rank to the ids named for it, in the order of the pieces.
typedef std::map<int32_t, std::vector<FilterId>> FilterAssignment;

// How "*" is kept.
const int32_t AnyRank = -1;

// 0, or -1 with the assignment empty: an empty string, a piece without its
// ";" or its "=>", an id outside 0..65535. Text after the last ";" that has
// no "=>" is ignored; a rank that is no number is 0.
int parse_FilterAssignment(const std::string& text, FilterAssignment& assignment);

// The first id named for the rank, else the first named for "*"; false
// when there is neither or the string does not parse.
bool find_FilterAssignment(const std::string& text, int32_t rank, FilterId& id);

struct StreamFilterIds {
    FilterId upstream;
    FilterId sync;
    FilterId downstream;
};

// The filters the process of that rank runs on a stream made from the three
// strings; a string that names none for it gives FILTER_NULL for the
// transformations and SYNC_WAIT_FOR_ALL for the synchronization.
StreamFilterIds choose_StreamFilters(const std::string& upstream, const std::string& sync,
                                     const std::string& downstream, Rank rank);

}  // namespace TVL

#endif
