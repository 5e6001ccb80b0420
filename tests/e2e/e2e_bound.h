#ifndef TAVLO_E2E_BOUND_H
#define TAVLO_E2E_BOUND_H

#include <chrono>
#include <cstdio>
#include <thread>

#include "tavlo/network.h"
#include "tavlo/stream.h"
#include "zeplo/thread.h"

// Receives of the e2e programs never wait for ever: a tree that lost a
// packet ends the test with a message, not with the driver's time-out.
namespace E2E {

const int RecvSeconds = 30;

class Deadline {
public:
    explicit Deadline(int seconds)
        : end(std::chrono::steady_clock::now() + std::chrono::seconds(seconds))
    {
    }
    bool passed() const { return std::chrono::steady_clock::now() >= end; }

private:
    std::chrono::steady_clock::time_point end;
};

// Tries a non-blocking receive until it gives a packet (true), fails or the
// deadline passes (false, with a line saying which).
template <typename Receive>
bool receive_Within(const Deadline& deadline, Receive receive)
{
    for (;;) {
        int got = receive();
        if (got == 1)
            return true;
        if (got < 0) {
            std::printf("receive failed\n");
            return false;
        }
        if (deadline.passed()) {
            std::printf("no answer within %d s\n", RecvSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Polls the condition until it holds (true) or the receive bound passes
// (false, with a line naming what never came).
template <typename Condition>
bool await_Within(const char* what, Condition holds)
{
    Deadline deadline(RecvSeconds);
    while (!holds()) {
        if (deadline.passed()) {
            std::printf("%s: not within %d s\n", what, RecvSeconds);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline bool recv_Within(TVL::Stream& stream, const Deadline& deadline, int32_t* tag,
                        TVL::PacketPtr& packet)
{
    return receive_Within(deadline, [&] { return stream.recv(tag, packet, false); });
}

inline bool recv_Within(TVL::Network& network, const Deadline& deadline, int32_t* tag,
                        TVL::PacketPtr& packet, TVL::StreamPtr& stream)
{
    return receive_Within(deadline, [&] { return network.recv(tag, packet, stream, false); });
}

// After its network is deleted a program holds no library thread.
inline bool no_ThreadsLeft(const char* program)
{
    int left = Zeplo::Thread::LiveCount();
    if (left != 0)
        std::printf("%s: %d library threads left after the network was deleted\n", program, left);
    return left == 0;
}

}  // namespace E2E

#endif
