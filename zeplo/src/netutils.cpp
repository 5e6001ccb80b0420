/*
 * Looks up host names and addresses, lists this machine's IPv4 interfaces, and combines the two to
 * decide whether a host is this machine. Look-ups pass through Resolve, which puts IPv4 results
 * first, so the first result is an IPv4 one whenever there is one. Settings, names found,
 * interface data and this host's own addresses are kept for the life of the process, so a later
 * change of environment or network goes unseen once they are filled. Failures come back as -1, or
 * as false from IsLocalHost.
 */
#include "zeplo/netutils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "zeplo/monitor.h"
#include "zeplo/pathutils.h"

namespace Zeplo {
namespace NetUtils {

namespace {

// An IPv6 address carries this in its ipv4 field; with 0 there, a default-constructed address
// would compare equal to it.
const uint32_t NoIPv4 = 0xFFFFFFFFu;

std::string SourceName() { return PathUtils::GetFilename(__FILE__); }

struct Settings {
    bool resolve;
    bool canonical;
};

bool IsSetTo(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, value) == 0;
}

// Read once per process, on the first call that needs them.
const Settings& GetSettings()
{
    static const Settings settings = [] {
        Settings s;
        // On unless the variable is exactly "0"; unset or empty leaves it on.
        s.resolve = !IsSetTo("ZEPLO_RESOLVE_HOSTS", "0");
        // Off unless the variable is set: "1" and even an empty value turn it on, "0" does not. It
        // needs resolve as well.
        s.canonical = s.resolve && std::getenv("ZEPLO_RESOLVE_CANONICAL") != nullptr &&
                      !IsSetTo("ZEPLO_RESOLVE_CANONICAL", "0");
        return s;
    }();
    return settings;
}

// Frees the resolver's list on whichever path the caller returns. canonicalName points into that
// list, so it must be copied before this object goes.
struct AddrInfoList {
    addrinfo* head = nullptr;
    // The resolver puts it on its own first result only.
    const char* canonicalName = nullptr;
    ~AddrInfoList()
    {
        if (head)
            freeaddrinfo(head);
    }
};

// IPv4 results first, otherwise in the resolver's order.
void PutIPv4First(addrinfo*& head)
{
    // Nodes are relinked, not copied, onto the tail of one of two chains, and the other families'
    // chain is then hung behind the IPv4 one. For example v6a, v4a, v6b, v4b becomes v4a, v4b,
    // v6a, v6b. Without IPv4 nodes v4Tail still points at v4, so the head becomes the other chain.
    addrinfo *v4 = nullptr, **v4Tail = &v4, *other = nullptr, **otherTail = &other;
    for (addrinfo* ai = head; ai != nullptr;) {
        addrinfo* next = ai->ai_next;
        addrinfo**& tail = ai->ai_family == AF_INET ? v4Tail : otherTail;
        *tail = ai;
        tail = &ai->ai_next;
        ai = next;
    }
    *otherTail = nullptr;
    *v4Tail = other;
    head = v4;
}

int Resolve(const std::string& host, AddrInfoList& list)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (GetSettings().canonical)
        hints.ai_flags = AI_CANONNAME;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list.head);
    if (rc != 0) {
        std::fprintf(stderr, "%s[%d]: getaddrinfo(%s): %s\n", SourceName().c_str(),
                     __LINE__, host.c_str(), gai_strerror(rc));
        list.head = nullptr;
        return -1;
    }
    // Must be read before the reordering, which may move another result to the front.
    list.canonicalName = list.head->ai_canonname;
    PutIPv4First(list.head);
    return 0;
}

// The name the resolver gives back for the address (its numeric text when
// it knows no name).
int ReverseName(const addrinfo* ai, std::string& name)
{
    char buf[256];
    int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, 0);
    if (rc != 0) {
        std::fprintf(stderr, "getnameinfo(): %s\n", gai_strerror(rc));
        return -1;
    }
    name = buf;
    return 0;
}

// The caller must have checked for AF_INET. The result stays in network order, as the
// NetworkAddress constructor expects.
uint32_t IPv4Of(const sockaddr* sa) { return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr; }

