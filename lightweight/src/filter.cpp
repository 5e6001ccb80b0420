// The filter step of a back-end: no transformation or synchronization
// filter runs here; stream 1's update records change the topology copy.
#include <vector>

#include "lw_containers.h"
#include "lw_debug.h"
#include "lw_packet.h"
#include "lw_stream.h"
#include "lw_topology.h"
#include "wire/protocol.h"
#include "wire/update_records.h"

int Filter_push_packets(LwPacket* packet, LwVector* output, LwTopologyLocalInfo* view,
                        int upstream)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    if (packet->stream_id == TVL::TOPOLOGY_UPDATE_STREAM) {
        lw_printf(LW_DBG_DETAIL, "stream_id = 1, executing tfilter_TopoUpdate\n");
        tfilter_TopoUpdate(packet, output, view, upstream);
    } else {
        Vector_push(output, packet);
    }
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}

// Upstream the packet goes on as it came: it already holds exactly the
// records applied here. Downstream the records end here.
int tfilter_TopoUpdate(LwPacket* packet, LwVector* output, LwTopologyLocalInfo* view,
                       int upstream)
{
    lw_printf(LW_DBG_FUNC, "Function start ...\n");
    lw_printf(LW_DBG_DETAIL, "Start of topology filter update ...\n");
    std::vector<TVL::UpdateRecord> records;
    if (!TVL::read_UpdateRecords(packet->data_elements, packet->num_data_elements, records)) {
        lw_printf_always("ERROR: tfilter_TopoUpdate() - unpack(%s) failure\n", packet->fmt_str);
        Packet_delete(packet);
        return 0;
    }
    for (const TVL::UpdateRecord& record : records) {
        lw_printf(LW_DBG_DETAIL,
                  "Packet contents: type:%d prank:%u crank:%u chost:%s cport:%u arrlen:%zu \n",
                  record.kind, record.parent, record.child, record.host.c_str(), record.port,
                  records.size());
        NetworkTopology_apply_Update(view->topology, record);
    }
    if (upstream)
        Vector_push(output, packet);
    else
        Packet_delete(packet);
    lw_printf(LW_DBG_DETAIL, "End of topo filter update ...\n");
    lw_printf(LW_DBG_FUNC, "Function exit\n");
    return 0;
}
