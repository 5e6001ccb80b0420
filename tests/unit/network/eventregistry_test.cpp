/*
 * Checks the two halves of EventRegistry: a table of callbacks per event class and type, and a
 * queue of events for the application. add_Event() runs the matching callbacks on the calling
 * thread and then queues the event, so the tests can read their counters as soon as it returns.
 * Callbacks report through the user data pointer given at registration, mostly a plain int. The
 * last tests change the table and the queue from inside a callback, and then from several threads
 * at once.
 */
#include "network/eventregistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using TVL::Event;
using TVL::EventClass;
using TVL::EventRegistry;
using TVL::EventType;

namespace {

std::unique_ptr<Event> topology_Event(EventType type, TVL::Rank rank = 7, TVL::Rank parent = 1)
{
    return std::make_unique<TVL::TopologyEvent>(
        type, std::make_unique<TVL::TopologyEventData>(rank, parent));
}

std::unique_ptr<Event> data_Event(int32_t value = 0)
{
    return std::make_unique<TVL::DataEvent>(TVL::DATA_AVAILABLE,
                                            std::make_unique<TVL::DataEventData>(value));
}

int32_t value_Of(const Event& event)
{
    // The cast is unchecked, so this is only for events that carry DataEventData, such as those of
    // data_Event(); an event built with null data must not come here.
    return static_cast<const TVL::DataEventData*>(event.get_Data())->get_Value();
}

// Counts its calls in the int it is given.
void count_Call(const Event&, void* calls)
{
    ++*static_cast<int*>(calls);
}

// Adds 100 where count_Call adds 1, so one counter shows which of the two ran: 101 would mean
// both.
void other_Call(const Event&, void* calls)
{
    *static_cast<int*>(calls) += 100;
}

// Calls of count_Call for one event of each type of the class.
std::vector<int> calls_PerType(EventRegistry& registry, EventClass event_class, int types,
                               int& calls)
{
    // The caller must pass the same int that it registered as user data, since the counts are read
    // from it. The events stay in the registry's queue afterwards.
    std::vector<int> seen;
    for (EventType type = 0; type < types; type++) {
        calls = 0;
        // The event has no data, so callbacks registered for these runs must not read any.
        registry.add_Event(std::make_unique<Event>(event_class, type, nullptr));
        seen.push_back(calls);
    }
    return seen;
}

TEST(EventRegistryTest, AllTypesRegistersForEveryTypeOfTheClass)
{
    EventRegistry registry;
    int calls = 0;
    ASSERT_TRUE(registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES,
                                           count_Call, &calls));
    // The topology class has four types and each list got one registration; the other two classes
    // must have got none.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}),
              calls_PerType(registry, TVL::TOPOLOGY_EVENT, 4, calls));
    EXPECT_EQ((std::vector<int>{0}), calls_PerType(registry, TVL::DATA_EVENT, 1, calls));
    EXPECT_EQ((std::vector<int>{0, 0, 0}),
              calls_PerType(registry, TVL::RESERVED_EVENT, 3, calls));
}

TEST(EventRegistryTest, CallbacksRunInOrderWithTheEventAndTheirUserData)
{
    EventRegistry registry;
    struct Seen {
        int order;
        TVL::Rank rank, parent;
    } first{0, 0, 0}, second{0, 0, 0};
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // callback function. It is set to 0 on each run because a static keeps its value when the test
    // is repeated in one process.
    static int next;
    next = 0;
    auto record = [](const Event& event, void* out) {
        Seen* seen = static_cast<Seen*>(out);
        auto data = static_cast<const TVL::TopologyEventData*>(event.get_Data());
        seen->order = ++next;
        seen->rank = data->get_Rank();
        seen->parent = data->get_ParentRank();
    };
    ASSERT_TRUE(registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_CHANGE_PARENT,
                                           record, &first));
    // The same function with other user data is a second registration; the order numbers 1 and 2
    // show that the earlier one runs first.
    ASSERT_TRUE(registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_CHANGE_PARENT,
                                           record, &second));
    ASSERT_TRUE(registry.add_Event(topology_Event(TVL::TOPOLOGY_CHANGE_PARENT, 12, 3)));
    EXPECT_EQ(1, first.order);
    EXPECT_EQ(2, second.order);
    EXPECT_EQ(12u, second.rank);
    EXPECT_EQ(3u, second.parent);
}

