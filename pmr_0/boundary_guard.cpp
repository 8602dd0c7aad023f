/*
 * Turns the exception that a boundary caught into a log record or a callback. The factories only
 * store what to report, and report() acts on it later, choosing by kind. It has to run while the
 * exception is still being handled, because the caught-error text comes from a call that takes no
 * argument. Cancellation stays off meanwhile, through the scope type at the end.
 */
#include <pmr_0/boundary_guard.h>

#include <pmr_0/errors.h>

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <pthread.h>
#endif

namespace pmr_0 {

GuardReport GuardReport::warning(Category category, QString text, QString unknown)
{
    GuardReport report;
    report._kind = Kind::warning;
    report._category = category;
    report._text = std::move(text);
    report._unknown = std::move(unknown);
    return report;
}

GuardReport GuardReport::warning(Category category, std::function<QString()> make_text,
                                 QString unknown)
{
    // The fixed text stays empty because report() prefers the function whenever one is set.
    GuardReport report = warning(category, QString(), std::move(unknown));
    report._make_text = std::move(make_text);
    return report;
}

GuardReport GuardReport::caught_error(Category category, QString first, QtMsgType type)
{
    GuardReport report;
    report._kind = Kind::caught_error;
    report._category = category;
    report._text = std::move(first);
    report._type = type;
    return report;
}

GuardReport GuardReport::custom(std::function<void(const std::exception *)> report_error)
{
    GuardReport report;
    report._kind = Kind::custom;
    report._custom = std::move(report_error);
    return report;
}

void GuardReport::report(const std::exception *error) const noexcept
{
    const CancellationHeldOff held_off; // an unwind would end in the catch-all below
    try {
        switch (_kind) {
        case Kind::silent:
            return;
        case Kind::custom:
            // An empty function is skipped, as calling it would throw.
            if (_custom)
                _custom(error);
            return;
        case Kind::warning: {
            QString text = _make_text ? _make_text() : _text;
            // Text "Save failed" with what() "disk full" logs "Save failed: disk full". The
            // default `unknown` is null and adds nothing, while an empty but non-null one still
            // adds the colon.
            if (error)
                text += QStringLiteral(": ") + QString::fromUtf8(error->what());
            else if (!_unknown.isNull())
                text += QStringLiteral(": ") + _unknown;
            qCWarning(_category).noquote() << text;
            return;
        }
        case Kind::caught_error: {
            QString text = _text;
            if (!text.isEmpty())
                text += QLatin1Char('\n');
            text += QString::fromStdString(describe_caught_error().report);
            if (_type == QtCriticalMsg)
                qCCritical(_category).noquote() << text;
            else
                qCWarning(_category).noquote() << text;
            return;
        }
        }
    } catch (...) {
        // A report that cannot be made (no memory) is dropped: the boundary holds.
    }
}

// The earlier state is kept so that a nested scope puts back "disabled" and the outer one still
// holds.
CancellationHeldOff::CancellationHeldOff() noexcept
{
#ifndef Q_OS_WIN
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &_state_before);
#endif
}

CancellationHeldOff::~CancellationHeldOff()
{
#ifndef Q_OS_WIN
    ::pthread_setcancelstate(_state_before, nullptr);
#endif
}

} // namespace pmr_0