// Interfaces that are up and carry an IPv4 address, loopback aside (it is
// added on its own, last).
bool IsListedInterface(const ifaddrs* ifa)
{
    return ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family == AF_INET && (ifa->ifa_flags & IFF_UP) &&
           !(ifa->ifa_flags & IFF_LOOPBACK);
}

// The entries are freed before this returns, so visit must copy what it wants to keep. On -1
// nothing has been visited.
template <typename Visit>
int ForEachListedInterface(Visit visit)
{
    ifaddrs* head = nullptr;
    if (getifaddrs(&head) != 0)
        return -1;
    for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next)
        if (IsListedInterface(ifa))
            visit(ifa);
    freeifaddrs(head);
    return 0;
}

// Every IPv4 address of this machine's own host name.
std::vector<NetworkAddress> FindOwnHostAddresses()
{
    std::vector<NetworkAddress> found;
    std::string self;
    AddrInfoList list;
    if (GetLocalHostName(self) != 0 || self.empty() || Resolve(self, list) != 0)
        return found;
    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == AF_INET)
            found.push_back(NetworkAddress(IPv4Of(ai->ai_addr)));
    return found;
}

const std::vector<NetworkAddress>& OwnHostAddresses()
{
    // Looked up on the first call only; threads arriving meanwhile wait for that result.
    static const std::vector<NetworkAddress> addresses = FindOwnHostAddresses();
    return addresses;
}

bool Contains(const std::vector<NetworkAddress>& list, const NetworkAddress& addr)
{
    for (const NetworkAddress& entry : list)
        if (entry == addr)
            return true;
    return false;
}

}  // namespace

NetworkAddress::NetworkAddress() : kind(IPv4), ipv4(0) { std::memset(ipv6, 0, sizeof ipv6); }

NetworkAddress::NetworkAddress(uint32_t ipv4_network_order) : kind(IPv4), ipv4(ipv4_network_order)
{
    std::memset(ipv6, 0, sizeof ipv6);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&ipv4);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    text = buf;
}

NetworkAddress::NetworkAddress(const struct sockaddr_in6& addr) : kind(IPv6), ipv4(NoIPv4)
{
    std::memcpy(ipv6, &addr.sin6_addr, sizeof ipv6);
    char buf[64];
    // Formats the number without asking for a name. On failure text stays empty while the address
    // bytes are still set.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, buf, sizeof buf, nullptr, 0,
                         NI_NUMERICHOST);
    if (rc != 0)
        std::fprintf(stderr, "getnameinfo(): %s\n", gai_strerror(rc));
    else
        text = buf;
}

bool NetworkAddress::operator==(const NetworkAddress& other) const
{
    if (kind == IPv6)
        return std::memcmp(ipv6, other.ipv6, sizeof ipv6) == 0;
    return ipv4 == other.ipv4;
}

int GetNetworkName(const std::string& host, std::string& name)
{
    // The copy lets a caller pass the same string as host and name; otherwise the result would
    // overwrite the key before FindNetworkName stores it.
    std::string copy(host);
    return FindNetworkName(copy, name);
}

namespace {

// The network names found so far: every process of a tree names every node
// of its topology, mostly the same few hosts, and each look-up reads the
// resolver's files. Only names found are kept, up to a bound, since the
// hosts come from peers.
class NameMemo {
public:
    bool find(const std::string& host, std::string& name)
    {
        MutexLock hold(lock);
        auto found = names.find(host);
        if (found == names.end())
            return false;
        name = found->second;
        return true;
    }
    void keep(const std::string& host, const std::string& name)
    {
        // A full memo takes no new hosts, which are then resolved on each call. If two threads
        // missed the same host together, emplace keeps the first name stored.
        MutexLock hold(lock);
        if (names.size() < MaxNames)
            names.emplace(host, name);
    }

private:
    static const size_t MaxNames = 4096;

    Mutex lock;
    std::unordered_map<std::string, std::string> names;
};

// Never destroyed: threads may still look names up while the process ends.
NameMemo& Names()
{
    static NameMemo* memo = new NameMemo;
    return *memo;
}

int ResolveNetworkName(const std::string& host, std::string& name, const Settings& settings)
{
    AddrInfoList list;
    if (Resolve(host, list) != 0)
        return -1;
    const addrinfo* first = list.head;
    if (settings.canonical && list.canonicalName != nullptr) {
        name.assign(list.canonicalName, strnlen(list.canonicalName, 255));
        return 0;
    }
    if (first->ai_family == AF_INET || first->ai_family == AF_INET6)
        return ReverseName(first, name);
    name = host;
    return 0;
}

}  // namespace