TEST(EventRegistryTest, TwiceRegisteredRunsTwiceAndOneRemovalLeavesOne)
{
    EventRegistry registry;
    int calls = 0;
    ASSERT_TRUE(registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, count_Call,
                                           &calls));
    ASSERT_TRUE(registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, count_Call,
                                           &calls));
    registry.add_Event(data_Event());
    EXPECT_EQ(2, calls);
    // One removal takes one registration, so the count per event falls from 2 to 1.
    ASSERT_TRUE(registry.remove_Callback(count_Call, TVL::DATA_EVENT, TVL::DATA_AVAILABLE));
    calls = 0;
    registry.add_Event(data_Event());
    EXPECT_EQ(1, calls);
}

TEST(EventRegistryTest, RegistrationsOutsideTheTableAreRefused)
{
    // Covers a class above and below the table, all classes at once, the type just past the end of
    // each class (4, 1 and 3), a negative type, and a valid place with a null callback.
    struct Case {
        EventClass event_class;
        EventType type;
        TVL::EventCallback callback;
    } cases[] = {
        {3, 0, count_Call},
        {-2, 0, count_Call},
        {TVL::ALL_EVENT_CLASSES, TVL::ALL_EVENT_TYPES, count_Call},
        {TVL::TOPOLOGY_EVENT, 4, count_Call},
        {TVL::DATA_EVENT, 1, count_Call},
        {TVL::RESERVED_EVENT, 3, count_Call},
        {TVL::TOPOLOGY_EVENT, -2, count_Call},
        {TVL::TOPOLOGY_EVENT, 0, nullptr},
    };
    EventRegistry registry;
    int calls = 0;
    for (const Case& c : cases) {
        EXPECT_FALSE(registry.register_Callback(c.event_class, c.type, c.callback, &calls))
            << c.event_class << "/" << c.type;
        // Uses count_Call and not the case's own callback, because a null callback here means
        // emptying the list, which succeeds. In the last case the place is valid, but count_Call
        // is not registered there, so the removal still fails.
        EXPECT_FALSE(registry.remove_Callback(count_Call, c.event_class, c.type))
            << c.event_class << "/" << c.type;
    }
    for (EventClass event_class = 0; event_class < 3; event_class++)
        calls_PerType(registry, event_class, 4, calls);
    EXPECT_EQ(0, calls);
}

TEST(EventRegistryTest, RemovingACallbackTakesItsFirstRegistrationPerType)
{
    EventRegistry registry;
    int calls = 0;
    registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES, count_Call, &calls);
    registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_REMOVE_NODE, count_Call,
                               &calls);
    registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_ADD_BACKEND, other_Call,
                               &calls);
    // Before this call the four types would count 101, 1, 2 and 1. One count_Call leaves each
    // list, which gives 100, 0, 1 and 0: the node removal type keeps its second registration and
    // other_Call is untouched.
    ASSERT_TRUE(registry.remove_Callback(count_Call, TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES));
    EXPECT_EQ((std::vector<int>{100, 0, 1, 0}),
              calls_PerType(registry, TVL::TOPOLOGY_EVENT, 4, calls));
    // Held by none of the named lists.
    EXPECT_FALSE(
        registry.remove_Callback(count_Call, TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_ADD_BACKEND));
    EXPECT_FALSE(registry.remove_Callback(count_Call, TVL::DATA_EVENT, TVL::ALL_EVENT_TYPES));
}

TEST(EventRegistryTest, RemovingWithoutACallbackEmptiesTheNamedLists)
{
    EventRegistry registry;
    int calls = 0;
    registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES, count_Call, &calls);
    registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, count_Call, &calls);
    ASSERT_TRUE(registry.remove_Callbacks(TVL::TOPOLOGY_EVENT, TVL::TOPOLOGY_ADD_INTERNAL));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 1}),
              calls_PerType(registry, TVL::TOPOLOGY_EVENT, 4, calls));
    // A null callback makes remove_Callback() act like remove_Callbacks(): it empties the lists
    // named by class and type, here all four of the topology class.
    ASSERT_TRUE(registry.remove_Callback(nullptr, TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES));
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}),
              calls_PerType(registry, TVL::TOPOLOGY_EVENT, 4, calls));
    EXPECT_EQ((std::vector<int>{1}), calls_PerType(registry, TVL::DATA_EVENT, 1, calls));
    // An empty list empties again.
    EXPECT_TRUE(registry.remove_Callbacks(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES));
}

