#include <pmr_app_tintara/entry.h>

#include <pmr_app_tintara/main_window.h>

#include <cstdio>
#include <exception>

namespace pmr_app_tintara {

int main(int argc, char **argv)
{
    // The application object made by run() keeps a reference to the count while it lives.
    int arg_count = argc;
    try {
        return run(arg_count, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "unknown error during start-up\n");
    }
    return 1;
}

} // namespace pmr_app_tintara
