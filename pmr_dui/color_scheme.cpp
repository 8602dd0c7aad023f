/*
 * Keeps one colour scheme source per application object, found again by its object name among the
 * application's direct children, so no global pointer is needed. A source caches the scheme its
 * reader last gave. Each signal of the reader makes it read again, and listeners hear only of a
 * real change. Which platform reader is made is settled at compile time.
 */
#include <pmr_dui/color_scheme.h>

#include <pmr_dui/color_scheme_p.h>

#include <QCoreApplication>

namespace pmr_dui::color_scheme {
namespace {

constexpr char SOURCE_NAME[] = "_pmr_dui_color_scheme_source";

#if !defined(Q_OS_WIN) && !(defined(Q_OS_UNIX) && !defined(Q_OS_MACOS))
// Where the platform has no readable setting.
class UnknownReader final : public SchemeReader
{
public:
    ColorScheme scheme() const override { return ColorScheme::Unknown; }
};
#endif

ColorSchemeSource *_find_source(QCoreApplication &app)
{
    return app.findChild<ColorSchemeSource *>(QLatin1String(SOURCE_NAME),
                                              Qt::FindDirectChildrenOnly);
}

} // namespace

ColorSchemeSource::ColorSchemeSource(std::unique_ptr<SchemeReader> reader, QObject *parent)
    : QObject(parent)
{
    setObjectName(QLatin1String(SOURCE_NAME));
    set_reader(std::move(reader));
}

ColorSchemeSource::~ColorSchemeSource() = default;

void ColorSchemeSource::set_reader(std::unique_ptr<SchemeReader> reader)
{
    // Destroys the former reader, which also ends its connection. The new one must not be null, as
    // it is read below at once.
    _reader = std::move(reader);
    connect(_reader.get(), &SchemeReader::changed, this, &ColorSchemeSource::_on_reader_changed);
    _on_reader_changed();
}

void ColorSchemeSource::_on_reader_changed()
{
    const ColorScheme scheme = _reader->scheme();
    // A reader signals that the scheme may have changed, so Dark read again after Dark emits
    // nothing.
    if (scheme == _scheme)
        return;
    // Stored before the signal, so that a slot calling color_scheme() gets the new value.
    _scheme = scheme;
    Q_EMIT colorSchemeChanged(scheme);
}

ColorSchemeSource &color_scheme_source(QCoreApplication &app)
{
    if (ColorSchemeSource *source = _find_source(app))
        return *source;
    // Owned by the application object, which destroys it with itself.
    return *new ColorSchemeSource(platform_scheme_reader(), &app);
}

void use_scheme_reader(QCoreApplication &app, std::unique_ptr<SchemeReader> reader)
{
    if (ColorSchemeSource *source = _find_source(app))
        source->set_reader(std::move(reader));
    else
        new ColorSchemeSource(std::move(reader), &app); // owned by the application object
}

std::unique_ptr<SchemeReader> platform_scheme_reader()
{
#if defined(Q_OS_WIN)
    return detail::make_registry_reader();
#elif defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    return detail::make_portal_reader();
#else
    return std::make_unique<UnknownReader>();
#endif
}

} // namespace pmr_dui::color_scheme
