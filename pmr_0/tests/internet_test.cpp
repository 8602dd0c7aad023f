// The reachability probe on the loopback address only: a listener, a closed port, a full
// backlog; names through a fake resolver (no lookup leaves the machine), and the argument
// errors.

#include <pmr_0/pmr_0.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using pmr_0::detail::ResolvedEndpoint;

constexpr char LOOPBACK[] = "127.0.0.1";

// A TCP socket on the loopback address with a port of the system's choice; listening with
// `backlog` unless that is negative.
class LoopbackSocket
{
public:
    explicit LoopbackSocket(int backlog, int flags = 0)
        : _fd(::socket(AF_INET, SOCK_STREAM | flags, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
            (backlog >= 0 && ::listen(_fd, backlog) != 0))
            throw std::runtime_error("cannot set up a loopback socket");
        _port = ntohs(address.sin_port);
    }
    ~LoopbackSocket() { ::close(_fd); }
    LoopbackSocket(const LoopbackSocket &) = delete;
    LoopbackSocket &operator=(const LoopbackSocket &) = delete;

    int port() const { return _port; }

    // A client connection to `port` that opens within `timeout_ms`, else none.
    static std::unique_ptr<LoopbackSocket> client_of(int port, int timeout_ms)
    {
        auto client = std::make_unique<LoopbackSocket>(-1, SOCK_NONBLOCK);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(uint16_t(port));
        if (::connect(client->_fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0)
            return client;
        pollfd entry{client->_fd, POLLOUT, 0};
        if (errno != EINPROGRESS || ::poll(&entry, 1, timeout_ms) != 1)
            return nullptr;
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(client->_fd, SOL_SOCKET, SO_ERROR, &error, &length);
        return error == 0 ? std::move(client) : nullptr;
    }

private:
    int _fd;
    int _port = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Replaces the system's resolver while it lives.
class FakeResolver
{
public:
    explicit FakeResolver(pmr_0::detail::Resolver resolver)
    {
        pmr_0::detail::set_resolver_for_tests(std::move(resolver));
    }
    ~FakeResolver() { pmr_0::detail::set_resolver_for_tests({}); }
};

TEST(Internet, LoopbackEndpoints)
{
    const LoopbackSocket listener(8);
    EXPECT_TRUE(pmr_0::is_endpoint_reachable(LOOPBACK, listener.port()));

    // Bound but not listening: refused at once, long before the time-out.
    const LoopbackSocket closed(-1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pmr_0::is_endpoint_reachable(LOOPBACK, closed.port(), 60.0));
    EXPECT_LT(seconds_since(start), 60.0);
}

TEST(Internet, FullBacklogTimesOut)
{
    // Fill the listener's queue until a connection no longer opens: the probe then waits out
    // its time-out.
    const LoopbackSocket listener(0);
    std::vector<std::unique_ptr<LoopbackSocket>> queued;
    while (auto client = LoopbackSocket::client_of(listener.port(), 1000)) {
        queued.push_back(std::move(client));
        ASSERT_LT(queued.size(), 64u) << "the backlog never fills";
    }
    constexpr double timeout = 0.3;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pmr_0::is_endpoint_reachable(LOOPBACK, listener.port(), timeout));
    EXPECT_GE(seconds_since(start), timeout);
}

TEST(Internet, NamesThroughTheResolver)
{
    const LoopbackSocket listener(8);
    std::vector<std::string> asked;
    const FakeResolver fake([&](const std::string &host, int port,
                                int family) -> std::vector<ResolvedEndpoint> {
        asked.push_back(host + ":" + std::to_string(port) + (family == AF_INET ? " v4" : " any"));
        if (host == "service.test")
            return {{AF_INET, LOOPBACK, port}};
        // Only an IPv6 address, handed out to a lookup that is not limited to IPv4.
        if (host == "v6only.test" && family != AF_INET)
            return {{AF_INET6, "::1", port}};
        // The default target, sent to the listener.
        if (host == pmr_0::INTERNET_CHECK_HOST && port == 53)
            return {{AF_INET, LOOPBACK, listener.port()}};
        return {};
    });
    EXPECT_TRUE(pmr_0::is_endpoint_reachable("service.test", listener.port()));
    EXPECT_FALSE(pmr_0::is_endpoint_reachable("nowhere.test", listener.port()));
    EXPECT_FALSE(pmr_0::is_endpoint_reachable("v6only.test", listener.port()));
    EXPECT_TRUE(pmr_0::is_internet_available());
    const std::string p = std::to_string(listener.port());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"service.test:" + p + " v4", "nowhere.test:" + p + " v4",
                                        "v6only.test:" + p + " v4",
                                        std::string(pmr_0::INTERNET_CHECK_HOST) + ":53 v4"}));
}

TEST(Internet, ArgumentErrors)
{
    struct Case
    {
        int port;
        double timeout;
        const char *message;
    };
    const Case cases[] = {
        {-1, 1.0, "port must be 0-65535"},
        {65536, 1.0, "port must be 0-65535"},
        {53, -0.001, "Timeout value out of range"},
        {53, std::nan(""), "Invalid value NaN (not a number)"},
        {70000, std::nan(""), "Invalid value NaN (not a number)"},
    };
    // No lookup is made for a refused argument.
    const FakeResolver fake([](const std::string &, int, int) -> std::vector<ResolvedEndpoint> {
        ADD_FAILURE() << "resolved";
        return {};
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            pmr_0::is_endpoint_reachable(LOOPBACK, c.port, c.timeout);
            ADD_FAILURE() << "accepted";
        } catch (const pmr_0::ValueError &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_THROW(pmr_0::is_internet_available(LOOPBACK, 53, -1.0), pmr_0::ValueError);
}

} // namespace
