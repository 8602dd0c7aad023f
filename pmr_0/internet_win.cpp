// The Windows layer of the reachability probe: Winsock, started once for the process and never
// cleaned up (other code of the process may use it until it ends).

#include <QtGlobal>

#ifdef Q_OS_WIN

#include <pmr_0/internet_p.h>

namespace pmr_0::detail {
namespace {

// A failed attempt shows in the exception set, a made connection in the write set.
bool connection_made(SOCKET handle, int timeout_ms)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(handle, &writable);
    FD_SET(handle, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (::select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &limit) <= 0)
        return false;
    int error = 0;
    int length = sizeof error;
    return FD_ISSET(handle, &writable) &&
           ::getsockopt(handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &length) ==
               0 &&
           error == 0;
}

} // namespace

bool sockets_ready()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

bool connects_within(const sockaddr_in &target, int timeout_ms)
{
    const ProbeSocket probe(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (probe.handle() == INVALID_SOCKET)
        return false;
    u_long non_blocking = 1;
    if (::ioctlsocket(probe.handle(), FIONBIO, &non_blocking) != 0)
        return false;
    if (::connect(probe.handle(), reinterpret_cast<const sockaddr *>(&target), sizeof target) == 0)
        return true;
    return ::WSAGetLastError() == WSAEWOULDBLOCK && connection_made(probe.handle(), timeout_ms);
}

} // namespace pmr_0::detail

#endif
