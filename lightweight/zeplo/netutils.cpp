/*
 * Turns host names into network names and opens TCP connections with retries. A name lookup
 * consults settings taken once from the environment, then either copies the given name or asks the
 * resolver, and the result goes into the caller's buffer through one length check. Connecting
 * resolves the host once, then repeats single attempts against that address with growing pauses
 * between them.
 */
#include "lw_netutils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lw_debug.h"

namespace {

// canonical is only ever true together with resolve.
struct ResolveSettings {
    bool resolve;
    bool canonical;
};

bool is_SetTo(const char* name, const char* value)
{
    const char* v = getenv(name);
    return v != nullptr && strcmp(v, value) == 0;
}

// Read on the first resolution, never again.
const ResolveSettings& settings()
{
    // A local static is initialized once even when several threads arrive together; later changes
    // to the environment have no effect.
    static const ResolveSettings read = [] {
        ResolveSettings s;
        s.resolve = !is_SetTo("ZEPLO_RESOLVE_HOSTS", "0");
        // With neither variable set, names are resolved but not canonical. Any value other than
        // "0", even an empty one, asks for canonical names.
        s.canonical = s.resolve && getenv("ZEPLO_RESOLVE_CANONICAL") != nullptr &&
                      !is_SetTo("ZEPLO_RESOLVE_CANONICAL", "0");
        return s;
    }();
    return read;
}

// IPv4 results first, otherwise in the resolver's order, as the full
// library takes them: both then name a host alike.
addrinfo* first_Result(addrinfo* head)
{
    for (addrinfo* ai = head; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_family == AF_INET)
            return ai;
    return head;
}

// The name with its NUL, when it fits.
int copy_Name(const char* name, char* out, size_t size)
{
    size_t length = strlen(name);
    // Equal lengths fail too, because the NUL needs a byte: 255 characters fit into 256 bytes, 256
    // do not. On failure out is left untouched.
    if (length >= size)
        return -1;
    memcpy(out, name, length + 1);
    return 0;
}

int reverse_Name(const addrinfo* ai, char* out, size_t size)
{
    char name[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name comes back as numeric text, which counts as
    // success.
    int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, name, sizeof(name), nullptr, 0, 0);
    if (rc != 0) {
        fprintf(stderr, "getnameinfo(): %s\n", gai_strerror(rc));
        return -1;
    }
    return copy_Name(name, out, size);
}

int resolved_Name(const char* host, char* out, size_t size)
{
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    if (settings().canonical)
        hints.ai_flags = AI_CANONNAME;
    addrinfo* head = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &head);
    if (rc != 0) {
        fprintf(stderr, "%s[%d]: getaddrinfo(%s): %s\n", "netutils.cpp", __LINE__, host, gai_strerror(rc));
        return -1;
    }
    int result;
    const addrinfo* first = first_Result(head);
    // The resolver puts the canonical name in the head entry only, so it is read from there and
    // not from the preferred entry.
    if (settings().canonical && head->ai_canonname != nullptr)
        result = copy_Name(head->ai_canonname, out, size);
    else if (first->ai_family == AF_INET || first->ai_family == AF_INET6)
        result = reverse_Name(first, out, size);
    else
        result = copy_Name(host, out, size);
    // The canonical name and the chosen entry both point into this list, so it is freed only after
    // the name has been copied out.
    freeaddrinfo(head);
    return result;
}

bool is_Retried(int error)
{
    return error == ETIMEDOUT || error == ECONNREFUSED;
}

// The first IPv4 address of the host, in network order.
bool ipv4_Of(const char* host, in_addr* address)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* head = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &head) != 0 || head == nullptr)
        return false;
    *address = reinterpret_cast<const sockaddr_in*>(head->ai_addr)->sin_addr;
    freeaddrinfo(head);
    return true;
}

}  // namespace

int NetUtils_GetNetworkName(const char* host, char* out, size_t size)
{
    if (host == nullptr || host[0] == '\0')
        return -1;
    if (!settings().resolve)
        return copy_Name(host, out, size);
    return resolved_Name(host, out, size);
}

int NetUtils_GetHostName(const char* host, char* out, size_t size)
{
    // The cut is made in place, so out needs room for the full network name, not just the short
    // one.
    if (NetUtils_GetNetworkName(host, out, size) != 0)
        return -1;
    char* dot = strchr(out, '.');
    if (dot != nullptr)
        *dot = '\0';
    return 0;
}

int NetUtils_GetLocalHostName(char* out, size_t size)
{
    char name[NetUtils_NameSize];
    if (gethostname(name, sizeof(name)) != 0)
        name[0] = '\0';
    // gethostname need not write a NUL when it truncates the name.
    name[sizeof(name) - 1] = '\0';
    return copy_Name(name, out, size);
}

const char* get_ErrorString(int code)
{
    // The text belongs to the C library, and a later strerror call may overwrite it.
    const char* text = strerror(code);
    return text != nullptr ? text : "";
}

static int connect_Failed(const char* host, uint16_t port, int error)
{
    lw_printf(LW_DBG_FAIL, "connect() to %s:%d failed: %s\n", host, port, get_ErrorString(error));
    return -1;
}

// A socket of the caller's, or a fresh one (closed again when the connect
// fails, since a failed connect leaves a socket in no defined state): 0 or
// the error.
static int connect_Once(int given, int* sock, const sockaddr_in& address)
{
    *sock = given >= 0 ? given : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (*sock == -1) {
        // Saved first, because perror and the logging may change errno.
        int error = errno;
        perror("socket()");
        lw_printf(LW_DBG_FAIL, "socket() failed, errno=%d\n", error);
        return error;
    }
    lw_printf(LW_DBG_DETAIL, "socket() => %d\n", *sock);
    int rc;
    do {
        rc = connect(*sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return 0;
    int error = errno;
    // Only a socket opened here is closed; the caller's own stays open and remains the caller's to
    // close.
    if (given < 0)
        close(*sock);
    lw_printf(LW_DBG_DETAIL, "connectHost: connect() failed, err=%d\n", error);
    return error;
}

// Writes *sock_in_out only on success. While it is still -1, each attempt therefore opens a fresh
// socket.
int connectHost(int* sock_in_out, const char* host, uint16_t port, int retries)
{
    lw_printf(LW_DBG_FUNC, "In connectHost(%s:%d) sock:%d..\n", host, port, *sock_in_out);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (!ipv4_Of(host, &address.sin_addr)) {
        perror("gethostbyname()");
        return -1;
    }
    int sock;
    int tries = 0;
    for (int error; (error = connect_Once(*sock_in_out, &sock, address)) != 0;) {
        if (!is_Retried(error))
            return connect_Failed(host, port, error);
        tries++;
        lw_printf(LW_DBG_FUNC, "connect() to %s:%d timed out %d times\n", host, port, tries);
        // retries counts attempts, the first included: with 3, failures one and two are followed
        // by pauses of 1 s and 2 s, and the third gives up.
        if (retries > 0 && tries >= retries)
            return connect_Failed(host, port, error);
        sleep(static_cast<unsigned int>(tries));
    }
    lw_printf(LW_DBG_DETAIL, "connectHost: connected!\n");
    int on = 1;
    // A failure here is only logged, since the connection works without the option, merely with
    // small writes possibly delayed.
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        lw_printf(LW_DBG_FAIL, "failed to set TCP_NODELAY\n");
    lw_printf(LW_DBG_FUNC, "Leaving connectHost(). Returning sock: %d\n", sock);
    *sock_in_out = sock;
    return 0;
}
