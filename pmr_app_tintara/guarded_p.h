#pragma once

// The boundary of a Qt slot, an event handler or a pool task's run(): no exception may leave it
// (in C++ that would be std::terminate). The application's modules do not log, so an error
// that reaches the boundary ends the call quietly.

namespace pmr_app_tintara::detail {

template<typename Body>
void guarded(Body &&body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

} // namespace pmr_app_tintara::detail
