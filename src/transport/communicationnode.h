#ifndef TAVLO_COMMUNICATIONNODE_H
#define TAVLO_COMMUNICATIONNODE_H

#include <string>

#include "tavlo/types.h"

namespace TVL {

// Host, listening port and rank of a process.
class CommunicationNode {
public:
    // The host is kept as its network name (empty when it has none).
    CommunicationNode(const std::string& host, Port port, Rank rank);
    virtual ~CommunicationNode();

    std::string get_HostName() const { return hostname; }
    Port get_Port() const { return port; }
    Rank get_Rank() const { return rank; }

protected:
    std::string hostname;
    Port port;
    Rank rank;
};

}  // namespace TVL

#endif
