#ifndef TAVLO_COMMUNICATOR_H
#define TAVLO_COMMUNICATOR_H

#include <memory>
#include <set>

#include "tavlo/types.h"

namespace Zeplo {
class Mutex;
}

namespace TVL {

// Host, port and rank of a back-end: a network's end-point record.
class CommunicationNode;
typedef std::shared_ptr<CommunicationNode> EndPointPtr;
// Ordered by record, not by rank.
typedef std::set<EndPointPtr> EndPointSet;

// Where a communicator finds the records of back-ends: its network.
class EndPointSource {
public:
    virtual ~EndPointSource() {}
    // The current record of the back-end of that rank, or null.
    virtual EndPointPtr get_EndPoint(Rank rank) = 0;
};

// A set of back-ends over which streams are created. The network keeps its
// broadcast communicator current from its connection threads while the
// application reads it, so the set is read and changed under a lock, and
// readers get a copy that holds its records even after the network replaced
// or dropped them.
class Communicator {
public:
    explicit Communicator(EndPointSource& network);
    Communicator(EndPointSource& network, const EndPointSet& end_points);
    // The records of those ranks that have one.
    Communicator(EndPointSource& network, const std::set<Rank>& ranks);
    Communicator(EndPointSource& network, const Communicator& other);
    ~Communicator();
    Communicator(const Communicator&) = delete;
    Communicator& operator=(const Communicator&) = delete;

    // False when the network has no record of the rank.
    bool add_EndPoint(Rank rank);
    // An end point already held stays once. False for none.
    bool add_EndPoint(const EndPointPtr& end_point);
    // Removes the network's current record of the rank, held or not; false
    // when the network has none.
    bool remove_EndPoint(Rank rank);

    EndPointSet get_EndPoints() const;

private:
    EndPointSource& network;
    // Never held while the network is asked: the network holds its own
    // end-point lock when it changes its broadcast communicator.
    const std::unique_ptr<Zeplo::Mutex> lock;
    EndPointSet end_points;
};

}  // namespace TVL

#endif
