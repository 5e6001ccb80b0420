/*
 * Answers a port update with this process's listening port and leaves every other parent packet to
 * the plain child side. proc_PacketFromParent selects by tag, and proc_PortUpdate writes one
 * record to the port update stream and flushes it. That stream must already be known in this
 * process when the request arrives, otherwise the answer is -1.
 */
#include "processtree/rshchildnode.h"

#include "packets/utils.h"
#include "wire/protocol.h"
#include "wire/update_records.h"

namespace TVL {

RSHChildNode::RSHChildNode(Network& network_, const std::string& host, Rank rank_,
                           const std::string& parent_host, Port parent_port, Rank parent_rank)
    : CommunicationNode(host, UnknownPort, rank_),
      ChildNode(network_, host, rank_, parent_host, parent_port, parent_rank)
{
}

int RSHChildNode::proc_PacketFromParent(const PacketPtr& packet)
{
    if (packet->get_Tag() != PROT_PORT_UPDATE)
        return ChildNode::proc_PacketFromParent(packet);
    // A virtual call: in an RSHInternalNode it reaches that class's override, which may pass the
    // request to children instead.
    int result = proc_PortUpdate(packet);
    if (result == -1)
        tvl_printf(TVL_DBG_FAIL, "proc_PortUpdate() failed\n");
    return result;
}

// One port record; an internal node's own send counts nothing on the
// stream.
int RSHChildNode::proc_PortUpdate(const PacketPtr&)
{
    StreamPtr answers = known_Stream(PORT_UPDATE_STREAM);
    if (!answers)
        return -1;
    // Each array holds one entry, so this is a single record.
    int32_t kind = UPDATE_PORT;
    uint32_t parent = UnknownRank;
    uint32_t child = rank;
    char no_host[] = "NULL";
    char* hosts[1] = {no_host};
    uint16_t local_port = network.get_LocalPort();
    int sent = network.is_LocalNodeInternal()
                   ? answers->send_internal(PROT_TOPOLOGY_UPDATE, UpdateRecordFormat, &kind, 1,
                                            &parent, 1, &child, 1, hosts, 1, &local_port, 1)
                   : answers->send(PROT_TOPOLOGY_UPDATE, UpdateRecordFormat, &kind, 1, &parent,
                                   1, &child, 1, hosts, 1, &local_port, 1);
    if (sent == -1 || answers->flush() == -1)
        return -1;
    return 0;
}

}  // namespace TVL
