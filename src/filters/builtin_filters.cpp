#include "filters/builtin_filters.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "filters/filter_registry.h"
#include "filters/perfdata_filter.h"
#include "filters/sync_filters.h"
#include "filters/topology_update_filters.h"
#include "filters/typed_arithmetic.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "zeplo/assert.h"

namespace TVL {

namespace A = Arithmetic;

namespace {

typedef std::vector<PacketPtr> Wave;

void print_InvalidType(const char* filter, int code, const Packet& packet)
{
    tvl_printf_always("ERROR: %s() - invalid packet type: %d (%s)\n", filter, code, packet.get_FormatString());
}

// The code of a format that is "%" and one token: "%d" gives DT_INT32,
// "%d %d" none.
DataType format_Code(const char* fmt)
{
    return fmt[0] == '%' ? Fmt2Type(fmt + 1) : DT_UNKNOWN;
}

// Whether the packet holds exactly values of these types.
bool holds(const Packet& packet, std::initializer_list<DataType> types)
{
    if (packet.get_NumDataElements() != types.size())
        return false;
    unsigned int i = 0;
    for (DataType type : types)
        if (packet[i++]->get_Type() != type)
            return false;
    return true;
}

// Whether every packet carries the first packet's format with values the
// test takes; otherwise prints the invalid-type line of the first that
// does not, with the code code_Of gives its format.
bool wave_Fits(const char* filter, const Wave& input, DataType (*code_Of)(const char*),
               const std::function<bool(const Packet&)>& takes)
{
    const char* fmt = input[0]->get_FormatString();
    for (const PacketPtr& p : input) {
        if (strcmp(p->get_FormatString(), fmt) != 0 || !takes(*p)) {
            print_InvalidType(filter, code_Of(p->get_FormatString()), *p);
            return false;
        }
    }
    return true;
}

// A packet of the first packet's stream and tag holding one value per
// pointer.
PacketPtr reply(const Packet& first, const char* fmt, std::initializer_list<const void*> values)
{
    return std::make_shared<Packet>(first.get_StreamId(), first.get_Tag(),
                                    const_cast<const void**>(values.begin()), fmt);
}

template <typename T>
T first_Value(const PacketPtr& packet)
{
    return A::value_Of<T>(*(*packet)[0]);
}

struct Sum {
    template <typename T>
    static T apply(T acc, T value) { return A::add(acc, value); }
};
struct Max {
    template <typename T>
    static T apply(T acc, T value) { return A::max(acc, value); }
};
struct Min {
    template <typename T>
    static T apply(T acc, T value) { return A::min(acc, value); }
};

// One scalar of one format per packet, folded from the first value on.
template <class Op>
void reduce_Scalars(const char* filter, const Wave& input, Wave& output)
{
    if (input.empty())
        return;
    const Packet& first = *input[0];
    DataType code = format_Code(first.get_FormatString());
    if (!wave_Fits(filter, input, format_Code,
                   [code](const Packet& p) { return A::is_Scalar(code) && holds(p, {code}); }))
        return;
    A::visit_Scalar(code, [&](auto type) {
        typedef typename decltype(type)::type T;
        T acc = first_Value<T>(input[0]);
        for (size_t i = 1; i < input.size(); i++)
            acc = Op::apply(acc, first_Value<T>(input[i]));
        output.push_back(reply(first, first.get_FormatString(), {&acc}));
    });
}

// "%c %d", "%uc %d", ... "%lf %d" give their value's code; anything else
// none.
DataType average_Code(const char* fmt)
{
    static const char Count[] = " %d";
    const size_t count_len = sizeof Count - 1;
    size_t len = strlen(fmt);
    if (fmt[0] != '%' || len <= count_len + 1 || strcmp(fmt + len - count_len, Count) != 0)
        return DT_UNKNOWN;
    DataType code = Fmt2Type(fmt + 1, len - count_len - 1);
    return A::is_Scalar(code) ? code : DT_UNKNOWN;
}

// Whether the values of a packet of that format, encoded, stay within the
// size a packet may have.
bool fits_OnePacket(const char* fmt, size_t value_bytes)
{
    return value_bytes <= MaxPacketSize - (PacketFormatOffset + strlen(fmt) + 1);
}

// The bytes of an array's elements on the wire.
size_t array_Bytes(const DataElement& e)
{
    DataType element = element_Type(e.get_Type());
    if (element != DT_STRING)
        return e.length * memory_Size(element);
    char* const* strings = reinterpret_cast<char* const*>(e.val.ptr);
    size_t bytes = 0;
    for (uint32_t i = 0; i < e.length; i++)
        bytes += 4 + strlen(strings[i]) + 1;
    return bytes;
}

char* copy_String(const char* s)
{
    char* copy = strdup(s);
    ZEPLO_ASSERT(copy != NULL);
    return copy;
}

// The arrays one after the other in one fresh array; strings are copied.
void* join_Arrays(const std::vector<const DataElement*>& arrays, DataType element, size_t count)
{
    if (count == 0)
        return nullptr;
    size_t size = memory_Size(element);
    char* joined = static_cast<char*>(malloc(count * size));
    ZEPLO_ASSERT(joined != NULL);
    char* at = joined;
    for (const DataElement* e : arrays) {
        if (element == DT_STRING) {
            char* const* strings = reinterpret_cast<char* const*>(e->val.ptr);
            for (uint32_t i = 0; i < e->length; i++)
                reinterpret_cast<char**>(at)[i] = copy_String(strings[i]);
        } else if (e->length > 0) {
            memcpy(at, e->val.ptr, e->length * size);
        }
        at += e->length * size;
    }
    return joined;
}

// One packet's equivalence classes: a value and a member count per class,
// and the members of all classes, class after class.
struct EqClasses {
    const uint32_t* values;
    const uint32_t* counts;
    const uint32_t* members;
    uint32_t num_classes;
};

const uint32_t* uint32_Array(const DataElement& e)
{
    return reinterpret_cast<const uint32_t*>(e.val.ptr);
}

// False for a packet that is not three "%aud" arrays, whose value and count
// arrays differ in length, or whose counts need more members than it has.
bool read_Classes(const Packet& p, EqClasses& classes)
{
    if (!holds(p, {DT_UINT32_ARRAY, DT_UINT32_ARRAY, DT_UINT32_ARRAY}) || p[0]->length != p[1]->length)
        return false;
    classes = {uint32_Array(*p[0]), uint32_Array(*p[1]), uint32_Array(*p[2]), p[0]->length};
    uint64_t needed = 0;
    for (uint32_t i = 0; i < classes.num_classes; i++)
        needed += classes.counts[i];
    return needed <= p[2]->length;
}

void print_Class(size_t i, uint32_t value, const uint32_t* members, uint32_t count)
{
    if (OutputLevel.load(std::memory_order_relaxed) < TVL_DBG_FUNC)
        return;
    char head[96];
    snprintf(head, sizeof head, "\tclass %d: val = %u, nMems = %u, mems = ", static_cast<int>(i), value, count);
    std::string line(head);
    for (uint32_t m = 0; m < count; m++)
        line += std::to_string(static_cast<int32_t>(members[m])) + " ";
    tvl_printf(TVL_DBG_FUNC, "%s\n", line.c_str());
}

// Room for n values, null when n is 0.
uint32_t* new_Values(size_t n)
{
    if (n == 0)
        return nullptr;
    uint32_t* values = static_cast<uint32_t*>(malloc(n * sizeof(uint32_t)));
    ZEPLO_ASSERT(values != NULL);
    return values;
}

}  // namespace

void tfilter_Sum(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    reduce_Scalars<Sum>("tfilter_Sum", input, output);
}

void tfilter_Max(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    reduce_Scalars<Max>("tfilter_Max", input, output);
}

void tfilter_Min(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    reduce_Scalars<Min>("tfilter_Min", input, output);
}

// The sum of the weighted values is taken wider than the values, so that
// neither the products nor their sum wrap before the division.
void tfilter_Avg(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    if (input.empty())
        return;
    const Packet& first = *input[0];
    DataType code = average_Code(first.get_FormatString());
    if (!wave_Fits("tfilter_Avg", input, average_Code,
                   [code](const Packet& p) { return A::is_Scalar(code) && holds(p, {code, DT_INT32}); }))
        return;
    A::visit_Scalar(code, [&](auto type) {
        typedef typename decltype(type)::type T;
        typedef A::Accumulator<T> S;
        S sum = 0;
        int64_t total = 0;
        for (const PacketPtr& p : input) {
            int32_t count = A::value_Of<int32_t>(*(*p)[1]);
            sum = A::add(sum, A::multiply(static_cast<S>(first_Value<T>(p)), static_cast<S>(count)));
            total = A::add<int64_t>(total, count);
        }
        T average = total != 0 ? static_cast<T>(A::divide(sum, static_cast<S>(total))) : T(0);
        int32_t count = static_cast<int32_t>(total);
        output.push_back(reply(first, first.get_FormatString(), {&average, &count}));
    });
}

void tfilter_ArrayConcat(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    static const char Name[] = "tfilter_ArrayConcat";
    if (input.empty())
        return;
    const Packet& first = *input[0];
    const char* fmt = first.get_FormatString();
    DataType code = format_Code(fmt);
    if (!wave_Fits(Name, input, format_Code, [code](const Packet&) { return is_ArrayType(code); }))
        return;
    DataType element = element_Type(code);
    std::vector<const DataElement*> arrays;
    size_t count = 0;
    size_t bytes = 4;
    for (const PacketPtr& p : input) {
        if (!holds(*p, {code})) {
            tvl_printf_always("ERROR: %s() - unpack(%s) failure\n", Name, p->get_FormatString());
            continue;
        }
        const DataElement* e = (*p)[0];
        arrays.push_back(e);
        count += e->length;
        bytes += array_Bytes(*e);
    }
    if (!fits_OnePacket(fmt, bytes)) {
        tvl_printf_always("ERROR: %s() - %zu elements in %zu bytes do not fit one packet\n", Name, count, bytes);
        return;
    }
    void* joined = join_Arrays(arrays, element, count);
    uint32_t n = static_cast<uint32_t>(count);
    PacketPtr packet = reply(first, fmt, {joined, &n});
    packet->set_DestroyData(true);
    output.push_back(packet);
}

// Two passes over the wave: the first counts each value's members, which
// gives every value its place in the output, the second copies the members
// there. No member is held anywhere but in the output.
void tfilter_IntEqClass(Wave& input, Wave& output, Wave&, void*&, PacketPtr&, const TopologyLocalInfo&)
{
    static const char Name[] = "tfilter_IntEqClass";
    static const char Format[] = "%aud %aud %aud";
    if (input.empty())
        return;
    std::vector<EqClasses> wave(input.size());
    for (size_t i = 0; i < input.size(); i++) {
        if (!read_Classes(*input[i], wave[i])) {
            print_InvalidType(Name, format_Code(input[i]->get_FormatString()), *input[i]);
            return;
        }
    }

    struct Slot {
        size_t count;
        size_t next;
    };
    std::map<uint32_t, Slot> slots;
    size_t num_members = 0;
    for (const EqClasses& c : wave) {
        const uint32_t* members = c.members;
        for (uint32_t i = 0; i < c.num_classes; i++) {
            print_Class(i, c.values[i], members, c.counts[i]);
            members += c.counts[i];
            slots[c.values[i]].count += c.counts[i];
            num_members += c.counts[i];
        }
    }
    size_t num_classes = slots.size();
    if (!fits_OnePacket(Format, 3 * 4 + 4 * (2 * num_classes + num_members))) {
        tvl_printf_always("ERROR: %s() - %zu classes of %zu members do not fit one packet\n", Name, num_classes,
                          num_members);
        return;
    }

    // The output packet owns these.
    uint32_t* values = new_Values(num_classes);
    uint32_t* counts = new_Values(num_classes);
    uint32_t* members = new_Values(num_members);
    size_t k = 0, at = 0;
    for (auto& slot : slots) {
        values[k] = slot.first;
        counts[k++] = static_cast<uint32_t>(slot.second.count);
        slot.second.next = at;
        at += slot.second.count;
    }
    for (const EqClasses& c : wave) {
        const uint32_t* from = c.members;
        for (uint32_t i = 0; i < c.num_classes; i++) {
            Slot& slot = slots[c.values[i]];
            std::copy(from, from + c.counts[i], members + slot.next);
            slot.next += c.counts[i];
            from += c.counts[i];
        }
    }
    tvl_printf(TVL_DBG_FUNC, "tfilter_IntEqClass: returning\n");
    at = 0;
    for (k = 0; k < num_classes; k++) {
        print_Class(k, values[k], members + at, counts[k]);
        at += counts[k];
    }
    uint32_t n_classes = static_cast<uint32_t>(num_classes), n_members = static_cast<uint32_t>(num_members);
    PacketPtr packet = reply(*input[0], Format, {values, &n_classes, counts, &n_classes, members, &n_members});
    packet->set_DestroyData(true);
    output.push_back(packet);
}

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
        {FILTER_SUM, tfilter_Sum, ""},
        {FILTER_AVG, tfilter_Avg, ""},
        {FILTER_MAX, tfilter_Max, ""},
        {FILTER_MIN, tfilter_Min, ""},
        {FILTER_ARRAY_CONCAT, tfilter_ArrayConcat, ""},
        {FILTER_TOPO_UPDATE, tfilter_TopoUpdate, ""},
        {FILTER_TOPO_UPDATE_DOWN, tfilter_TopoUpdateDown, ""},
        {FILTER_INT_EQ_CLASS, tfilter_IntEqClass, "%aud %aud %aud"},
        {FILTER_PERF_DATA, tfilter_PerfDataAggr, ""},
        {SYNC_DONT_WAIT, nullptr, ""},
    };
    for (const BuiltIn& b : table)
        registry.add(b.id, Filter::FilterInfo(b.func, nullptr, b.format));
    // The waiting synchronization filters hold packets in their state.
    registry.add(SYNC_WAIT_FOR_ALL, Filter::FilterInfo(syncfilter_WaitAll, nullptr, "", release_WaitAllState));
    registry.add(SYNC_TIME_OUT, Filter::FilterInfo(syncfilter_Timeout, nullptr, "", release_TimeoutState));
}

}  // namespace TVL
