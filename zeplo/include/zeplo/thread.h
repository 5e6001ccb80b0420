#ifndef ZEPLO_THREAD_H
#define ZEPLO_THREAD_H

#include <pthread.h>
#include <cstdint>

namespace Zeplo {
namespace Thread {

typedef pthread_t Id;
typedef uint32_t (*Function)(void* arg);

// Starts a thread running func(arg); stores its identity in *id and returns
// 0, or returns -1 and leaves *id unchanged.
int Create(Function func, void* arg, Id* id);
Id GetId();
bool Equal(Id a, Id b);
// Waits for the thread to end; stores its exit code when code is not null.
int Join(Id id, uint32_t* code);
// Ends a thread from outside (exit code 0). Never for threads running C++
// frames of the library: tell them to stop and join them instead.
int Cancel(Id id);
[[noreturn]] void Exit(uint32_t code);
// Threads started by Create that have not ended yet (returned, exited or
// cancelled): what a program that has deleted its network checks is 0.
int LiveCount();

}  // namespace Thread
}  // namespace Zeplo

#endif
