/*
 * Runs one stream's filter function over waves of packets and adds new functions to the
 * process-wide registry. A Filter copies its registry entry when constructed, so later calls use
 * its own members and never go back to the registry. Pushing, reading the state and setting
 * parameters all take the same lock. Loading from a shared object looks up its symbols by name and
 * ends in the same registration that other callers use.
 */
#include "filters/filter.h"

#include <memory>
#include <utility>

#include "filters/filter_registry.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "zeplo/sharedobject.h"

namespace TVL {

Filter::Filter(FilterId id_) : id(id_), state(nullptr), params(Packet::NullPacket)
{
    FilterInfo info;
    // The result can be ignored: for an unknown id info keeps the null pointers from its
    // constructor, which push_packets treats as pass-through.
    FilterRegistry::get().find(id, info);
    format = std::move(info.format);
    filter_func = info.filter_func;
    state_func = info.state_func;
    release = info.release;
}

Filter::~Filter()
{
    // Entries made through register_Filter carry no release, so their state is left alone here.
    if (release != nullptr && state != nullptr)
        release(state);
}

int Filter::push_packets(std::vector<PacketPtr>& input, std::vector<PacketPtr>& output,
                         std::vector<PacketPtr>& reverse_output, const TopologyLocalInfo& view)
{
    Zeplo::MutexLock hold(lock);
    if (filter_func != nullptr) {
        filter_func(input, output, reverse_output, state, params, view);
    } else {
        output = std::move(input);
        tvl_printf(TVL_DBG_FUNC, "NULL FILTER: returning %d packets\n", static_cast<int>(output.size()));
    }
    // Drops the wave's references whatever the function did with them, and gives the vector a
    // definite state after the move above.
    input.clear();
    return 0;
}

PacketPtr Filter::get_FilterState(int32_t stream_id)
{
    Zeplo::MutexLock hold(lock);
    return state_func != nullptr ? state_func(state, stream_id) : Packet::NullPacket;
}

void Filter::set_FilterParams(const PacketPtr& packet)
{
    Zeplo::MutexLock hold(lock);
    params = packet;
}

bool Filter::register_Filter(FilterId id, FilterFunc func, FilterStateFunc state_func,
                             const std::string& format)
{
    if (FilterRegistry::get().add(id, FilterInfo(func, state_func, format)))
        return true;
    tvl_printf(TVL_DBG_FAIL, "Filter id %hu already registered\n", id);
    return false;
}

namespace {

const char* load_Error()
{
    // The text goes to a %s, which must not be given a null pointer.
    const char* text = Zeplo::SharedObject::GetErrorString();
    return text != nullptr ? text : "";
}

void* find_Symbol(const Zeplo::SharedObject& object, const std::string& name)
{
    void* symbol = object.GetSymbol(name.c_str());
    if (symbol == nullptr)
        tvl_printf(TVL_DBG_FAIL, "Zeplo::SharedObject::GetSymbol(\"%s\"): %s\n", name.c_str(), load_Error());
    return symbol;
}

}  // namespace

int Filter::load_FilterFunc(FilterId id, const std::string& path, const std::string& name)
{
    // A peer names the id: it must not take the place of a built-in filter,
    // registered or still to come.
    if (id < FIRST_DYNAMIC_FILTER_ID) {
        tvl_printf(TVL_DBG_FAIL, "Filter id %hu is kept for built-in filters\n", id);
        return -1;
    }
    std::unique_ptr<Zeplo::SharedObject> object(Zeplo::SharedObject::Load(path.c_str()));
    if (object == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "Zeplo::SharedObject::Load(\"%s\"): %s\n", path.c_str(), load_Error());
        return -1;
    }
    void* func = find_Symbol(*object, name);
    if (func == nullptr)
        return -1;
    // Looked up directly because this symbol is optional: without it get_FilterState answers
    // NullPacket. For the name "foo" the symbols are foo, foo_get_state and foo_format_string.
    void* state = object->GetSymbol((name + "_get_state").c_str());
    void* format = find_Symbol(*object, name + "_format_string");
    if (format == nullptr)
        return -1;
    // The variable holds a pointer to the text; a null one is no format.
    const char* text = *static_cast<const char* const*>(format);
    bool registered = register_Filter(id, reinterpret_cast<FilterFunc>(func),
                                      reinterpret_cast<FilterStateFunc>(state), text != nullptr ? text : "");
    // The registry entry points into the object's code, so the object has to outlive this call.
    FilterRegistry::get().keep(std::move(object));
    return registered ? 0 : -1;
}

}  // namespace TVL
