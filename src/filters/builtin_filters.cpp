#include "filters/builtin_filters.h"

#include "filters/filter_registry.h"

namespace TVL {

void register_BuiltInFilters(FilterRegistry& registry)
{
    struct BuiltIn {
        FilterId id;
        FilterFunc func;
        const char* format;
    };
    // Without a function a filter passes its input on.
    const BuiltIn table[] = {
        {FILTER_NULL, nullptr, ""},
        {SYNC_DONT_WAIT, nullptr, ""},
    };
    for (const BuiltIn& b : table)
        registry.add(b.id, Filter::FilterInfo(b.func, nullptr, b.format));
}

}  // namespace TVL
