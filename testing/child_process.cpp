/*
 * Runs the current test executable again as a child and collects how it ended and what it wrote.
 * Static registrations fill a map of bodies before main; run_child passes a name in a flag, and
 * dispatch_child looks it up in the new process's own map. Output goes to temporary files rather
 * than pipes, so a child that writes a lot cannot block while the parent only polls for its end.
 */
#include "testing/child_process.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <cstring>
#include <fstream>
#include <iterator>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pmr_testing {
namespace {

constexpr const char CHILD_FLAG[] = "--pmr-child=";

std::map<std::string, ChildBody> &registry()
{
    // Created on first use, because registrations run during static initialisation, in no fixed
    // order across source files.
    static std::map<std::string, ChildBody> bodies;
    return bodies;
}

std::string self_exe()
{
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating null, so the length must be passed.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string read_all(int fd)
{
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // An interrupted read is retried; any other error ends with the text read so far.
        if (n > 0)
            text.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    return text;
}

} // namespace

ChildRegistration::ChildRegistration(const std::string &name, ChildBody body)
{
    // A later registration of the same name replaces the earlier one.
    registry()[name] = std::move(body);
}

ChildResult run_child(const std::string &name, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, int timeout_ms)
{
    // fork+exec by hand rather than QProcess: the result must tell a signal death apart,
    // and the child must not inherit Qt state.
    ChildResult result;
    std::string out_path = "/tmp/pmr_child_out_XXXXXX";
    std::string err_path = "/tmp/pmr_child_err_XXXXXX";
    // mkstemp writes the final name into the string. The names are unlinked at once, and the open
    // descriptors keep the files alive until they are closed.
    int out_fd = ::mkstemp(out_path.data());
    int err_fd = ::mkstemp(err_path.data());
    ::unlink(out_path.c_str());
    ::unlink(err_path.c_str());

    std::vector<std::string> argv_text{self_exe(), CHILD_FLAG + name};
    argv_text.insert(argv_text.end(), args.begin(), args.end());

    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        for (const std::string &entry : env) {
            // Splits at the first "=", so "A=b=c" sets A to "b=c".
            auto eq = entry.find('=');
            if (eq == std::string::npos)
                ::unsetenv(entry.c_str());
            else
                ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> argv_ptrs;
        for (std::string &a : argv_text)
            argv_ptrs.push_back(a.data());
        argv_ptrs.push_back(nullptr);
        ::execv(argv_ptrs[0], argv_ptrs.data());
        ::_exit(127);
    }

    int status = 0;
    int waited_ms = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (waited_ms >= timeout_ms) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The killed child has been reaped, so its signal normally appears in `term_signal` as
            // well.
            result.timed_out = true;
            break;
        }
        ::usleep(10000);
        waited_ms += 10;
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.term_signal = WTERMSIG(status);
    ::lseek(out_fd, 0, SEEK_SET);
    ::lseek(err_fd, 0, SEEK_SET);
    // The child shares these file offsets, so without the rewind above reading would start at the
    // end.
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

bool dispatch_child(int argc, char **argv, int &exit_code)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], CHILD_FLAG, std::strlen(CHILD_FLAG)) != 0)
            continue;
        std::string name = argv[i] + std::strlen(CHILD_FLAG);
        auto it = registry().find(name);
        if (it == registry().end()) {
            exit_code = 126;
            return true;
        }
        // For {exe, flag, "a", "b"} the body gets a count of 2 and "a" as argv[0], not the program
        // name.
        exit_code = it->second(argc - i - 1, argv + i + 1);
        return true;
    }
    return false;
}

} // namespace pmr_testing
