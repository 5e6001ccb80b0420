/*
 * Turns a new-stream request from the network into a stream on this node. make_RequestedStream
 * lets requested_Filters unpack the id, the back-end ranks and the three filters, then passes them
 * to the network. A request that does not unpack gives null and no stream is made.
 */
#include "processtree/stream_request.h"

#include "packets/utils.h"
#include "processtree/unpacked.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

// Filter ids as the request gives them, by id or by assignment strings that
// are resolved for the local rank, with the defaults where they give none.
bool requested_Filters(const PacketPtr& request, Rank local, int32_t& id,
                       Unpacked<int32_t>& ranks, uint32_t& count, FilterId filters[3])
{
    // Only this tag carries filter ids as numbers; a request with any other tag is read as three
    // assignment strings.
    if (request->get_Tag() == PROT_NEW_STREAM) {
        int32_t up = 0, sync = 0, down = 0;
        if (request->unpack("%d %ad %d %d %d", &id, ranks.out(), &count, &up, &sync, &down) == -1)
            return false;
        filters[0] = static_cast<FilterId>(up);
        filters[1] = static_cast<FilterId>(sync);
        filters[2] = static_cast<FilterId>(down);
        return true;
    }
    Unpacked<char> texts[3];
    if (request->unpack("%d %ad %s %s %s", &id, ranks.out(), &count, texts[0].out(),
                        texts[1].out(), texts[2].out()) == -1)
        return false;
    const char* names[3] = {"upstream", "sync", "downstream"};
    const FilterId defaults[3] = {FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL};
    // Slots 0, 1 and 2 are upstream, sync and downstream. A string that gives nothing for this
    // rank costs only its own slot, which takes its default, and the request still succeeds.
    for (int i : {0, 2, 1}) {
        if (!Stream::find_FilterAssignment(texts[i].text(), local, filters[i])) {
            tvl_printf(TVL_DBG_FUNC, "Stream::find_FilterAssignment(%s) failed, using default\n",
                       names[i]);
            filters[i] = defaults[i];
        }
    }
    return true;
}

}  // namespace

StreamPtr make_RequestedStream(Network& network, const PacketPtr& request)
{
    int32_t id = 0;
    Unpacked<int32_t> ranks;
    uint32_t count = 0;
    FilterId filters[3] = {FILTER_NULL, SYNC_WAIT_FOR_ALL, FILTER_NULL};
    if (!requested_Filters(request, network.get_LocalRank(), id, ranks, count, filters))
        return nullptr;
    // A stream of no back-ends still names its end points.
    static const Rank no_backends[1] = {0};
    // When no rank array was unpacked, the placeholder keeps the pointer non-null and the count
    // passed below is 0, so its single entry is not counted as a back-end.
    const Rank* backends =
        ranks.get() != nullptr ? reinterpret_cast<const Rank*>(ranks.get()) : no_backends;
    return network.make_Stream(static_cast<uint32_t>(id), backends,
                               ranks.get() != nullptr ? count : 0, filters[0], filters[1],
                               filters[2]);
}

}  // namespace TVL
