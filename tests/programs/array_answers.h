#ifndef TAVLO_TEST_ARRAY_ANSWERS_H
#define TAVLO_TEST_ARRAY_ANSWERS_H

// The array back-ends' answers, for both libraries (channel.h), whose
// messages are the same.

#include <cstdlib>
#include <string>

#include "array_protocol.h"
#include "lines.h"

namespace Array {

// Sends back the array of the request in hand; a request that does not
// unpack is answered with an empty array.
template <class Channel>
void echo_Array(Channel& channel, const Kind& kind)
{
    void* array = nullptr;
    int count = 0;
    const std::string prefix = "stream::";
    if (channel.unpack(kind.fmt, &array, &count) == -1)
        TVL_test::say(stderr, prefix + "unpack(" + kind.fmt + ") failure\n");
    const void* answer = array != nullptr ? array : empty_Array();
    if (channel.send(kind.tag, kind.fmt, answer, count) == -1)
        TVL_test::say(stderr, prefix + "send(" + kind.fmt + ") failure\n");
    std::free(array);
}

// What an array back-end does with a request in hand: false for a tag
// outside the protocol, which ends the back-end.
template <class Channel>
bool handle_ArrayRequest(Channel& channel, int32_t tag)
{
    const Kind* kind = kind_Of(tag);
    if (tag == PROT_EXIT) {
        TVL_test::say(stdout, "Processing PROT_EXIT ...\n");
    } else if (kind != nullptr) {
        TVL_test::say(stdout, kind->processing);
        echo_Array(channel, *kind);
    } else {
        TVL_test::say(stdout, TVL_test::format_Text("Unknown Protocol: %d\n", tag));
        return false;
    }
    return true;
}

}  // namespace Array

#endif
