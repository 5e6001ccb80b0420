#ifndef TAVLO_SOCKETS_H
#define TAVLO_SOCKETS_H

#include <string>

#include "tavlo/types.h"

namespace TVL {

// The first port the dynamic scan of bindPort tries.
const Port FirstDynamicPort = 49152;

// Seconds an accepted socket waits for data before a read fails. Set on every
// accepted socket so that a peer that connects and sends nothing cannot stall
// the thread reading its first batch; the peer connection clears it once the
// connection is established (clear_RecvTimeout).
const int AcceptedRecvTimeoutSeconds = 10;

// Connects *sock (a new socket when *sock is -1) to host:port, retrying with
// growing sleeps (1 s, 2 s, ...) while the peer refuses or times out; a limit
// of 0 or below retries without end. A time limit above 0 also ends the
// attempts, and each one's wait for an answer, after that many seconds.
// Without retry_refused a refusal ends the attempts at once: nothing
// listens there. Stores the socket and returns 0, or closes it and returns
// -1.
int connectHost(int* sock, const std::string& host, Port port, int num_retry = -1,
                int time_limit_seconds = 0, bool retry_refused = true);

// Attempts a recovering process gives each connection it opens (to a new
// parent, to the report node): a candidate that does not answer is dropped
// for the next one.
const int RecoveryConnectAttempts = 3;

// Seconds a process waits at most for a step of start-up (a parent for its
// children's reports and answers, per level of its subtree; a child for its
// parent): TAVLO_STARTUP_TIMEOUT when it is a decimal number from 1 to 86400,
// else 60.
int startup_TimeoutSeconds();

// Creates a listening socket on all local addresses, on *port or, when *port
// is 0 or UnknownPort, on the first free port from FirstDynamicPort up.
// Stores the socket and the bound port; 0 or -1.
int bindPort(int* sock, Port* port, bool nonblock = false);

// Accepts one connection; returns its socket (blocking, with the receive
// time-out above), or -1 with errno's value stored in *error.
int get_connection(int listen_sock, int* error);

// The local port of a bound socket, in host byte order; 0 or -1.
int getPortFromSocket(int sock, Port* port);

// 0 or -1.
int set_RecvTimeout(int sock, int seconds);
int clear_RecvTimeout(int sock);

// The pause between two connection attempts. Tests replace it to count the
// attempts without sleeping.
typedef void (*ConnectSleepFunction)(unsigned int milliseconds);
extern ConnectSleepFunction connectHost_Sleep;

}  // namespace TVL

#endif
