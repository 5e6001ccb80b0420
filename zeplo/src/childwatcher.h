#ifndef ZEPLO_CHILDWATCHER_H
#define ZEPLO_CHILDWATCHER_H

#include <sys/types.h>

#include "zeplo/process.h"

// Reaps the processes this library starts, from one thread for all of them,
// so that none stays a zombie; other children of the process are left to
// whoever started them.
namespace Zeplo {
namespace ChildWatcher {

// Makes sure the watching thread runs: 0, or the error that kept it from
// starting. Called before a child is started, so that a child is never left
// unwatched.
int Start();
// Reaps the child once it has ended and tells the notice, when there is
// one, how it ended.
void Watch(pid_t pid, const Process::EndNoticePtr& notice = nullptr);

}  // namespace ChildWatcher
}  // namespace Zeplo

#endif
