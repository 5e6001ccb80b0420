#ifndef TAVLO_EVENTREGISTRY_H
#define TAVLO_EVENTREGISTRY_H

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "tavlo/event.h"
#include "zeplo/monitor.h"

namespace TVL {

// A network's queue of events for the application and its callbacks per
// event class and type. Events are added on the threads that deliver
// packets, some of them inside the network's streams monitor; the
// application drains and registers on its own thread. The registry's lock
// is held only for its own queue and table, never while a callback runs, so
// a callback may use the registry itself.
class EventRegistry {
public:
    EventRegistry();
    EventRegistry(const EventRegistry&) = delete;
    EventRegistry& operator=(const EventRegistry&) = delete;

    // Runs the event's callbacks on this thread, then queues the event. The
    // callbacks see it before the application can take it. False for none.
    bool add_Event(std::unique_ptr<Event> event);
    // The oldest event, which the caller takes over; null when none is queued.
    std::unique_ptr<Event> get_NextEvent();
    size_t num_Events() const;
    // Drops the queued events.
    void clear_Events();

    // Every type of every class gets an empty callback list.
    void init_Callbacks();
    // ALL_EVENT_TYPES registers for every type of the class. False for no
    // callback or a class or type outside the table.
    bool register_Callback(EventClass event_class, EventType type, EventCallback callback,
                           void* user_data);
    // With a callback, the first registration of it in each list named;
    // true when one went. With none, the named lists are emptied.
    bool remove_Callback(EventCallback callback, EventClass event_class, EventType type);
    // remove_Callback with none; (ALL_EVENT_CLASSES, ALL_EVENT_TYPES) empties
    // every list.
    bool remove_Callbacks(EventClass event_class, EventType type);
    // Calls the callbacks registered for the event's class and type, in
    // order of registration, on a copy of their list taken under the lock.
    bool run_Callbacks(const Event& event);

private:
    struct Registration {
        EventCallback callback;
        void* user_data;
    };
    typedef std::vector<Registration> CallbackList;

    // The range of types that (class, type) names; false when it names none.
    static bool types_Named(EventClass event_class, EventType type, EventType* first,
                            EventType* end);
    static bool remove_CallbackFromList(CallbackList& list, EventCallback callback);

    mutable Zeplo::Mutex lock;
    std::deque<std::unique_ptr<Event>> queue;
    // Indexed by class, then type.
    std::vector<std::vector<CallbackList>> callbacks;
};

}  // namespace TVL

#endif
