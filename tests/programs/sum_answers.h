#ifndef TAVLO_TEST_SUM_ANSWERS_H
#define TAVLO_TEST_SUM_ANSWERS_H

// What a built-in-filter back-end answers to each data-type code, for both
// libraries.

#include <cstdint>
#include <string>

#include "lines.h"
#include "sum_protocol.h"
#include "wire/datatype.h"

namespace Sum {

// The C type a value travels as through a send's argument list.
enum Passed { AS_INT, AS_INT64, AS_DOUBLE };

struct Answer {
    int type;
    const char* line;
    const char* fmt;
    Passed passed;
    int64_t integer;
    double real;
};

const Answer Answers[] = {
    {TVL::DT_CHAR, "Processing CHAR_SUM ...\n", "%c", AS_INT, CharValue, 0},
    {TVL::DT_UCHAR, "Processing UCHAR_SUM ...\n", "%uc", AS_INT, UCharValue, 0},
    {TVL::DT_INT16, "Processing INT16_SUM ...\n", "%hd", AS_INT, Int16Value, 0},
    {TVL::DT_UINT16, "Processing UINT16_SUM ...\n", "%uhd", AS_INT, UInt16Value, 0},
    {TVL::DT_INT32, "Processing INT32_SUM ...\n", "%d", AS_INT, Int32Value, 0},
    {TVL::DT_UINT32, "Processing UINT32_SUM ...\n", "%ud", AS_INT, UInt32Value, 0},
    {TVL::DT_INT64, "Processing INT64_SUM ...\n", "%ld", AS_INT64, Int64Value, 0},
    {TVL::DT_UINT64, "Processing UINT64_SUM ...\n", "%uld", AS_INT64, UInt64Value, 0},
    {TVL::DT_FLOAT, "Processing FLOAT_SUM ...\n", "%f", AS_DOUBLE, 0, FloatValue},
    {TVL::DT_DOUBLE, "Processing DOUBLE_SUM ...\n", "%lf", AS_DOUBLE, 0, DoubleValue},
};

// The answer to a type code, or null for a code outside the table.
inline const Answer* answer_To(int type)
{
    for (const Answer& answer : Answers)
        if (answer.type == type)
            return &answer;
    return nullptr;
}

// Sends the answer on the channel (channel.h).
template <class Channel>
int send_Answer(Channel& channel, const Answer& answer)
{
    switch (answer.passed) {
    case AS_INT: return channel.send(PROT_SUM, answer.fmt, static_cast<int>(answer.integer));
    case AS_INT64: return channel.send(PROT_SUM, answer.fmt, answer.integer);
    default: return channel.send(PROT_SUM, answer.fmt, answer.real);
    }
}

// Answers one request for a type; one that does not unpack names no type of
// the table, and gets no answer.
template <class Channel>
void answer_Request(Channel& channel)
{
    int type = 0;
    channel.unpack("%d", &type);
    const Answer* answer = answer_To(type);
    if (answer == nullptr)
        return;
    TVL_test::say(stdout, answer->line);
    if (send_Answer(channel, *answer) == -1)
        TVL_test::say(stderr, std::string(Channel::Prefix) + "send(" + answer->fmt + ") failure\n");
}

// What a built-in-filter back-end does with a request in hand: false after
// tag 100.
template <class Channel>
bool handle_SumRequest(Channel& channel, int32_t tag)
{
    if (tag == PROT_EXIT)
        TVL_test::say(stdout, "Processing PROT_EXIT ...\n");
    else if (tag == PROT_SUM)
        answer_Request(channel);
    else
        TVL_test::say(stdout, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
    return tag != PROT_EXIT;
}

}  // namespace Sum

#endif
