#ifndef TAVLO_FILTERS_BUILTIN_FILTERS_H
#define TAVLO_FILTERS_BUILTIN_FILTERS_H

#include "filters/filter.h"

namespace TVL {

class FilterRegistry;

// Enters the built-in filters into a registry being made.
void register_BuiltInFilters(FilterRegistry& registry);

}  // namespace TVL

#endif
