#ifndef TAVLO_TEST_ECHO_ANSWERS_H
#define TAVLO_TEST_ECHO_ANSWERS_H

// The echo back-ends' answers to the basic test protocol, for both
// libraries: every request is unpacked into fresh values and those are sent
// back, so that a request that does not unpack is answered with zeros or an
// empty string, never with an earlier request's values.

#include <cstdlib>
#include <string>

#include "basic_packets.h"
#include "lines.h"

namespace TVL_test {

template <class Channel>
void report_Failure(const char* operation, const char* what)
{
    say(stderr, std::string(Channel::Prefix) + operation + "(" + what + ") failure\n");
}

template <class T, class Channel>
void echo_Scalar(Channel& channel, int32_t tag, const char* fmt)
{
    T value{};
    if (channel.unpack(fmt, &value) == -1)
        report_Failure<Channel>("unpack", fmt);
    if (channel.send(tag, fmt, value) == -1)
        report_Failure<Channel>("send", fmt);
}

template <class Channel>
void echo_String(Channel& channel, int32_t tag)
{
    char* value = nullptr;
    if (channel.unpack("%s", &value) == -1)
        report_Failure<Channel>("unpack", "%s");
    if (channel.send(tag, "%s", value != nullptr ? value : "") == -1)
        report_Failure<Channel>("send", "%s");
    std::free(value);
}

template <class Channel>
void echo_All(Channel& channel, int32_t tag)
{
    Basic::AllValues values{};
    if (Basic::unpack_All(channel, values) == -1)
        report_Failure<Channel>("unpack", "all");
    if (Basic::send_All(channel, tag, values) == -1)
        report_Failure<Channel>("send", "all");
    std::free(values.s);
}

// False for a tag outside the protocol; tag 100 is not answered.
template <class Channel>
bool echo(Channel& channel, int32_t tag)
{
    switch (tag) {
    case Basic::PROT_EXIT: return true;
    case Basic::PROT_CHAR: echo_Scalar<char>(channel, tag, "%c"); return true;
    case Basic::PROT_SHORT: echo_Scalar<int16_t>(channel, tag, "%hd"); return true;
    case Basic::PROT_USHORT: echo_Scalar<uint16_t>(channel, tag, "%uhd"); return true;
    case Basic::PROT_INT: echo_Scalar<int32_t>(channel, tag, "%d"); return true;
    case Basic::PROT_UINT: echo_Scalar<uint32_t>(channel, tag, "%ud"); return true;
    case Basic::PROT_LONG: echo_Scalar<int64_t>(channel, tag, "%ld"); return true;
    case Basic::PROT_ULONG: echo_Scalar<uint64_t>(channel, tag, "%uld"); return true;
    case Basic::PROT_FLOAT: echo_Scalar<float>(channel, tag, "%f"); return true;
    case Basic::PROT_DOUBLE: echo_Scalar<double>(channel, tag, "%lf"); return true;
    case Basic::PROT_STRING: echo_String(channel, tag); return true;
    case Basic::PROT_ALL: echo_All(channel, tag); return true;
    default: return false;
    }
}

// The usage line of an echo back-end with the wrong argument count.
inline void print_EchoUsage(int argc, char** argv)
{
    say(stderr, format_Text("Usage: %s parent_hostname parent_port parent_rank my_hostname my_rank\n",
                            program_Name(argc, argv)));
}

}  // namespace TVL_test

#endif
