#pragma once

// The state of the git checkout that holds a folder: its commit and whether tracked files have
// changes, read by running the `git` program (no shell) with a time-out.
//
// The first state read successfully through record_loaded_checkout() is kept for the rest of the
// process, whatever folder later calls name. The slot is not locked: call from the GUI thread
// (or, in a build tool, from its one thread).

#include <filesystem>
#include <optional>
#include <string>

namespace pmr_0 {

// The commit a checkout stands on and whether it is clean (no tracked file changed, staged or
// not; untracked files do not count).
struct LoadedCheckout
{
    std::string commit; // the full commit id, never empty
    bool clean = true;

    bool operator==(const LoadedCheckout &) const = default;
};

// Reads the state of the checkout that holds `repo`, now; no value when it cannot be read
// (no git program, not a checkout, no commit yet, a command over its time-out). Always runs both
// git commands and records nothing. Blocks up to twice the time-out.
std::optional<LoadedCheckout> read_checkout_state(const std::filesystem::path &repo);

// The recorded state; reads it from `repo` first while none is recorded. A failed read records
// nothing, so the next call reads again.
std::optional<LoadedCheckout> record_loaded_checkout(const std::filesystem::path &repo);

// The recorded state at the time of the call; runs nothing.
std::optional<LoadedCheckout> loaded_checkout();

} // namespace pmr_0
