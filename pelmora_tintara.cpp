// The program: prepares the process and runs the application's entry function.

#include <pmr_app_tintara/entry.h>
#include <pmr_app_tintara/windows_process.h>

int main(int argc, char **argv)
{
    pmr_app_tintara::prepare_windows_process();
    return pmr_app_tintara::main(argc, argv);
}