TEST(EventRegistryTest, AllClassesEmptiesEveryListOnlyWithAllTypes)
{
    EventRegistry registry;
    int calls = 0;
    registry.register_Callback(TVL::DATA_EVENT, TVL::ALL_EVENT_TYPES, count_Call, &calls);
    registry.register_Callback(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES, count_Call, &calls);
    registry.register_Callback(TVL::RESERVED_EVENT, TVL::ALL_EVENT_TYPES, count_Call, &calls);
    // All classes with one single type is refused, and the refusal must leave the lists as they
    // were, which the data event's count of 1 shows.
    EXPECT_FALSE(registry.remove_Callbacks(TVL::ALL_EVENT_CLASSES, 0));
    EXPECT_EQ((std::vector<int>{1}), calls_PerType(registry, TVL::DATA_EVENT, 1, calls));
    EXPECT_TRUE(registry.remove_Callbacks(TVL::ALL_EVENT_CLASSES, TVL::ALL_EVENT_TYPES));
    for (EventClass event_class = 0; event_class < 3; event_class++)
        calls_PerType(registry, event_class, 4, calls);
    EXPECT_EQ(0, calls);
}

TEST(EventRegistryTest, RunCallbacksRefusesEventsOutsideTheTable)
{
    EventRegistry registry;
    // True although no callback is registered: the result tells whether the event's class and type
    // are in the table, not whether anything ran.
    EXPECT_TRUE(registry.run_Callbacks(*data_Event()));
    EXPECT_FALSE(registry.run_Callbacks(Event(3, 0, nullptr)));
    EXPECT_FALSE(registry.run_Callbacks(Event(TVL::TOPOLOGY_EVENT, 4, nullptr)));
    // The "all" values name several lists when registering or removing, but an event has to be of
    // one class and one type.
    EXPECT_FALSE(registry.run_Callbacks(Event(TVL::TOPOLOGY_EVENT, TVL::ALL_EVENT_TYPES, nullptr)));
    EXPECT_FALSE(registry.run_Callbacks(Event(TVL::ALL_EVENT_CLASSES, 0, nullptr)));
}

TEST(EventRegistryTest, EveryAddedEventIsQueuedInOrderWithoutACallback)
{
    EventRegistry registry;
    EXPECT_FALSE(registry.add_Event(nullptr));
    // An event outside the callback table is still the application's.
    ASSERT_TRUE(registry.add_Event(std::make_unique<Event>(9, 9, nullptr)));
    for (int32_t i = 0; i < 5; i++)
        ASSERT_TRUE(registry.add_Event(data_Event(i)));
    EXPECT_EQ(6u, registry.num_Events());
    // The event of class 9 was added first, so it must come out first; the five data events follow
    // with values 0 to 4.
    EXPECT_EQ(9, registry.get_NextEvent()->get_Class());
    for (int32_t i = 0; i < 5; i++) {
        std::unique_ptr<Event> event = registry.get_NextEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(TVL::DATA_EVENT, event->get_Class());
        EXPECT_EQ(TVL::DATA_AVAILABLE, event->get_Type());
        EXPECT_EQ(i, value_Of(*event));
    }
    EXPECT_EQ(nullptr, registry.get_NextEvent());
    EXPECT_EQ(0u, registry.num_Events());
}

TEST(EventRegistryTest, ClearDropsTheQueuedEvents)
{
    EventRegistry registry;
    registry.add_Event(topology_Event(TVL::TOPOLOGY_ADD_BACKEND));
    registry.add_Event(data_Event());
    registry.clear_Events();
    EXPECT_EQ(0u, registry.num_Events());
    EXPECT_EQ(nullptr, registry.get_NextEvent());
    // Events still queued when the registry goes are freed with it (the
    // leak checker of the sanitizer build sees both).
    registry.add_Event(data_Event());
}

// A callback that uses the registry while it runs: registers another
// callback, drops itself, and looks at the queue.
struct Reentrant {
    EventRegistry* registry;
    int calls = 0;
    int later_calls = 0;
    size_t queued_seen = 0;
};

void later_Call(const Event&, void* state)
{
    static_cast<Reentrant*>(state)->later_calls++;
}

void reentrant_Call(const Event&, void* state)
{
    // These calls go back into the registry from inside add_Event(), so they would hang if the
    // registry held a non-recursive lock while it runs callbacks.
    Reentrant* r = static_cast<Reentrant*>(state);
    r->calls++;
    r->queued_seen = r->registry->num_Events();
    r->registry->register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, later_Call, r);
    r->registry->remove_Callback(reentrant_Call, TVL::DATA_EVENT, TVL::DATA_AVAILABLE);
}

