/*
 * Tells whether a TCP connection opens: the arguments are checked, the name is resolved, and the
 * first usable IPv4 endpoint gets one connection attempt. Bad arguments throw ValueError, while a
 * failed system lookup or connection gives false. The replaceable resolver is the state that calls
 * share, and a mutex guards it. The POSIX half at the end starts a non-blocking connect and then
 * waits for its outcome against a deadline.
 */
#include <pmr_0/internet.h>

#include <pmr_0/errors.h>
#include <pmr_0/internet_p.h>

#include <QtGlobal>

#include <climits>
#include <cmath>
#include <mutex>

namespace pmr_0 {
namespace {

constexpr int PORT_MAX = 65535;
constexpr char PORT_OUT_OF_RANGE[] = "port must be 0-65535";
constexpr char TIMEOUT_NAN[] = "Invalid value NaN (not a number)";
constexpr char TIMEOUT_OUT_OF_RANGE[] = "Timeout value out of range";

// An empty resolver stands for the system's own lookup.
struct ResolverSlot
{
    std::mutex mutex;
    detail::Resolver resolver;
};

ResolverSlot &resolver_slot()
{
    // Built on first use, which the language makes thread-safe, so the order of static
    // initialisation does not matter.
    static ResolverSlot slot;
    return slot;
}

std::vector<detail::ResolvedEndpoint> system_resolve(const std::string &host, int port, int family)
{
    addrinfo hints{};
    hints.ai_family = family;
    // Without a socket type, the lookup may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return {};
    std::vector<detail::ResolvedEndpoint> endpoints;
    // Keeps the order of the system's list, which decides the endpoint that is probed. Families
    // other than IPv4 and IPv6 are skipped.
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        if (entry->ai_family == AF_INET) {
            const auto *address = reinterpret_cast<const sockaddr_in *>(entry->ai_addr);
            ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
            endpoints.push_back({AF_INET, text, ntohs(address->sin_port)});
        } else if (entry->ai_family == AF_INET6) {
            const auto *address = reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr);
            ::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
            endpoints.push_back({AF_INET6, text, ntohs(address->sin6_port)});
        }
    }
    ::freeaddrinfo(found);
    return endpoints;
}

std::vector<detail::ResolvedEndpoint> resolve(const std::string &host, int port, int family)
{
    detail::Resolver resolver;
    {
        ResolverSlot &slot = resolver_slot();
        const std::lock_guard lock(slot.mutex);
        // Copied under the lock but called after it is released, so a slow lookup holds up no
        // other thread and a resolver may itself replace the slot.
        resolver = slot.resolver;
    }
    return resolver ? resolver(host, port, family) : system_resolve(host, port, family);
}

// Whole milliseconds, rounded up so that the wait is never shorter than asked; a time-out
// beyond what the system's wait takes means no limit.
int timeout_ms_of(double timeout)
{
    // 0.0001 s is 0.1 ms and becomes 1, while 0 stays 0 and just polls once. 3000000 s is
    // 3000000000 ms, above INT_MAX, and becomes -1.
    const double ms = std::ceil(timeout * 1000.0);
    return ms > double(INT_MAX) ? -1 : int(ms);
}

} // namespace

bool is_endpoint_reachable(const std::string &host, int port, double timeout)
{
    // NaN needs its own test, since every ordering comparison with it is false and it would pass
    // the next check.
    if (std::isnan(timeout))
        throw ValueError(TIMEOUT_NAN);
    if (timeout < 0.0)
        throw ValueError(TIMEOUT_OUT_OF_RANGE);
    if (port < 0 || port > PORT_MAX)
        throw ValueError(PORT_OUT_OF_RANGE);
    // Comes before the lookup because on Windows name resolution needs Winsock started too.
    if (!detail::sockets_ready())
        return false;
    // The first IPv4 endpoint of the name, resolved before the timed attempt.
    for (const detail::ResolvedEndpoint &endpoint : resolve(host, port, AF_INET)) {
        // An endpoint of another family, with a port out of range or with unreadable address text
        // is passed over. The first that fits decides the answer, and later ones are not tried if
        // it fails.
        sockaddr_in target{};
        target.sin_family = AF_INET;
        if (endpoint.family == AF_INET && endpoint.port >= 0 && endpoint.port <= PORT_MAX &&
            ::inet_pton(AF_INET, endpoint.address.c_str(), &target.sin_addr) == 1) {
            target.sin_port = htons(static_cast<unsigned short>(endpoint.port));
            return detail::connects_within(target, timeout_ms_of(timeout));
        }
    }
    return false;
}

bool is_internet_available(const std::string &host, int port, double timeout)
{
    return is_endpoint_reachable(host, port, timeout);
}

void detail::set_resolver_for_tests(Resolver resolver)
{
    ResolverSlot &slot = resolver_slot();
    const std::lock_guard lock(slot.mutex);
    slot.resolver = std::move(resolver);
}

} // namespace pmr_0

#ifndef Q_OS_WIN

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <poll.h>

namespace pmr_0::detail {
namespace {

// Waits for the connection attempt on `fd` to end, then asks for its outcome.
bool connection_made(int fd, int timeout_ms)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so that repeated interruptions by signals cannot stretch the wait. Unused when
    // timeout_ms is negative.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // Rounded up, as a wait cut to whole milliseconds could end before the deadline. Once
            // the deadline has passed, the value is held at 0 because a negative one would make
            // poll() wait without limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            wait_ms = int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return false;
    }
    // A refused attempt wakes poll() as well, so readiness alone proves nothing; SO_ERROR is 0
    // only if the connection was made.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

} // namespace

bool sockets_ready()
{
    return true;
}

bool connects_within(const sockaddr_in &target, int timeout_ms)
{
    // Non-blocking, so that connect() returns at once and the time-out governs the wait.
    const ProbeSocket probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (probe.handle() < 0)
        return false;
    if (::connect(probe.handle(), reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0)
        return true;
    // After EINTR the attempt goes on in the background, so it is awaited like EINPROGRESS. Other
    // errors are final.
    return (errno == EINPROGRESS || errno == EINTR) && connection_made(probe.handle(), timeout_ms);
}

} // namespace pmr_0::detail

#endif
