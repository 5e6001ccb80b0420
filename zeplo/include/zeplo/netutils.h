/*
 * Declares host name, address and interface look-ups along with the value type that carries an
 * address. Look-ups that yield a name, an address or a list deliver it through a reference
 * parameter, which leaves the int result separate from the data.
 */
#ifndef ZEPLO_NETUTILS_H
#define ZEPLO_NETUTILS_H

#include <cstdint>
#include <string>
#include <vector>

// A forward declaration is enough for a reference parameter and spares includers the socket
// header.
struct sockaddr_in6;

namespace Zeplo {
namespace NetUtils {

class NetworkAddress {
public:
    enum Kind { IPv4 = 0, IPv6 = 1 };

    NetworkAddress();
    explicit NetworkAddress(uint32_t ipv4_network_order);
    explicit NetworkAddress(const struct sockaddr_in6& addr);

    bool operator==(const NetworkAddress& other) const;
    bool operator!=(const NetworkAddress& other) const { return !(*this == other); }

    Kind GetKind() const { return kind; }
    // The reference is valid only as long as this object.
    const std::string& GetString() const { return text; }
    // Returns the IPv4 field whatever the kind, so test GetKind first.
    uint32_t GetInAddr() const { return ipv4; }

private:
    Kind kind;
    std::string text;
    uint32_t ipv4;
    unsigned char ipv6[16];
};

int GetNetworkName(const std::string& host, std::string& name);
int FindNetworkName(const std::string& host, std::string& name);
int GetHostName(const std::string& host, std::string& name);
int GetNetworkAddress(const std::string& host, NetworkAddress& addr);
int FindNetworkAddress(const std::string& host, NetworkAddress& addr);
int GetLocalHostName(std::string& name);

int FindNumberOfLocalNetworkInterfaces();
int GetNumberOfNetworkInterfaces();
int FindLocalNetworkInterfaces(std::vector<NetworkAddress>& list);
int GetLocalNetworkInterfaces(std::vector<NetworkAddress>& list);
bool IsLocalHost(const std::string& host);

int CloseSocket(int sock);
int GetLastSocketError();

}  // namespace NetUtils
}  // namespace Zeplo

#endif
