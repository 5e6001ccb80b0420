#ifndef TAVLO_PROCESSTREE_STARTUP_TIMEOUT_H
#define TAVLO_PROCESSTREE_STARTUP_TIMEOUT_H

namespace TVL {

// The seconds TAVLO_STARTUP_TIMEOUT gives (a positive decimal number), else
// 60: how long a parent waits per level of its subtree for its children's
// reports and answers, and a child for its parent.
int startup_TimeoutSeconds();

}  // namespace TVL

#endif