TEST(EventRegistryTest, CallbackMayChangeTheTableWhileItRuns)
{
    EventRegistry registry;
    Reentrant state;
    state.registry = &registry;
    ASSERT_TRUE(registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, reentrant_Call,
                                           &state));
    registry.add_Event(data_Event());
    // The list that runs is the one taken when the event came.
    EXPECT_EQ(1, state.calls);
    EXPECT_EQ(0, state.later_calls);
    // The callbacks see an event before it is queued.
    EXPECT_EQ(0u, state.queued_seen);
    // The changes made during the first event count from here on: reentrant_Call is gone, so its
    // count stays at 1, and later_Call runs for the first time.
    registry.add_Event(data_Event());
    EXPECT_EQ(1, state.calls);
    EXPECT_EQ(1, state.later_calls);
    EXPECT_EQ(2u, registry.num_Events());
}

// A callback that takes events from the queue while producers add: the
// event it is given must stay valid however the queue changes meanwhile.
struct Draining {
    // Set before the producers start and only read after that. The counters are atomic because the
    // callback runs on the producers' threads, up to four at a time.
    EventRegistry* registry;
    std::atomic<int> calls{0};
    std::atomic<int> taken{0};
    std::atomic<long> value_sum{0};
};

void draining_Call(const Event& event, void* state)
{
    Draining* d = static_cast<Draining*>(state);
    d->calls++;
    // Taken first: the event must not be the one the callback runs for.
    if (d->registry->get_NextEvent())
        d->taken++;
    // Read after the take on purpose: if the event were already in the queue, the take could have
    // freed it by now.
    d->value_sum += value_Of(event);
}

TEST(EventRegistryTest, ProducersAddWhileCallbacksAndTheApplicationDrain)
{
    // Producer p adds the values p * 2000 to p * 2000 + 1999, so each value from 0 to 7999 occurs
    // once and value / PerProducer gives its producer: 4001 is the second event of producer 2.
    const int Producers = 4, PerProducer = 2000, Total = Producers * PerProducer;
    EventRegistry registry;
    Draining draining;
    draining.registry = &registry;
    ASSERT_TRUE(registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, draining_Call,
                                           &draining));
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; p++)
        producers.emplace_back([&registry, p] {
            for (int i = 0; i < PerProducer; i++)
                registry.add_Event(data_Event(p * PerProducer + i));
        });

    // The application drains too, and registers and drops a callback of its
    // own meanwhile. What it takes of each producer comes in that
    // producer's order.
    std::atomic<bool> producers_done{false};
    // A plain int is enough here, as for in_order: only the application thread writes them, and
    // they are read after it is joined.
    int taken = 0;
    TVL::EventCallback ignore = [](const Event&, void*) {};
    bool in_order = true;
    std::thread application([&] {
        std::vector<int> last_of(Producers, -1);
        for (int round = 0;; round++) {
            if (round % 2 == 0)
                registry.register_Callback(TVL::DATA_EVENT, TVL::DATA_AVAILABLE, ignore,
                                           nullptr);
            else
                registry.remove_Callback(ignore, TVL::DATA_EVENT, TVL::DATA_AVAILABLE);
            // The flag must be read before the queue. Read after an empty take, it could turn true
            // because a producer added its last event in between, and the thread would leave with
            // that event still queued.
            bool done = producers_done.load();
            std::unique_ptr<Event> event = registry.get_NextEvent();
            if (!event) {
                if (done)
                    return;
                std::this_thread::yield();
                continue;
            }
            int value = value_Of(*event);
            // Values of one producer must rise but may have gaps, since the callback takes some of
            // the events. The start value of -1 lets value 0 pass.
            in_order = in_order && value > last_of[value / PerProducer];
            last_of[value / PerProducer] = value;
            taken++;
        }
    });
    for (std::thread& t : producers)
        t.join();
    // Set only after all producers are joined, so an empty queue seen after reading true is final.
    producers_done = true;
    application.join();

    EXPECT_EQ(Total, draining.calls.load());
    // The sum of 0 to 7999 is 31996000; together with the call count it shows that callbacks saw
    // the right values, not just the right number of events.
    EXPECT_EQ(long(Total) * (Total - 1) / 2, draining.value_sum.load());
    // Each event is taken once, either by the application or by a callback, so the two counts add
    // up to 8000.
    EXPECT_EQ(Total, taken + draining.taken.load());
    EXPECT_TRUE(in_order);
    EXPECT_EQ(0u, registry.num_Events());
}

}  // namespace
