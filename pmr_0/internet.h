#pragma once

// Reachability probes: whether a TCP connection to an endpoint opens within a time-out. They
// answer exactly that, nothing about a service behind the endpoint. They keep no state, log
// nothing and may be called from any thread at once; each call blocks until the connection is
// made, refused or timed out (a host name is first resolved, without the time-out).

#include <functional>
#include <string>
#include <vector>

namespace pmr_0 {

// The target of is_internet_available(): a public name server that answers TCP on port 53.
inline constexpr char INTERNET_CHECK_HOST[] = "1.1.1.1";

// Whether an IPv4 TCP connection to `host` (a name or a dotted IPv4 address) and `port` opens
// within `timeout` seconds; every failure of the system's sockets or resolver gives false. The
// time-out belongs to the probe's own socket only. Throws ValueError for a port outside 0 to
// 65535 or a time-out that is negative or not a number.
bool is_endpoint_reachable(const std::string &host, int port, double timeout = 3.0);

// Whether the public network is reachable: is_endpoint_reachable() with these values.
bool is_internet_available(const std::string &host = INTERNET_CHECK_HOST, int port = 53,
                           double timeout = 3.0);

namespace detail {

// One endpoint of a name lookup: its address family (AF_INET, AF_INET6), the address as
// numeric text and the port.
struct ResolvedEndpoint
{
    int family;
    std::string address;
    int port;
};

// A name lookup as the probe makes it, with the host, the port and the address family asked
// for (AF_INET), to the endpoints found; none when the name cannot be resolved.
using Resolver =
    std::function<std::vector<ResolvedEndpoint>(const std::string &host, int port, int family)>;

// Puts `resolver` in place of the system's resolver for the whole process; an empty function
// restores the system's. For tests only.
void set_resolver_for_tests(Resolver resolver);

} // namespace detail

} // namespace pmr_0
