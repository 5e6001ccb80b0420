/*
 * Merges performance-data answers travelling up the tree into one packet. The filter reads its
 * parameters, puts the local series in front of the incoming packets, checks each answer in place
 * and feeds the accepted ones to a Merge, whose build makes the output. Concatenation keeps every
 * rank's entries, while the other aggregations fold values position by position and record how
 * many processes they stand for as a negative rank. That rank is the weight the next merge up the
 * tree reads.
 */
#include "filters/perfdata_filter.h"

#include <cstdlib>
#include <cstring>

#include "filters/typed_arithmetic.h"
#include "packets/utils.h"
#include "tavlo/packet.h"
#include "tavlo/stream.h"
#include "topology/topology_host.h"
#include "topology/topologylocalinfo.h"

namespace TVL {

namespace A = Arithmetic;

namespace {

typedef std::vector<PacketPtr> Wave;

// Gives DT_UNKNOWN for a type without an array format; read_Config turns down
// PERFDATA_TYPE_UNKNOWN before this is asked.
DataType value_ArrayType(PerfData_Type type)
{
    switch (type) {
    case PERFDATA_TYPE_UINT64:
        return DT_UINT64_ARRAY;
    case PERFDATA_TYPE_INT64:
        return DT_INT64_ARRAY;
    case PERFDATA_TYPE_DOUBLE:
        return DT_DOUBLE_ARRAY;
    default:
        return DT_UNKNOWN;
    }
}

bool is_Type(const DataElement* e, DataType type)
{
    return e != nullptr && e->get_Type() == type;
}

// Calls op(T()) with the C++ type a metric's values read as.
template <class Op>
void visit_Type(PerfData_Type type, Op&& op)
{
    // The argument passed to op is only a type tag: callers take its decltype to pick an instance
    // of combine or finish, and its zero value is not used.
    switch (type) {
    case PERFDATA_TYPE_UINT64:
        op(uint64_t());
        break;
    case PERFDATA_TYPE_INT64:
        op(int64_t());
        break;
    default:
        op(double());
        break;
    }
}

// Reinterprets the stored bits as T, with no numeric conversion; memcpy does this without breaking
// aliasing rules. It is the inverse of the function below.
template <typename T>
T as(perfdata_t v)
{
    T t;
    memcpy(&t, &v, sizeof t);
    return t;
}

template <typename T>
perfdata_t of(T t)
{
    perfdata_t v;
    memcpy(&v, &t, sizeof t);
    return v;
}

// What the filter's parameters ask for.
struct Config {
    int32_t metric = 0;
    int32_t context = 0;
    int32_t aggr_id = 0;
    int32_t stream_id = 0;
    PerfData_Type type = PERFDATA_TYPE_UNKNOWN;
};

bool read_Config(PacketPtr& params, Config& config)
{
    if (params == nullptr ||
        params->unpack("%d %d %d %d", &config.metric, &config.context, &config.aggr_id, &config.stream_id) != 0) {
        tvl_printf_always("ERROR: configuration params not set\n");
        return false;
    }
    // The metric number comes from a packet, so it is checked before it indexes the table.
    config.type = is_PerfDataMetric(config.metric) ? PerfDataMetrics[config.metric].type : PERFDATA_TYPE_UNKNOWN;
    if (config.type == PERFDATA_TYPE_UNKNOWN) {
        tvl_printf_always("ERROR: bad metric type\n");
        return false;
    }
    return true;
}

// The merged answer so far.
class Merge {
public:
    Merge(const Config& c) : config(c), concat(c.aggr_id == FILTER_ARRAY_CONCAT) {}

    // Needs an answer with at least one value. The counts add up to the number of values, so such
    // an answer has an entry and ranks[0] can be read.
    void add(const PerfDataAnswer& answer)
    {
        if (concat) {
            ranks.insert(ranks.end(), answer.ranks, answer.ranks + answer.num_entries);
            counts.insert(counts.end(), answer.counts, answer.counts + answer.num_entries);
            for (uint32_t i = 0; i < answer.num_values; i++)
                values.push_back(answer.value(i));
            return;
        }
        // 64 bits: a peer's -2147483648 negates, and weights add up.
        int64_t weight = answer.ranks[0] < 0 ? -static_cast<int64_t>(answer.ranks[0]) : 1;
        // A plain rank weighs 1 and a combined answer weighs its process count: ranks 3 and -4
        // make 5.
        total_weight += weight;
        visit_Type(config.type, [&](auto t) { combine<decltype(t)>(answer, weight); });
    }

