// The inspector's line framer and request handler on any bytes. The first byte sets the size of
// the reads that the rest is fed in; the lines must come out as a split of the whole input at its
// line feeds would give them. Each line goes to a request handler whose token the input cannot
// know, so no code runs: every answer must be one line of printable ASCII holding a JSON object
// with "error" alone.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <pmr_0/errors.h>
#include <pmr_0/python_remoting.h>
#include <pmr_0/python_runtime.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace rt = pmr_0::python_runtime;

pmr_0::Remoter &remoter()
{
    // Never destroyed: it holds interpreter objects.
    static pmr_0::Remoter *const made = [] {
        const rt::GilLock lock;
        return new pmr_0::Remoter(rt::check(PyDict_New()), pmr_0::make_secret());
    }();
    return *made;
}

void check_answer(const std::string &answer)
{
    if (answer.empty() || answer.back() != '\n')
        std::abort();
    for (std::size_t i = 0; i + 1 < answer.size(); ++i)
        if (answer[i] < ' ' || answer[i] > '~')
            std::abort();
    const nlohmann::json parsed = nlohmann::json::parse(answer); // a failure ends the run
    if (!parsed.is_object() || parsed.size() != 1 || !parsed.contains("error"))
        std::abort();
}

std::vector<std::string> complete_lines(std::string_view input)
{
    std::vector<std::string> lines;
    for (std::size_t end = input.find('\n'); end != std::string_view::npos;
         end = input.find('\n')) {
        lines.emplace_back(input.substr(0, end));
        input.remove_prefix(end + 1);
    }
    return lines;
}

} // namespace

// The interpreter is never finalized: what it and the libraries it loads (OpenSSL for hmac) hold
// at exit is no leak of the code under test.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3\nleak:libcrypto";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t read_size = data[0] % 64 + 1;
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    pmr_0::LineFramer framer;
    std::vector<std::string> lines;
    bool all_utf8 = true;
    for (std::size_t at = 0; at < input.size(); at += read_size) {
        try {
            for (std::string &line : framer.feed(input.substr(at, read_size)))
                lines.push_back(std::move(line));
        } catch (const pmr_0::ValueError &) {
            all_utf8 = false; // that read's lines are dropped; the next read goes on
        }
    }
    if (all_utf8 && lines != complete_lines(input))
        std::abort();
    for (const std::string &line : lines) {
        try {
            check_answer(remoter().handle_line(line));
        } catch (const pmr_0::ValueError &) {
            // a JSON value that is not an object: no answer
        }
    }
    return 0;
}
