#ifndef TAVLO_TOPOLOGY_HOST_H
#define TAVLO_TOPOLOGY_HOST_H

#include <cstdint>
#include <memory>
#include <string>

#include "tavlo/types.h"

namespace TVL {

class Event;
class TimeoutTable;

// What a topology and its routing table need from the process's network.
// The network implements it; tests give a double.
class TopologyHost {
public:
    virtual ~TopologyHost() {}

    // Records a back-end the topology learned; an entry of the same rank is
    // replaced.
    virtual bool put_EndPoint(const std::string& host, Port port, Rank rank) = 0;
    virtual bool delete_EndPoint(Rank rank) = 0;
    // The connection to the peer of that rank, or the null handle.
    virtual PeerNodePtr get_PeerNode(Rank rank) = 0;

    virtual std::string get_LocalHostName() const = 0;
    virtual Port get_LocalPort() const = 0;
    virtual Rank get_LocalRank() const = 0;
    virtual bool is_LocalNodeFrontEnd() const = 0;

    // For the topology-update appliers and filters. The caller holds the
    // stream it found while it works on it.
    virtual StreamPtr find_Stream(uint32_t id) = 0;
    // Queues an event for the application and runs its callbacks on the
    // calling thread, which must hold no topology lock.
    virtual bool add_Event(std::unique_ptr<Event> event) = 0;
    // An unknown rank counts as failed.
    virtual bool is_NodeFailed(Rank rank) = 0;

    // Where the topology-update filters pass records on.
    virtual bool is_LocalNodeBackEnd() const = 0;
    virtual bool is_LocalNodeInternal() const = 0;

    // Where the time-out synchronization filter registers its stream's
    // wait; null when there is none.
    virtual TimeoutTable* get_TimeoutTable() = 0;
};

}  // namespace TVL

#endif
