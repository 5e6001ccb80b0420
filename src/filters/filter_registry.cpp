/*
 * Maps filter ids to their entries under one lock. The first call of get builds the single
 * instance, and the built-in filters are entered before any caller can add or find.
 */
#include "filters/filter_registry.h"

#include <utility>

#include "filters/builtin_filters.h"

namespace TVL {

FilterRegistry& FilterRegistry::get()
{
    static FilterRegistry* registry = new FilterRegistry();
    return *registry;
}

FilterRegistry::FilterRegistry()
{
    // Passes the instance itself, since calling get from here would re-enter the unfinished static
    // initialisation.
    register_BuiltInFilters(*this);
}

bool FilterRegistry::add(FilterId id, const Filter::FilterInfo& info)
{
    Zeplo::MutexLock hold(lock);
    return entries.emplace(id, info).second;
}

bool FilterRegistry::find(FilterId id, Filter::FilterInfo& info) const
{
    Zeplo::MutexLock hold(lock);
    auto it = entries.find(id);
    if (it == entries.end())
        return false;
    info = it->second;
    return true;
}

void FilterRegistry::keep(std::unique_ptr<Zeplo::SharedObject> object)
{
    Zeplo::MutexLock hold(lock);
    loaded.push_back(std::move(object));
}

}  // namespace TVL
