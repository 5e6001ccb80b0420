/*
 * Constructs events that own their data; the two derived constructors fix the event class, so a
 * caller chooses only the type and supplies data of the matching kind.
 */
#include "tavlo/event.h"

#include <utility>

namespace TVL {

EventData::~EventData() {}

Event::Event(EventClass event_class, EventType type, std::unique_ptr<EventData> data)
    : event_class(event_class), type(type), data(std::move(data))
{
}

Event::~Event() {}

DataEvent::DataEvent(EventType type, std::unique_ptr<DataEventData> data)
    : Event(DATA_EVENT, type, std::move(data))
{
}

TopologyEvent::TopologyEvent(EventType type, std::unique_ptr<TopologyEventData> data)
    : Event(TOPOLOGY_EVENT, type, std::move(data))
{
}

}  // namespace TVL