    PacketPtr build(const Packet& first)
    {
        if (!concat) {
            visit_Type(config.type, [&](auto t) { finish<decltype(t)>(); });
            // A total of 5 is written as rank -5, which add reads back as weight 5. Totals beyond
            // INT32_MAX are capped at INT32_MIN. If nothing was added, the result is one entry
            // with rank 0 and count 0.
            ranks.assign(1, total_weight > INT32_MAX ? INT32_MIN : static_cast<int32_t>(-total_weight));
            counts.assign(1, static_cast<int32_t>(values.size()));
        }
        // The output packet owns these.
        void* out_ranks = copy_Out(ranks.data(), ranks.size() * sizeof(int32_t), "rank");
        void* out_counts = copy_Out(counts.data(), counts.size() * sizeof(int32_t), "nelems");
        void* out_values = copy_Out(values.data(), values.size() * sizeof(perfdata_t), "data");
        // A null copy means failure only when its vector had something to copy. The arrays have no
        // owner yet, so all three are freed here; free accepts null.
        if ((!ranks.empty() && out_ranks == nullptr) || (!counts.empty() && out_counts == nullptr) ||
            (!values.empty() && out_values == nullptr)) {
            free(out_ranks);
            free(out_counts);
            free(out_values);
            return Packet::NullPacket;
        }
        uint32_t num_ranks = static_cast<uint32_t>(ranks.size());
        uint32_t num_counts = static_cast<uint32_t>(counts.size());
        uint32_t num_values = static_cast<uint32_t>(values.size());
        const void* data[] = {out_ranks, &num_ranks, out_counts, &num_counts, out_values, &num_values};
        PacketPtr packet = std::make_shared<Packet>(first.get_StreamId(), first.get_Tag(), data,
                                                    perfdata_AnswerFormat(config.type));
        // Set before the error check, so that a packet dropped there also takes its arrays with
        // it.
        packet->set_DestroyData(true);
        if (packet->has_Error()) {
            tvl_printf(TVL_DBG_FAIL, "new packet() fail\n");
            return Packet::NullPacket;
        }
        return packet;
    }

private:
    template <typename T>
    void combine(const PerfDataAnswer& answer, int64_t weight)
    {
        // Answers may differ in length: the result grows to the longest one, and a shorter answer
        // touches only its leading positions.
        if (values.size() < answer.num_values) {
            perfdata_t start;
            start.u = config.aggr_id == FILTER_MIN ? ~uint64_t(0) : 0;
            values.resize(answer.num_values, start);
        }
        for (uint32_t j = 0; j < answer.num_values; j++) {
            T acc = as<T>(values[j]);
            T v = as<T>(answer.value(j));
            switch (config.aggr_id) {
            case FILTER_SUM:
                acc = A::add(acc, v);
                break;
            case FILTER_MIN:
                acc = A::min(acc, v);
                break;
            case FILTER_MAX:
                acc = A::max(acc, v);
                break;
            case FILTER_AVG:
                // Sums weighted values, which finish divides by the total weight. A value 10 from
                // one process and an average 4 from rank -2 give 10 + 8 = 18, and 18 / 3 = 6.
                acc = A::add(acc, A::multiply(v, static_cast<T>(weight)));
                break;
            default:
                break;
            }
            values[j] = of(acc);
        }
    }

    template <typename T>
    void finish()
    {
        // The weight is 0 only when no answer was added, and dividing by it must be avoided.
        if (config.aggr_id != FILTER_AVG || total_weight == 0)
            return;
        for (perfdata_t& v : values)
            v = of(A::divide(as<T>(v), static_cast<T>(total_weight)));
    }

