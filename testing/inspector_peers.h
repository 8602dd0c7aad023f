#pragma once

// Peers of an inspector's endpoint that misbehave as another user's programs may (over TCP they
// need no token file to connect): peers that reset, a storm of idle connections, request lines of
// a given length, and a reader that takes everything up to the end of input. For the tests of
// both bindings; only the loopback address is used.

#include <pmr_0/python_remoting.h>

#include "testing/inspector_requests.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace pmr_testing {

// A request line with `token` of exactly `bytes` bytes before its line feed (an exec of a
// comment), line feed included.
inline std::string request_of_size(const std::string &token, std::size_t bytes)
{
    const std::string shortest = request(token, "exec", "#");
    return request(token, "exec", "#" + std::string(bytes + 1 - shortest.size(), 'p'));
}

// Closes `socket` with a reset, as a peer that goes away without a word.
inline void reset(pmr_0::Socket &socket)
{
    const linger abort_at_close = {1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_at_close,
                 sizeof abort_at_close);
    socket.close();
}

// Everything the peer sends until it ends its side or resets; none when it has not within 30 s.
// Waits: not for the thread that serves the inspector.
inline std::optional<std::string> read_to_end(const pmr_0::Socket &socket)
{
    std::string received;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        pollfd readable = {socket.native_handle(), POLLIN, 0};
        ::poll(&readable, 1, 100);
        try {
            const std::optional<std::string> part = socket.receive(65536);
            if (part && part->empty())
                return received;
            if (part)
                received += *part;
        } catch (const pmr_0::IoError &) {
            return received;
        }
    }
    return std::nullopt;
}

// A thread that connects idle peers to a TCP endpoint as fast as it can, keeping the newest
// KEPT open (older ones are reset), until it is destroyed or has made MAX_CONNECTIONS.
class IdleStorm
{
public:
    static constexpr std::size_t KEPT = 128;
    static constexpr int MAX_CONNECTIONS = 30000;

    explicit IdleStorm(std::filesystem::path endpoint)
        : _thread([this, endpoint = std::move(endpoint)] { _run(endpoint); })
    {}
    ~IdleStorm()
    {
        _stop = true;
        _thread.join();
    }
    IdleStorm(const IdleStorm &) = delete;
    IdleStorm &operator=(const IdleStorm &) = delete;

    // How many peers have connected so far.
    int connected() const { return _connected; }

private:
    void _run(const std::filesystem::path &endpoint)
    {
        std::deque<pmr_0::Socket> open;
        while (!_stop && _connected < MAX_CONNECTIONS) {
            try {
                open.push_back(
                    pmr_0::connect_client_socket(endpoint, pmr_0::RemotingTransport::TCP));
                ++_connected;
            } catch (const pmr_0::IoError &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (open.size() > KEPT) {
                reset(open.front());
                open.pop_front();
            }
        }
        for (pmr_0::Socket &socket : open)
            reset(socket);
    }

    std::atomic<bool> _stop{false};
    std::atomic<int> _connected{0};
    std::thread _thread;
};

} // namespace pmr_testing
