#pragma once

// The program's entry function: hands the arguments to the start-up and returns its exit code.

namespace pmr_app_tintara {

// Returns the event loop's result, or 1 when a start-up step fails (its error is printed to
// standard error). Interprets no argument itself.
int main(int argc, char **argv);

} // namespace pmr_app_tintara
