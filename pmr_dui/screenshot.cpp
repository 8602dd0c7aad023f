#include <pmr_dui/screenshot.h>

#include <pmr_0/errors.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QUuid>
#include <QVariant>
#include <QWidget>

namespace pmr_dui {
namespace {

constexpr char NO_WIDGET_MESSAGE[] = "no widget given and no app.frame available";
constexpr char FRAME_PROPERTY[] = "frame";
constexpr char FILE_PREFIX[] = "pmr_screenshot_";
constexpr char FILE_SUFFIX[] = ".png";
// A clash with 122 random bits means someone planted the name; a few fresh draws suffice.
constexpr int NEW_NAME_ATTEMPTS = 8;

QWidget *app_frame()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return nullptr;
    return qobject_cast<QWidget *>(app->property(FRAME_PROPERTY).value<QObject *>());
}

QString new_temp_path()
{
    const QString hex = QUuid::createUuid().toString(QUuid::Id128);
    return QDir(QDir::tempPath())
        .filePath(QLatin1String(FILE_PREFIX) + hex + QLatin1String(FILE_SUFFIX));
}

[[noreturn]] void throw_io_error(const QFile &file)
{
    throw pmr_0::IoError(
        QStringLiteral("%1: '%2'").arg(file.errorString(), file.fileName()).toStdString());
}

} // namespace

void attach_app_frame(QWidget *frame)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || app_frame())
        return;
    app->setProperty(FRAME_PROPERTY, QVariant::fromValue<QObject *>(frame));
    QObject::connect(frame, &QObject::destroyed, app, [app, frame] {
        if (app->property(FRAME_PROPERTY).value<QObject *>() == frame)
            app->setProperty(FRAME_PROPERTY, QVariant());
    });
}

namespace detail {

bool create_private_file(QFile &file)
{
    // NewOnly creates exclusively (O_CREAT | O_EXCL), so a planted file or link is refused.
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace detail

QString screenshot(QWidget *widget, const std::optional<QString> &path)
{
    if (!widget)
        widget = app_frame();
    if (!widget)
        throw pmr_0::ValueError(NO_WIDGET_MESSAGE);

    const QPixmap pixmap = widget->grab();
    QByteArray png;
    {
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // An empty grab encodes to nothing; the file is then written empty.
        pixmap.save(&buffer, "PNG");
    }

    QFile file;
    if (path) {
        file.setFileName(*path);
        // A new file is private; an existing one is replaced and keeps its permissions.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw_io_error(file);
    } else {
        bool created = false;
        for (int attempt = 0; attempt < NEW_NAME_ATTEMPTS && !created; ++attempt) {
            file.setFileName(new_temp_path());
            created = detail::create_private_file(file);
            const QFileInfo info(file.fileName());
            if (!created && !info.exists() && !info.isSymLink())
                throw_io_error(file);
        }
        if (!created)
            throw_io_error(file);
    }
    // QFile closes itself when an error leaves this scope.
    if (file.write(png) != png.size() || !file.flush())
        throw_io_error(file);
    file.close();
    return file.fileName();
}

} // namespace pmr_dui
