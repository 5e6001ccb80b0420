#ifndef TAVLO_FILTERS_FILTER_REGISTRY_H
#define TAVLO_FILTERS_FILTER_REGISTRY_H

#include <map>
#include <memory>
#include <vector>

#include "filters/filter.h"
#include "zeplo/monitor.h"
#include "zeplo/sharedobject.h"

namespace TVL {

// The process's filter ids and their entries. One instance lives in the
// shared tavlo library, so that every filter loaded with dlopen registers
// into it too.
class FilterRegistry {
public:
    // Made with the built-in filters the first time it is asked for, and
    // never destroyed: threads may still make filters while the process
    // exits.
    static FilterRegistry& get();

    // False when the id has an entry already; that entry stays.
    bool add(FilterId id, const Filter::FilterInfo& info);
    // Copies the id's entry; false, and nothing added, when there is none.
    bool find(FilterId id, Filter::FilterInfo& info) const;
    // Keeps a shared object loaded for the rest of the process.
    void keep(std::unique_ptr<Zeplo::SharedObject> object);

private:
    FilterRegistry();

    mutable Zeplo::Mutex lock;
    std::map<FilterId, Filter::FilterInfo> entries;
    std::vector<std::unique_ptr<Zeplo::SharedObject>> loaded;
};

}  // namespace TVL

#endif
