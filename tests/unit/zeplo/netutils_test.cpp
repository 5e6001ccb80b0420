/*
 * Checks host name lookup, local host detection, the interface list and address formatting. The
 * expectations rely on the machine's own resolver knowing localhost and failing for a name under
 * .invalid. Tests of the environment settings set the variable inside a child process before the
 * first lookup there, which keeps the setting out of the other tests.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zeplo/netutils.h"

namespace {

using namespace Zeplo::NetUtils;

// The settings are read once per process: cases that set them run in a
// child process of their own, which exits 0 when every check held.
void ExpectInFreshProcess(const std::function<bool()>& checks)
{
    // The child starts the binary afresh instead of inheriting this process, where earlier tests
    // may have caused the settings to be read already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The checks run in the child, so their outcome comes back only as the exit code: 0 if they
    // returned true, 1 otherwise.
    EXPECT_EXIT(std::exit(checks() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(NetUtils, EmptyHostFailsEveryNameOperation)
{
    // A marker value: a failed call must leave the caller's string as it was.
    std::string name = "unchanged";
    NetworkAddress addr;
    EXPECT_EQ(-1, GetNetworkName("", name));
    EXPECT_EQ(-1, FindNetworkName("", name));
    EXPECT_EQ(-1, GetHostName("", name));
    EXPECT_EQ(-1, GetNetworkAddress("", addr));
    EXPECT_EQ(-1, FindNetworkAddress("", addr));
    EXPECT_EQ("unchanged", name);
    EXPECT_FALSE(IsLocalHost(""));
}

TEST(NetUtils, LocalHostsAndOthers)
{
    std::string self;
    ASSERT_EQ(0, GetLocalHostName(self));
    ASSERT_FALSE(self.empty());
    struct Case {
        std::string host;
        bool local;
    } cases[] = {
        {"127.0.0.1", true}, {"localhost", true}, {self, true},
        {"127.0.0.2", false}, {"127.0.0.3", false}, {"no-such-host.invalid", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.local, IsLocalHost(c.host)) << c.host;
}

TEST(NetUtils, InterfaceListEndsWithLoopbackOnly)
{
    std::vector<NetworkAddress> list;
    ASSERT_EQ(0, GetLocalNetworkInterfaces(list));
    ASSERT_FALSE(list.empty());
    // Addresses are held in network byte order, hence htonl.
    NetworkAddress loopback(htonl(INADDR_LOOPBACK));
    EXPECT_EQ(loopback, list.back());
    // Stops before the last entry, which is the loopback. On a little-endian machine the low byte
    // of the stored address is its first octet, so the mask picks out the 127 of a loopback
    // address.
    for (size_t i = 0; i + 1 < list.size(); i++)
        EXPECT_NE(127, list[i].GetInAddr() & 0xFF) << list[i].GetString();
    // The count leaves the loopback out, so it is one less than the length of the list.
    EXPECT_EQ(static_cast<int>(list.size()) - 1, FindNumberOfLocalNetworkInterfaces());
    EXPECT_EQ(FindNumberOfLocalNetworkInterfaces(), GetNumberOfNetworkInterfaces());
}

TEST(NetUtils, AddressTextIsTheBytesInMemoryOrder)
{
    const unsigned char bytes[4] = {10, 1, 2, 3};
    uint32_t raw;
    // Copying the bytes keeps their order on any machine, whereas writing the address as an
    // integer constant would depend on its byte order.
    std::memcpy(&raw, bytes, 4);
    NetworkAddress a(raw), b(raw), other(raw + 1);
    EXPECT_EQ("10.1.2.3", a.GetString());
    EXPECT_EQ(NetworkAddress::IPv4, a.GetKind());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);

    sockaddr_in6 sa6 = {};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    NetworkAddress v6(sa6);
    EXPECT_EQ("::1", v6.GetString());
    EXPECT_EQ(NetworkAddress::IPv6, v6.GetKind());
    // An IPv6 address has no IPv4 value, and all ones is returned in its place.
    EXPECT_EQ(0xFFFFFFFFu, v6.GetInAddr());
    EXPECT_EQ(v6, NetworkAddress(sa6));
}

TEST(NetUtils, AddressOfANamedHost)
{
    NetworkAddress addr;
    ASSERT_EQ(0, GetNetworkAddress("localhost", addr));
    EXPECT_EQ("127.0.0.1", addr.GetString());
    ASSERT_EQ(0, GetNetworkAddress("127.0.0.2", addr));
    EXPECT_EQ("127.0.0.2", addr.GetString());
}

TEST(NetUtils, SameHostGetsTheSameNetworkName)
{
    std::string byName, byAddress, shortName;
    ASSERT_EQ(0, GetNetworkName("localhost", byName));
    ASSERT_EQ(0, GetNetworkName("127.0.0.1", byAddress));
    EXPECT_FALSE(byName.empty());
    EXPECT_EQ(byName, byAddress);
    // The short name is the network name up to its first dot. Without a dot, find returns npos and
    // substr keeps the whole name.
    ASSERT_EQ(0, GetHostName("127.0.0.1", shortName));
    EXPECT_EQ(byName.substr(0, byName.find('.')), shortName);

    // Two spellings of the same IPv6 address must lead to one name.
    std::string v6a, v6b;
    ASSERT_EQ(0, GetNetworkName("::1", v6a));
    ASSERT_EQ(0, GetNetworkName("0:0::1", v6b));
    EXPECT_FALSE(v6a.empty());
    EXPECT_EQ(v6a, v6b);
}

TEST(NetUtils, UnresolvableHostFailsWithTheResolverLine)
{
    std::string name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, GetNetworkName("no-such-host.invalid", name));
    std::string printed = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 matches only at the start, so this tests for a prefix.
    // The number in the brackets is left unchecked.
    EXPECT_EQ(0u, printed.rfind("netutils.cpp[", 0)) << printed;
    EXPECT_NE(std::string::npos, printed.find("]: getaddrinfo(no-such-host.invalid): ")) << printed;
}

TEST(NetUtilsSettings, ResolutionOffKeepsHostTextAsGiven)
{
    ExpectInFreshProcess([] {
        // Must come before the first lookup in this process. The name used cannot be resolved, so
        // success shows that the resolver was not needed for it.
        setenv("ZEPLO_RESOLVE_HOSTS", "0", 1);
        std::string name, shortName;
        NetworkAddress addr;
        return GetNetworkName("no-such-host.invalid", name) == 0 && name == "no-such-host.invalid" &&
               GetHostName("alpha.example.org", shortName) == 0 && shortName == "alpha" &&
               // Addresses are still looked up.
               GetNetworkAddress("localhost", addr) == 0 && addr.GetString() == "127.0.0.1";
    });
}

TEST(NetUtilsSettings, OtherResolutionValuesLeaveItOn)
{
    ExpectInFreshProcess([] {
        // The word "no" does not switch resolution off, so the unresolvable name fails as it does
        // by default.
        setenv("ZEPLO_RESOLVE_HOSTS", "no", 1);
        std::string name;
        return GetNetworkName("no-such-host.invalid", name) == -1;
    });
}

TEST(NetUtilsSettings, CanonicalNameIsTakenWithoutReverseLookUp)
{
    ExpectInFreshProcess([] {
        setenv("ZEPLO_RESOLVE_CANONICAL", "1", 1);
        std::string name;
        // The canonical name of a numeric host is the host text itself.
        return GetNetworkName("127.0.0.2", name) == 0 && name == "127.0.0.2" &&
               GetNetworkName("localhost", name) == 0 && name == "localhost";
    });
}

}  // namespace
