#pragma once

// Child-process tests: a test re-runs its own test executable with `--pmr-child=<name>`; the
// test main then runs the registered child body instead of the tests and exits with its result.
// Use it for what must happen in a fresh process: crashes, process-wide state, environment
// read before the application object exists, exit codes.

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pmr_testing {

// A child body gets the arguments after the flag and returns the process exit code. It runs
// before any application object exists; it makes one itself if it needs one.
using ChildBody = std::function<int(int argc, char **argv)>;

struct ChildRegistration
{
    ChildRegistration(const std::string &name, ChildBody body);
};

struct ChildResult
{
    int exit_code = -1;  // the exit status, when the child exited normally
    int term_signal = 0; // the signal that ended it, else 0
    bool timed_out = false;
    std::string out; // standard output
    std::string err; // standard error
};

// Runs the child body `name` in a new process of this executable. `env` entries ("NAME=value")
// are added to the environment; an entry "NAME" alone removes that variable.
ChildResult run_child(const std::string &name, const std::vector<std::string> &args = {},
                      const std::vector<std::string> &env = {}, int timeout_ms = 30000);

// Used by the test main: runs the child named in argv, if any. Returns true and sets
// `exit_code` when it did.
bool dispatch_child(int argc, char **argv, int &exit_code);

} // namespace pmr_testing

#define PMR_CHILD_CONCAT2(a, b) a##b
#define PMR_CHILD_CONCAT(a, b) PMR_CHILD_CONCAT2(a, b)
// PMR_CHILD(name) { ... return code; } defines and registers a child body.
#define PMR_CHILD(name)                                                                            \
    static int PMR_CHILD_CONCAT(pmr_child_body_, name)(int argc, char **argv);                     \
    static const ::pmr_testing::ChildRegistration PMR_CHILD_CONCAT(pmr_child_reg_, name)(          \
        #name, &PMR_CHILD_CONCAT(pmr_child_body_, name));                                          \
    static int PMR_CHILD_CONCAT(pmr_child_body_, name)([[maybe_unused]] int argc,                  \
                                                       [[maybe_unused]] char **argv)
