#include <pmr_0/loaded_checkout.h>
#include <pmr_0/utf8_paths.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <initializer_list>

namespace pmr_0 {
namespace {

constexpr int GIT_TIMEOUT_S = 5;

std::optional<LoadedCheckout> _loaded;

// Runs "git -C <repo> <args...>" without a shell; its standard output when it exits with 0
// within the time-out, else no value. Standard error is captured and dropped.
std::optional<QString> _git(const std::filesystem::path &repo,
                            std::initializer_list<const char *> args)
{
    QStringList arguments{QStringLiteral("-C"), qstring_of(repo)};
    for (const char *arg : args)
        arguments << QString::fromLatin1(arg);

    QProcess process;
    process.setProgram(QStringLiteral("git"));
    process.setArguments(arguments);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());

    QDeadlineTimer deadline(GIT_TIMEOUT_S * 1000);
    process.start();
    if (!process.waitForStarted(int(deadline.remainingTime())))
        return std::nullopt;
    process.waitForFinished(int(deadline.remainingTime()));
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(-1);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

} // namespace

std::optional<LoadedCheckout> read_checkout_state(const std::filesystem::path &repo)
{
    const QString commit = _git(repo, {"rev-parse", "HEAD"}).value_or(QString()).trimmed();
    // The status runs even when the commit could not be read.
    const std::optional<QString> status =
        _git(repo, {"status", "--porcelain", "--untracked-files=no"});
    if (commit.isEmpty() || !status)
        return std::nullopt;
    return LoadedCheckout{commit.toStdString(), status->trimmed().isEmpty()};
}

std::optional<LoadedCheckout> record_loaded_checkout(const std::filesystem::path &repo)
{
    if (!_loaded)
        _loaded = read_checkout_state(repo);
    return _loaded;
}

std::optional<LoadedCheckout> loaded_checkout()
{
    return _loaded;
}

} // namespace pmr_0
