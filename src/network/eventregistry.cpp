/*
 * Queues events for the application and runs the callbacks registered for them. Callbacks sit in a
 * table indexed by class and type, and types_Named turns a request into a checked range of types
 * before the table is indexed. An added event first goes through run_Callbacks and then into the
 * queue. The lock is taken in short sections, and callbacks run between them.
 */
#include "network/eventregistry.h"

#include <algorithm>
#include <utility>

namespace TVL {

namespace {

// Indexed by class: how many types it has.
const EventType TypesOfClass[] = {1, 4, 3};
const EventClass ClassCount = sizeof(TypesOfClass) / sizeof(TypesOfClass[0]);

bool is_Class(EventClass event_class)
{
    return event_class >= 0 && event_class < ClassCount;
}

}  // namespace

EventRegistry::EventRegistry()
{
    init_Callbacks();
}

bool EventRegistry::add_Event(std::unique_ptr<Event> event)
{
    if (!event)
        return false;
    // The result is ignored: an event whose class or type is outside the table runs no callback
    // but is still queued.
    run_Callbacks(*event);
    Zeplo::MutexLock hold(lock);
    queue.push_back(std::move(event));
    return true;
}

std::unique_ptr<Event> EventRegistry::get_NextEvent()
{
    Zeplo::MutexLock hold(lock);
    if (queue.empty())
        return nullptr;
    std::unique_ptr<Event> event = std::move(queue.front());
    queue.pop_front();
    return event;
}

size_t EventRegistry::num_Events() const
{
    Zeplo::MutexLock hold(lock);
    return queue.size();
}

void EventRegistry::clear_Events()
{
    // Declared outside the locked block so that the events are destroyed after the lock is
    // released.
    std::deque<std::unique_ptr<Event>> dropped;
    {
        Zeplo::MutexLock hold(lock);
        dropped.swap(queue);
    }
}

void EventRegistry::init_Callbacks()
{
    // The new table is built before the lock is taken, and after the swap the old lists are freed
    // once it is released.
    std::vector<std::vector<CallbackList>> empty;
    for (EventClass c = 0; c < ClassCount; c++)
        empty.emplace_back(TypesOfClass[c]);
    Zeplo::MutexLock hold(lock);
    callbacks.swap(empty);
}

// The range is half open. For class 1, which has 4 types, ALL_EVENT_TYPES gives 0 to 4 and type 2
// gives 2 to 3; type 4 is refused.
bool EventRegistry::types_Named(EventClass event_class, EventType type, EventType* first,
                                EventType* end)
{
    if (!is_Class(event_class))
        return false;
    if (type == ALL_EVENT_TYPES) {
        *first = 0;
        *end = TypesOfClass[event_class];
        return true;
    }
    if (type < 0 || type >= TypesOfClass[event_class])
        return false;
    *first = type;
    *end = type + 1;
    return true;
}

bool EventRegistry::register_Callback(EventClass event_class, EventType type,
                                      EventCallback callback, void* user_data)
{
    EventType first, end;
    if (callback == nullptr || !types_Named(event_class, type, &first, &end))
        return false;
    Zeplo::MutexLock hold(lock);
    for (EventType t = first; t < end; t++)
        callbacks[event_class][t].push_back(Registration{callback, user_data});
    return true;
}

bool EventRegistry::remove_CallbackFromList(CallbackList& list, EventCallback callback)
{
    // Only the function is compared, so of two registrations with different user_data the older
    // one goes.
    auto found = std::find_if(list.begin(), list.end(), [callback](const Registration& r) {
        return r.callback == callback;
    });
    if (found == list.end())
        return false;
    list.erase(found);
    return true;
}

bool EventRegistry::remove_Callback(EventCallback callback, EventClass event_class,
                                    EventType type)
{
    EventType first, end;
    if (!types_Named(event_class, type, &first, &end))
        return false;
    Zeplo::MutexLock hold(lock);
    bool removed = false;
    for (EventType t = first; t < end; t++) {
        CallbackList& list = callbacks[event_class][t];
        if (callback == nullptr)
            list.clear();
        else if (remove_CallbackFromList(list, callback))
            removed = true;
    }
    // Emptying counts as success even when the lists held nothing; a named callback must have been
    // found in at least one list.
    return callback == nullptr || removed;
}

bool EventRegistry::remove_Callbacks(EventClass event_class, EventType type)
{
    if (event_class != ALL_EVENT_CLASSES)
        return remove_Callback(nullptr, event_class, type);
    // A single type cannot be combined with all classes, because type numbers have a meaning only
    // within their class.
    if (type != ALL_EVENT_TYPES)
        return false;
    init_Callbacks();
    return true;
}

bool EventRegistry::run_Callbacks(const Event& event)
{
    EventClass event_class = event.get_Class();
    EventType type = event.get_Type();
    EventType first, end;
    // ALL_EVENT_TYPES is ruled out first because types_Named would accept it, and it must not be
    // used as an index below.
    if (type == ALL_EVENT_TYPES || !types_Named(event_class, type, &first, &end))
        return false;
    // A callback that is removed while this copy is being run is still called for the current
    // event, and one added meanwhile waits for the next.
    CallbackList to_run;
    {
        Zeplo::MutexLock hold(lock);
        to_run = callbacks[event_class][type];
    }
    for (const Registration& r : to_run)
        r.callback(event, r.user_data);
    return true;
}

}  // namespace TVL
