#include "filters/builtin_filters.h"

#include <cstring>
#include <functional>
#include <initializer_list>

#include "filters/filter_registry.h"
#include "filters/typed_arithmetic.h"
#include "packets/utils.h"
#include "tavlo/packet.h"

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
        {SYNC_DONT_WAIT, nullptr, ""},
    };
    for (const BuiltIn& b : table)
        registry.add(b.id, Filter::FilterInfo(b.func, nullptr, b.format));
}

}  // namespace TVL
