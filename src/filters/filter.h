#ifndef TAVLO_FILTERS_FILTER_H
#define TAVLO_FILTERS_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tavlo/error.h"
#include "tavlo/filter.h"
#include "tavlo/types.h"
#include "zeplo/monitor.h"

namespace TVL {

// One filter of one stream in this process, made from the registry's entry
// for its id. Its lock serialises everything that touches its state and
// parameters: the connection threads, the application's thread and the
// event-detection thread may all push into the same stream.
class Filter : public Error {
public:
    // Frees what a filter function left in its state.
    typedef void (*StateRelease)(void* state);

    // One registry entry. The format is what the filter expects; it is kept
    // and never compared with a packet. A built-in filter that keeps state
    // gives the release that frees it with the filter.
    struct FilterInfo {
        FilterInfo() : filter_func(nullptr), state_func(nullptr), release(nullptr) {}
        FilterInfo(FilterFunc func, FilterStateFunc state, const std::string& fmt,
                   StateRelease release_state = nullptr)
            : filter_func(func), state_func(state), format(fmt), release(release_state)
        {
        }

        FilterFunc filter_func;
        FilterStateFunc state_func;
        std::string format;
        StateRelease release;
    };

    // An id the registry does not know gives a filter without function,
    // which passes its input on as FILTER_NULL does. A later registration
    // of the id does not change filters made before it.
    explicit Filter(FilterId id);
    ~Filter() override;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // Runs one wave under the filter's lock and empties the input. Without
    // a function the output becomes the input. Always 0.
    int push_packets(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                     std::vector<PacketPtr>& reverse_output, const TopologyLocalInfo& view);
    // The state function's packet for the stream, or Packet::NullPacket
    // when the filter has none. Waits for a run in progress.
    PacketPtr get_FilterState(int32_t stream_id);
    // Takes effect at the next run; waits for a run in progress.
    void set_FilterParams(const PacketPtr& params);

    FilterId get_Id() const { return id; }
    const std::string& get_FormatString() const { return format; }

    // Adds an entry for an id the registry does not have yet; false, and
    // the entry stays as it was, when it has one.
    static bool register_Filter(FilterId id, FilterFunc func, FilterStateFunc state_func,
                                const std::string& format);
    // Loads the filter `name` from the shared object at path and registers
    // it under id: 0, or -1 when the object, the function or its format
    // variable is missing, or the id is taken or below the dynamic ids. A
    // loaded object stays loaded.
    static int load_FilterFunc(FilterId id, const std::string& path, const std::string& name);

private:
    static const unsigned int FilterLockTries = 40;

    const FilterId id;
    // The filter function's own; freed with the filter only by its entry's
    // release, when it has one.
    void* state;
    // Every child connection's receiving thread runs the filter for each
    // packet it brings: a taker tries a while before it sleeps.
    Zeplo::Mutex lock{FilterLockTries};
    PacketPtr params;
    std::string format;
    FilterFunc filter_func;
    FilterStateFunc state_func;
    StateRelease release;
};

}  // namespace TVL

#endif
