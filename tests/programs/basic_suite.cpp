/*
 * Sends one packet per data type, then one holding all types, and compares each reply with what
 * was sent. run_BasicSuite sets up one tree and stream and walks the Routines table, running each
 * routine in every given mode. The scalar routines share test_Scalar, driven by a constant that
 * describes the type, while strings and the all-types packet have their own. All of them go
 * through run_Echo, which turns a send and a judge callback into an EchoSubTest. A judge prints
 * each problem under the sub-test's name and returns false if there was one.
 */
#include "basic_suite.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "basic_packets.h"
#include "lines.h"

namespace TVL_test {

// A const array at namespace scope is local to its file unless declared extern first, so its use
// in array_suite.cpp relies on the declaration that basic_suite.h brings in.
const char CppBasicBanner[] =
    "\n ##########################################\n"
    " # Tavlo C++ Interface *Basic* Test Suite #\n"
    " ##########################################\n\n"
    "   This test suite performs many tests that exercise\n"
    " Tavlo's basic functionality. These tests use all Tavlo\n"
    " data types, and the popular functions in the interface.\n\n";

const char CBasicBanner[] =
    "\n ##########################################\n"
    " # Tavlo C Interface *Basic* Test Suite #\n"
    " ##########################################\n\n"
    "   This test suite performs many tests that exercise\n"
    " Tavlo's basic functionality. These tests use all Tavlo\n"
    " data types, and the popular functions in the interface.\n\n";

namespace {

// Goes into every EchoSubTest built here; the array suite passes 0 in the same place.
const unsigned PauseMs = 1000;
const char TestString[] = "Test String";

// printf's arguments of each type.
int widened(char v) { return v; }
int widened(int16_t v) { return v; }
unsigned widened(uint16_t v) { return v; }
int widened(int32_t v) { return v; }
unsigned widened(uint32_t v) { return v; }
// int64_t is plain long on some platforms, while the texts for Long and ULong use %lld and %llu,
// so both 64-bit types are brought to the long long forms.
long long widened(int64_t v) { return v; }
unsigned long long widened(uint64_t v) { return v; }
double widened(float v) { return v; }
double widened(double v) { return v; }

template <class T>
bool equal(T a, T b)
{
    return a == b;
}
bool equal_Float(float a, float b) { return compare_Float(a, b, 3); }
// Both values are narrowed to float before the comparison, so a difference too small for a float
// to hold does not count. The all-types packet compares its double with compare_Double instead.
bool equal_AsFloat(double a, double b)
{
    return compare_Float(static_cast<float>(a), static_cast<float>(b), 3);
}

// Describes one scalar sub-test. fmt serves both send and unpack, so it must fit T exactly.
// mismatch is a printf format that takes the sent and then the received value, each passed through
// widened. same is a pointer so that the floating types can use a tolerant comparison where the
// integers use equal.
template <class T>
struct Scalar {
    const char* routine;
    int32_t tag;
    const char* fmt;
    T sent;
    const char* mismatch;
    bool (*same)(T, T);
};

std::string subtest_Name(const char* routine, const Mode& mode)
{
    return std::string(routine) + "(" + mode_Name(mode) + ")";
}

// Borrows what run_BasicSuite owns, so it must not be used once the network and stream are handed
// to end_Suite.
struct Suite {
    TVL::Network& network;
    TVL::Stream& stream;
    Test& test;
};

int run_Echo(Suite& suite, const std::string& name, const Mode& mode,
             std::function<int(TVL::Stream&)> send, std::function<bool(TVL::Packet&)> judge)
{
    // send is moved into the sub-test, but judge is only borrowed by the lambda. It lives until
    // run_Echo returns, so the sub-test has to be run here and not kept for later.
    EchoSubTest sub{name, mode, PauseMs, "stream::recv() failure\n", std::move(send),
                    [&judge](TVL::Packet& reply, unsigned, unsigned) { return judge(reply); }};
    return run_EchoSubTest(suite.network, suite.stream, suite.test, sub);
}

template <class T>
int test_Scalar(Suite& suite, const Scalar<T>& s, const Mode& mode)
{
    std::string name = subtest_Name(s.routine, mode);
    return run_Echo(
        suite, name, mode, [&s](TVL::Stream& stream) { return stream.send(s.tag, s.fmt, s.sent); },
        [&](TVL::Packet& reply) {
            // Starts at zero, so the comparison below has a defined value to read even when unpack
            // fails. Such a reply usually prints two lines, the unpack failure and then a mismatch
            // against 0.
            T received{};
            bool good = true;
            if (reply.unpack(s.fmt, &received) == -1) {
                suite.test.print("stream::unpack() failure\n", name);
                good = false;
            }
            if (!s.same(s.sent, received)) {
                suite.test.print(format_Text(s.mismatch, widened(s.sent), widened(received)), name);
                good = false;
            }
            return good;
        });
}

// Unpacked strings are the caller's to free.
struct FreedString {
    // Null until an unpack fills it, and free accepts null, so a failed unpack needs no special
    // case. The struct owns the pointer; a copy of it would free the same memory twice.
    char* s = nullptr;
    ~FreedString() { std::free(s); }
    const char* text() const { return s != nullptr ? s : ""; }
};

bool same_String(const char* sent, const char* received)
{
    // A null from a failed unpack counts as different, even from an empty string. sent must not be
    // null.
    return received != nullptr && std::strcmp(sent, received) == 0;
}

int test_String(Suite& suite, const Mode& mode)
{
    std::string name = subtest_Name("test_string", mode);
    // The callbacks borrow this copy, which is freed only when the function returns, after
    // run_Echo is done with it.
    FreedString sent{strdup(TestString)};
    return run_Echo(
        suite, name, mode,
        [&sent](TVL::Stream& stream) { return stream.send(Basic::PROT_STRING, "%s", sent.s); },
        [&](TVL::Packet& reply) {
            FreedString received;
            bool good = true;
            if (reply.unpack("%s", &received.s) == -1) {
                suite.test.print("stream::unpack() failure\n", name);
                good = false;
            }
            if (!same_String(sent.s, received.s)) {
                suite.test.print(format_Text("send_val(\"%s\") != recv_val(\"%s\") failure.\n",
                                             sent.s, received.text()),
                                 name);
                good = false;
            }
            return good;
        });
}

bool same_AllValues(const Basic::AllValues& a, const Basic::AllValues& b)
{
    // Integers and characters must match exactly, and the two floating values go through the
    // tolerant comparisons.
    return a.c == b.c && a.uc == b.uc && a.hd == b.hd && a.uhd == b.uhd && a.d == b.d &&
           a.ud == b.ud && a.ld == b.ld && a.uld == b.uld && compare_Float(a.f, b.f, 3) &&
           compare_Double(a.lf, b.lf, 3) && same_String(a.s, b.s);
}

// The received text comes as a separate argument because r.s may be null, which %s must not be
// given; s.s is printed directly and so must be set. The 64-bit and float values are cast to the
// types their formats expect.
std::string all_Mismatch(const Basic::AllValues& s, const Basic::AllValues& r, const char* received_string)
{
    return format_Text(
        "Values sent != Values received failure.\n"
        "  send_char=%c recv_char=%c\n"
        "  send_uchar=%c recv_uchar=%c\n"
        "  send_short=%hd recv_short=%hd\n"
        "  send_ushort=%u recv_ushort=%u\n"
        "  send_int=%d recv_int=%d\n"
        "  send_uint=%u recv_uint=%u\n"
        "  send_long=%lld recv_long=%lld\n"
        "  send_ulong=%llu recv_ulong=%llu\n"
        "  send_float=%f recv_float=%f\n"
        "  send_double=%lf recv_double=%lf\n"
        "  send_string=%s recv_string=%s\n",
        s.c, r.c, s.uc, r.uc, s.hd, r.hd, s.uhd, r.uhd, s.d, r.d, s.ud, r.ud,
        static_cast<long long>(s.ld), static_cast<long long>(r.ld),
        static_cast<unsigned long long>(s.uld), static_cast<unsigned long long>(r.uld),
        static_cast<double>(s.f), static_cast<double>(r.f), s.lf, r.lf, s.s, received_string);
}

int test_All(Suite& suite, const Mode& mode)
{
    std::string name = subtest_Name("test_all", mode);
    FreedString sent_string{strdup(TestString)};
    // The judge builds its expected values anew from sent_AllValues, so only the string pointer
    // may be changed here, and its text must stay the same.
    Basic::AllValues sent = sent_AllValues();
    sent.s = sent_string.s;
    return run_Echo(
        suite, name, mode,
        [&sent](TVL::Stream& stream) { return Basic::send_All(stream, Basic::PROT_ALL, sent); },
        [&](TVL::Packet& reply) { return judge_AllValues(reply, suite.test, name); });
}

// 0xEF is 239, which a signed 8-bit char holds as 239 - 256 = -17, so this sends a byte with the
// top bit set.
const Scalar<char> Char = {"test_char", Basic::PROT_CHAR, "%c", static_cast<char>(0xEF),
                           "send_val(%c) != recv_val(%c) failure.\n", equal<char>};
const Scalar<int16_t> Short = {"test_short", Basic::PROT_SHORT, "%hd", -17,
                               "send_val(%hd) != recv_val(%hd) failure.\n", equal<int16_t>};
const Scalar<uint16_t> UShort = {"test_ushort", Basic::PROT_USHORT, "%uhd", 17,
                                 "send_val(%uhd) != recv_val(%uhd) failure.\n", equal<uint16_t>};
const Scalar<int32_t> Int = {"test_int", Basic::PROT_INT, "%d", -17,
                             "send_val(%d) != recv_val(%d) failure.\n", equal<int32_t>};
const Scalar<uint32_t> UInt = {"test_uint", Basic::PROT_UINT, "%ud", 17,
                               "send_val(%ud) != recv_val(%ud) failure.\n", equal<uint32_t>};
const Scalar<int64_t> Long = {"test_long", Basic::PROT_LONG, "%ld", -17,
                              "send_val(%lld) != recv_val(%lld) failure.\n", equal<int64_t>};
const Scalar<uint64_t> ULong = {"test_ulong", Basic::PROT_ULONG, "%uld", 17,
                                "send_val(%llu) != recv_val(%llu) failure.\n", equal<uint64_t>};
const Scalar<float> Float = {"test_float", Basic::PROT_FLOAT, "%f", -17.234f,
                             "send_val(%f) != recv_val(%f) failure.\n", equal_Float};
const Scalar<double> Double = {"test_double", Basic::PROT_DOUBLE, "%lf", 17.3421,
                               "send_val(%lf) != recv_val(%lf) failure.\n", equal_AsFloat};

typedef int (*SubTestRoutine)(Suite&, const Mode&);

// Makes a separate function for each constant, with T deduced from it. All of them have the same
// signature, so scalars of different types fit in one table beside test_String and test_All.
template <const auto& S>
int scalar_Routine(Suite& suite, const Mode& mode)
{
    return test_Scalar(suite, S, mode);
}

const SubTestRoutine Routines[] = {
    scalar_Routine<Char>,  scalar_Routine<Short>, scalar_Routine<UShort>, scalar_Routine<Int>,
    scalar_Routine<UInt>,  scalar_Routine<Long>,  scalar_Routine<ULong>,  scalar_Routine<Float>,
    scalar_Routine<Double>, test_String,          test_All};

}  // namespace

Basic::AllValues sent_AllValues()
{
    // The order follows the fields of AllValues. The string points at the constant TestString, so
    // it must be neither freed nor written to despite the cast.
    return {'A', 'B', -17, 17, -17, 17, -17, 17, 123.23412f, 123.23412, const_cast<char*>(TestString)};
}

bool judge_AllValues(TVL::Packet& reply, Test& test, const std::string& subtest)
{
    Basic::AllValues sent = sent_AllValues();
    // Zeroed so that after a failed unpack the string is null and the comparison reads defined
    // values, which then differ from those sent.
    Basic::AllValues received{};
    bool good = true;
    if (Basic::unpack_All(reply, received) == -1) {
        test.print("stream::unpack() failure\n", subtest);
        good = false;
    }
    // Takes over the unpacked string at once, so it is freed on return whether or not the values
    // match, and supplies "" for the report when it is null.
    FreedString received_string{received.s};
    if (!same_AllValues(sent, received)) {
        test.print(all_Mismatch(sent, received, received_string.text()), subtest);
        good = false;
    }
    return good;
}

int run_BasicSuite(int argc, char** argv, const char* banner, const std::vector<Mode>& modes)
{
    if (!has_TreeArguments(argc, argv))
        return -1;
    say(stdout, banner);
    Test test("Tavlo Basic Test", stdout);
    std::unique_ptr<TVL::Network> network;
    TVL::StreamPtr stream;
    if (!create_TreeAndStream(argv[1], argv[2], test, network, stream))
        return -1;
    Suite suite{*network, *stream, test};
    // Each routine runs in all modes before the next begins: with four modes, the 11 routines make
    // 44 sub-tests. Their return values are not used here, so a failed one does not stop the rest.
    for (SubTestRoutine routine : Routines)
        for (const Mode& mode : modes)
            routine(suite, mode);
    // Gives up the network and the stream, so this must come after the last sub-test.
    return end_Suite(std::move(network), {std::move(stream)}, test);
}

}  // namespace TVL_test
