#include "processtree/stream_request.h"

#include <cstdlib>

#include "packets/utils.h"
#include "wire/protocol.h"

namespace TVL {

namespace {

// The id an assignment string gives the local rank, else the default.
FilterId assigned_Filter(const char* assignment, Rank rank, FilterId fallback, const char* which)
{
    FilterId id = fallback;
    if (assignment == nullptr || !Stream::find_FilterAssignment(assignment, rank, id)) {
        tvl_printf(TVL_DBG_FUNC, "Stream::find_FilterAssignment(%s) failed, using default\n",
                   which);
        return fallback;
    }
    return id;
}

struct StreamRequest {
    int32_t id = 0;
    int32_t* ranks = nullptr;
    uint32_t count = 0;
    FilterId upstream = FILTER_NULL;
    FilterId sync = SYNC_WAIT_FOR_ALL;
    FilterId downstream = FILTER_NULL;
    ~StreamRequest() { free(ranks); }
};

bool read_ById(Packet& request, StreamRequest& out)
{
    int32_t up = 0, sync = 0, down = 0;
    if (request.unpack("%d %ad %d %d %d", &out.id, &out.ranks, &out.count,
                                            &up, &sync, &down) != 0)
        return false;
    out.upstream = static_cast<FilterId>(up);
    out.sync = static_cast<FilterId>(sync);
    out.downstream = static_cast<FilterId>(down);
    return true;
}

bool read_ByAssignment(Packet& request, Rank rank, StreamRequest& out)
{
    char* up = nullptr;
    char* sync = nullptr;
    char* down = nullptr;
    if (request.unpack("%d %ad %s %s %s", &out.id, &out.ranks, &out.count,
                                            &up, &sync, &down) != 0)
        return false;
    out.upstream = assigned_Filter(up, rank, FILTER_NULL, "upstream");
    out.downstream = assigned_Filter(down, rank, FILTER_NULL, "downstream");
    out.sync = assigned_Filter(sync, rank, SYNC_WAIT_FOR_ALL, "sync");
    free(up);
    free(sync);
    free(down);
    return true;
}

}  // namespace

StreamPtr make_RequestedStream(Network& network, const PacketPtr& request)
{
    StreamRequest values;
    bool read = request->get_Tag() == PROT_NEW_STREAM_BY_ASSIGNMENT
                    ? read_ByAssignment(*request, network.get_LocalRank(), values)
                    : read_ById(*request, values);
    if (!read) {
        tvl_printf(TVL_DBG_FAIL, "new-stream request does not unpack\n");
        return nullptr;
    }
    // A stream of no back-ends still names its end points.
    static const Rank no_backends[1] = {0};
    const Rank* backends =
        values.ranks != nullptr ? reinterpret_cast<const Rank*>(values.ranks) : no_backends;
    return network.make_Stream(static_cast<uint32_t>(values.id), backends, values.count,
                               values.upstream, values.sync, values.downstream);
}

}  // namespace TVL
