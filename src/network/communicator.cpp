/*
 * Maintains a set of end points behind a mutex of its own, resolving ranks to end points through
 * the network. A copy takes a snapshot of the other's set under the other's lock, and later
 * changes to either set do not reach the other.
 */
#include "tavlo/communicator.h"

#include "zeplo/monitor.h"

namespace TVL {

Communicator::Communicator(EndPointSource& network) : network(network), lock(new Zeplo::Mutex) {}

Communicator::~Communicator() {}

Communicator::Communicator(EndPointSource& network, const EndPointSet& records)
    : network(network), lock(new Zeplo::Mutex)
{
    for (const EndPointPtr& record : records)
        add_EndPoint(record);
}

Communicator::Communicator(EndPointSource& network, const std::set<Rank>& ranks)
    : network(network), lock(new Zeplo::Mutex)
{
    // Ranks for which the network has no end point are skipped without notice.
    for (Rank rank : ranks)
        add_EndPoint(rank);
}

Communicator::Communicator(EndPointSource& network, const Communicator& other)
    : network(network), lock(new Zeplo::Mutex), end_points(other.get_EndPoints())
{
}

bool Communicator::add_EndPoint(Rank rank)
{
    return add_EndPoint(network.get_EndPoint(rank));
}

bool Communicator::add_EndPoint(const EndPointPtr& end_point)
{
    if (!end_point)
        return false;
    Zeplo::MutexLock hold(*lock);
    end_points.insert(end_point);
    return true;
}

// True means that the rank resolved, not that its end point was in the set. The look-up comes
// before the lock, so the network is not called while the lock is held.
bool Communicator::remove_EndPoint(Rank rank)
{
    EndPointPtr record = network.get_EndPoint(rank);
    if (!record)
        return false;
    Zeplo::MutexLock hold(*lock);
    end_points.erase(record);
    return true;
}

EndPointSet Communicator::get_EndPoints() const
{
    Zeplo::MutexLock hold(*lock);
    return end_points;
}

}  // namespace TVL
