#ifndef TAVLO_EVENT_H
#define TAVLO_EVENT_H

#include <cstdint>
#include <memory>

#include "tavlo/types.h"

namespace TVL {

typedef int32_t EventClass;
typedef int32_t EventType;

const EventClass DATA_EVENT = 0;
const EventClass TOPOLOGY_EVENT = 1;
// Its types 0 to 2 exist; nothing posts them.
const EventClass RESERVED_EVENT = 2;
// Accepted only where a registry operation says so.
const EventClass ALL_EVENT_CLASSES = -1;
const EventType ALL_EVENT_TYPES = -1;

// Types of DATA_EVENT.
const EventType DATA_AVAILABLE = 0;

// Types of TOPOLOGY_EVENT.
const EventType TOPOLOGY_ADD_BACKEND = 0;
const EventType TOPOLOGY_ADD_INTERNAL = 1;
const EventType TOPOLOGY_REMOVE_NODE = 2;
const EventType TOPOLOGY_CHANGE_PARENT = 3;

// What an event carries; its kind follows from the event's class.
class EventData {
public:
    virtual ~EventData();
};

// Something that happened, told to the application. It owns its data.
class Event {
public:
    Event(EventClass event_class, EventType type, std::unique_ptr<EventData> data);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    EventClass get_Class() const { return event_class; }
    EventType get_Type() const { return type; }
    // Null when the event carries nothing.
    const EventData* get_Data() const { return data.get(); }

private:
    EventClass event_class;
    EventType type;
    std::unique_ptr<EventData> data;
};

// The data of a DATA_EVENT.
class DataEventData : public EventData {
public:
    explicit DataEventData(int32_t value) : value(value) {}
    int32_t get_Value() const { return value; }

private:
    int32_t value;
};

// A packet was queued for the application on some stream.
class DataEvent : public Event {
public:
    DataEvent(EventType type, std::unique_ptr<DataEventData> data);
};

// The data of a TOPOLOGY_EVENT: the node the change concerns and its
// parent's rank.
class TopologyEventData : public EventData {
public:
    TopologyEventData(Rank rank, Rank parent_rank) : rank(rank), parent_rank(parent_rank) {}
    Rank get_Rank() const { return rank; }
    Rank get_ParentRank() const { return parent_rank; }

private:
    Rank rank;
    Rank parent_rank;
};

// The front-end's topology added, removed or moved a node.
class TopologyEvent : public Event {
public:
    TopologyEvent(EventType type, std::unique_ptr<TopologyEventData> data);
};

// Runs on the thread that posts the event, which may hold library locks:
// it must not wait for anything that thread would deliver.
typedef void (*EventCallback)(const Event& event, void* user_data);

}  // namespace TVL

#endif