int FindNetworkName(const std::string& host, std::string& name)
{
    if (host.empty())
        return -1;
    const Settings& settings = GetSettings();
    if (!settings.resolve) {
        name = host;
        return 0;
    }
    if (Names().find(host, name))
        return 0;
    // Runs without the memo's lock, so a slow resolver does not hold up look-ups of other hosts. A
    // failure is not kept and is tried again next time.
    if (ResolveNetworkName(host, name, settings) != 0)
        return -1;
    Names().keep(host, name);
    return 0;
}

int GetHostName(const std::string& host, std::string& name)
{
    std::string network;
    if (GetNetworkName(host, network) != 0)
        return -1;
    // Cuts at the first dot: "node7.lab" gives "node7". Without a dot find() returns npos and the
    // whole name is taken.
    name = network.substr(0, network.find('.'));
    return 0;
}

int GetNetworkAddress(const std::string& host, NetworkAddress& addr) { return FindNetworkAddress(host, addr); }

// The last IPv4 result wins; without one the address is left as it was.
int FindNetworkAddress(const std::string& host, NetworkAddress& addr)
{
    if (host.empty())
        return -1;
    AddrInfoList list;
    if (Resolve(host, list) != 0)
        return -1;
    for (const addrinfo* ai = list.head; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == AF_INET)
            addr = NetworkAddress(IPv4Of(ai->ai_addr));
    return 0;
}

int GetLocalHostName(std::string& name)
{
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0)
        buf[0] = '\0';
    // A name cut to fit may arrive without its NUL. A failed call gives an empty name and still 0,
    // so callers have to check for empty.
    buf[sizeof buf - 1] = '\0';
    name = buf;
    return 0;
}

int FindNumberOfLocalNetworkInterfaces()
{
    // Counts address entries, so an interface with two IPv4 addresses counts twice; loopback is
    // left out.
    int count = 0;
    if (ForEachListedInterface([&count](const ifaddrs*) { count++; }) != 0) {
        std::fprintf(stderr, "FindNumberOfLocalNetworkInterfaces() failed\n");
        return -1;
    }
    return count;
}

int GetNumberOfNetworkInterfaces()
{
    static const int count = FindNumberOfLocalNetworkInterfaces();
    return count;
}

int FindLocalNetworkInterfaces(std::vector<NetworkAddress>& list)
{
    int rc = ForEachListedInterface(
        [&list](const ifaddrs* ifa) { list.push_back(NetworkAddress(IPv4Of(ifa->ifa_addr))); });
    if (rc != 0) {
        std::fprintf(stderr, "FindLocalNetworkInterfaces() failed\n");
        return -1;
    }
    // INADDR_LOOPBACK is in host order, while the constructor wants network order.
    list.push_back(NetworkAddress(htonl(INADDR_LOOPBACK)));
    return 0;
}

int GetLocalNetworkInterfaces(std::vector<NetworkAddress>& list)
{
    static std::mutex lock;
    static std::vector<NetworkAddress> cached;
    std::lock_guard<std::mutex> hold(lock);
    // A successful read always adds loopback, so an empty cache means nothing has been read yet,
    // and a failed read is retried on the next call.
    if (cached.empty() && FindLocalNetworkInterfaces(cached) != 0) {
        cached.clear();
        return -1;
    }
    list = cached;
    return 0;
}

bool IsLocalHost(const std::string& host)
{
    std::vector<NetworkAddress> local;
    if (GetLocalNetworkInterfaces(local) != 0 || local.empty()) {
        std::fprintf(stderr, "%s[%d]: GetLocalNetworkInterfaces() returned no addresses\n",
                     SourceName().c_str(), __LINE__);
        return false;
    }
    NetworkAddress addr;
    if (FindNetworkAddress(host, addr) != 0)
        return false;
    return Contains(local, addr) || Contains(OwnHostAddresses(), addr);
}

int CloseSocket(int sock) { return close(sock); }

int GetLastSocketError() { return errno; }

}  // namespace NetUtils
}  // namespace Zeplo
