#ifndef TAVLO_EVENTPIPE_H
#define TAVLO_EVENTPIPE_H

namespace TVL {

// The notification object a stream hands out on request, whose descriptor
// an application could watch for queued data. This system gives it no
// descriptors: the descriptor is -1 and nothing is ever signalled.
class EventPipe {
public:
    int get_ReadFd() const { return -1; }
    void signal() {}
    void clear() {}
};

}  // namespace TVL

#endif
