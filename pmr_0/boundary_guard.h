#pragma once

// The one guard for a boundary that no exception may cross: a Qt slot or event handler, a pool
// task, a thread body, a host's callback. What the body had not done when it failed stays
// undone; the error is reported as the boundary's GuardReport says and goes no further.

#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <functional>
#include <utility>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pmr_0 {

// How a guard reports the error that reached it. Cheap to make: texts given as literals are
// not copied until an error is reported.
class GuardReport
{
public:
    using Category = const QLoggingCategory &(*)();

    // Nothing is reported.
    static GuardReport silent() { return GuardReport(); }

    // One warning on `category`: "<text>: <what()>" for a std::exception; for another
    // exception "<text>: <unknown>" when `unknown` is given, else `text` alone.
    static GuardReport warning(Category category, QString text, QString unknown = QString());

    // The same warning, its text made by `make_text` only when an error is reported: for a
    // boundary crossed so often (a call on every key) that even making the text would cost.
    static GuardReport warning(Category category, std::function<QString()> make_text,
                               QString unknown = QString());

    // One record on `category`, a warning or (`type` QtCriticalMsg) a critical one: `first`
    // (when given) and below it the caught error's report with the stack, as
    // describe_caught_error() gives it.
    static GuardReport caught_error(Category category, QString first = QString(),
                                    QtMsgType type = QtWarningMsg);

    // `report` is called inside the catch block (describe_caught_error() works there), with the
    // std::exception caught or null for another exception. It must not throw.
    static GuardReport custom(std::function<void(const std::exception *)> report);

    // Reports the exception being handled; `error` is it when it is a std::exception.
    void report(const std::exception *error) const noexcept;

private:
    enum class Kind { silent, warning, caught_error, custom };

    GuardReport() = default;

    Kind _kind = Kind::silent;
    Category _category = nullptr;
    QString _text;
    std::function<QString()> _make_text;
    QString _unknown;
    QtMsgType _type = QtWarningMsg;
    std::function<void(const std::exception *)> _custom;
};

// Holds thread cancellation off for its scope (pthread_setcancelstate), for work that may not be
// unwound halfway: a handler of Qt's message output, a report inside a catch block, a
// destructor. A cancellation requested meanwhile acts at the thread's next cancellation point
// after the scope. Nothing on systems without POSIX threads.
class CancellationHeldOff
{
public:
    CancellationHeldOff() noexcept;
    ~CancellationHeldOff();
    CancellationHeldOff(const CancellationHeldOff &) = delete;
    CancellationHeldOff &operator=(const CancellationHeldOff &) = delete;

private:
    int _state_before = 0;
};

// Runs `body` and gives true; when it throws, reports the error with `report` and gives false.
// Thread cancellation (glibc's forced unwind) is no error of the body: it passes on.
template<class Body>
bool guarded(const GuardReport &report, Body &&body)
{
    try {
        std::forward<Body>(body)();
        return true;
    }
#if defined(__GLIBCXX__)
    catch (abi::__forced_unwind &) {
        throw;
    }
#endif
    catch (const std::exception &error) {
        report.report(&error);
    } catch (...) {
        report.report(nullptr);
    }
    return false;
}

} // namespace pmr_0