    static void* copy_Out(const void* from, size_t bytes, const char* what)
    {
        // Null here means nothing to copy, not a failure; build tells the two apart by the
        // vector's size.
        if (bytes == 0)
            return nullptr;
        void* to = malloc(bytes);
        if (to == nullptr) {
            tvl_printf_always("ERROR: malloc output %s array failed\n", what);
            return nullptr;
        }
        memcpy(to, from, bytes);
        return to;
    }

    // Held by reference, so the Config must outlive the Merge.
    const Config& config;
    const bool concat;
    int64_t total_weight = 0;
    std::vector<int32_t> ranks;
    std::vector<int32_t> counts;
    std::vector<perfdata_t> values;
};

}  // namespace

perfdata_t PerfDataAnswer::value(uint32_t i) const
{
    perfdata_t v;
    // Copying the bytes makes the read independent of the array's alignment.
    memcpy(&v, values + static_cast<size_t>(i) * sizeof v, sizeof v);
    return v;
}

bool read_PerfDataAnswer(const Packet& packet, PerfData_Type type, PerfDataAnswer& answer)
{
    const DataElement* ranks = packet[0];
    const DataElement* counts = packet[1];
    const DataElement* values = packet[2];
    if (packet.get_NumDataElements() != 3 || !is_Type(ranks, DT_INT32_ARRAY) || !is_Type(counts, DT_INT32_ARRAY) ||
        !is_Type(values, value_ArrayType(type)) || ranks->length != counts->length)
        return false;
    // These pointers lead into the packet's own arrays, so the answer is usable only while the
    // packet lives.
    answer.ranks = reinterpret_cast<const int32_t*>(ranks->val.ptr);
    answer.counts = reinterpret_cast<const int32_t*>(counts->val.ptr);
    answer.num_entries = ranks->length;
    answer.values = static_cast<const char*>(values->val.ptr);
    answer.num_values = values->length;
    // The sum is 64 bits wide so that large 32-bit counts cannot wrap round to a matching total.
    // Counts 2 and 3 need exactly 5 values.
    uint64_t total = 0;
    for (uint32_t i = 0; i < answer.num_entries; i++) {
        if (answer.counts[i] < 0)
            return false;
        total += static_cast<uint64_t>(answer.counts[i]);
    }
    return total == answer.num_values;
}

void tfilter_PerfDataAggr(Wave& input, Wave& output, Wave&, void*&, PacketPtr& params, const TopologyLocalInfo& view)
{
    if (input.empty())
        return;
    TopologyHost* network = view.get_Network();
    // A back-end's single packet has nothing to merge with and goes on unchanged, before the
    // parameters are looked at.
    if (network != nullptr && network->is_LocalNodeBackEnd() && input.size() == 1) {
        output.push_back(input[0]);
        return;
    }
    Config config;
    if (!read_Config(params, config))
        return;
    StreamPtr measured = network != nullptr ? network->find_Stream(static_cast<uint32_t>(config.stream_id)) : nullptr;
    if (measured == nullptr) {
        tvl_printf(TVL_DBG_FAIL, "stream %d lookup failed\n", config.stream_id);
        return;
    }
    Wave answers;
    // Only processes that are not back-ends add their own series here, ahead of the input. The
    // network cannot be null at this point, since measured would then have been null too.
    if (!network->is_LocalNodeBackEnd())
        answers.push_back(measured->collect_PerfData(config.metric, config.context, input[0]->get_StreamId()));
    answers.insert(answers.end(), input.begin(), input.end());
    Merge merge(config);
    for (const PacketPtr& packet : answers) {
        PerfDataAnswer answer;
        if (packet == nullptr)
            continue;
        if (!read_PerfDataAnswer(*packet, config.type, answer)) {
            tvl_printf(TVL_DBG_FAIL, "tfilter_PerfDataAggr: answer of format %s refused\n", packet->get_FormatString());
            continue;
        }
        // An answer without values may have no entry for add to read, and it must not add to the
        // weight.
        if (answer.num_values > 0)
            merge.add(answer);
    }
    // The first input packet supplies the stream id and tag, even if its own answer was refused.
    PacketPtr merged = merge.build(*input[0]);
    if (merged != nullptr)
        output.push_back(merged);
}

}  // namespace TVL
