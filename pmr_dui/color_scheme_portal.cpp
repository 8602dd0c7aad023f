// The colour scheme from the desktop portal (org.freedesktop.portal.Settings) on the session bus.

#include <pmr_dui/color_scheme_p.h>

#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace pmr_dui::color_scheme::detail {
namespace {

constexpr char SERVICE[] = "org.freedesktop.portal.Desktop";
constexpr char PATH[] = "/org/freedesktop/portal/desktop";
constexpr char INTERFACE[] = "org.freedesktop.portal.Settings";
constexpr char NAMESPACE[] = "org.freedesktop.appearance";
constexpr char KEY[] = "color-scheme";
// A missing or hung portal must not hold up the start for long.
constexpr int READ_TIMEOUT_MS = 500;

// The portal's value: 1 prefers dark, 2 prefers light, 0 (no preference) or anything else is
// unknown. Read wraps the value in one variant more than ReadOne does.
ColorScheme scheme_of(QVariant value)
{
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    if (ok && number == 1)
        return ColorScheme::Dark;
    if (ok && number == 2)
        return ColorScheme::Light;
    return ColorScheme::Unknown;
}

class PortalReader final : public SchemeReader
{
    Q_OBJECT

public:
    PortalReader()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            return;
        // Listen first, so a change between the read and the subscription is not lost.
        bus.connect(QLatin1String(SERVICE), QLatin1String(PATH), QLatin1String(INTERFACE),
                    QStringLiteral("SettingChanged"), this,
                    SLOT(_on_setting_changed(QString, QString, QDBusVariant)));
        _scheme = _read(bus);
    }

    ColorScheme scheme() const override { return _scheme; }

private Q_SLOTS:
    void _on_setting_changed(const QString &name_space, const QString &key,
                             const QDBusVariant &value)
    {
        if (name_space != QLatin1String(NAMESPACE) || key != QLatin1String(KEY))
            return;
        _scheme = scheme_of(value.variant());
        Q_EMIT changed();
    }

private:
    static ColorScheme _read(QDBusConnection &bus)
    {
        // ReadOne exists from version 2 of the interface; older portals only have Read.
        for (const char *method : {"ReadOne", "Read"}) {
            QDBusMessage call =
                QDBusMessage::createMethodCall(QLatin1String(SERVICE), QLatin1String(PATH),
                                               QLatin1String(INTERFACE), QLatin1String(method));
            call << QLatin1String(NAMESPACE) << QLatin1String(KEY);
            const QDBusMessage reply = bus.call(call, QDBus::Block, READ_TIMEOUT_MS);
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
                return scheme_of(reply.arguments().first());
        }
        return ColorScheme::Unknown;
    }

    ColorScheme _scheme = ColorScheme::Unknown;
};

} // namespace

std::unique_ptr<SchemeReader> make_portal_reader()
{
    return std::make_unique<PortalReader>();
}

} // namespace pmr_dui::color_scheme::detail

#include "color_scheme_portal.moc"

#endif
