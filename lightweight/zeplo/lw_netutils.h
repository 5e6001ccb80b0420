#ifndef TAVLO_LW_NETUTILS_H
#define TAVLO_LW_NETUTILS_H

#include <cstddef>
#include <cstdint>

// Host names and TCP connects of the lightweight library.

// Room for a host name and its NUL.
const size_t NetUtils_NameSize = 256;

// Connects *sock (a new TCP socket when it is -1) to host:port with
// TCP_NODELAY, retrying refusals and time-outs after 1 s, 2 s, 3 s, ...;
// retries 0 or less means without limit. 0, or -1.
int connectHost(int* sock, const char* host, uint16_t port, int retries);

// The host's network name, resolved as the full library resolves it, into
// out (size bytes). -1 when it does not resolve or does not fit with its NUL.
int NetUtils_GetNetworkName(const char* host, char* out, size_t size);
// The network name cut at its first ".".
int NetUtils_GetHostName(const char* host, char* out, size_t size);
// This machine's host name.
int NetUtils_GetLocalHostName(char* out, size_t size);
// The system's text for an error number; "" when there is none.
const char* get_ErrorString(int code);

#endif
