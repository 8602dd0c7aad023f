#pragma once

// The platform layer of the reachability probe (internet.cpp on POSIX systems, internet_win.cpp
// on Windows with Winsock).

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pmr_0::detail {

#ifdef Q_OS_WIN
using NativeSocket = SOCKET;
inline constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
#else
using NativeSocket = int;
inline constexpr NativeSocket NO_SOCKET = -1;
#endif

// The probe's socket, closed with its owner.
class ProbeSocket
{
public:
    explicit ProbeSocket(NativeSocket handle)
        : _handle(handle)
    {}
    ~ProbeSocket()
    {
        if (_handle == NO_SOCKET)
            return;
#ifdef Q_OS_WIN
        ::closesocket(_handle);
#else
        ::close(_handle);
#endif
    }
    ProbeSocket(const ProbeSocket &) = delete;
    ProbeSocket &operator=(const ProbeSocket &) = delete;
    NativeSocket handle() const
    {
        return _handle;
    }

private:
    NativeSocket _handle;
};

// Makes the system's sockets ready for this process, once; false when they cannot be used.
bool sockets_ready();

// Whether a TCP connection to `target` opens on a socket of its own within `timeout_ms`
// milliseconds (-1: without limit); the socket is closed before the return. Every failure gives
// false.
bool connects_within(const sockaddr_in &target, int timeout_ms);

} // namespace pmr_0::detail
