#pragma once

// The system's light or dark colour scheme, read from the platform and followed while the
// program runs; Qt 6.4 offers no such API. The platform readers: the desktop portal's
// org.freedesktop.appearance color-scheme over D-Bus on Linux and other desktop Unix systems,
// the personalisation setting in the registry on Windows; elsewhere the scheme is unknown.
// GUI thread only. The package surface does not re-export this module.

#include <QObject>

#include <memory>

class QCoreApplication;

namespace pmr_dui::color_scheme {

enum class ColorScheme { Unknown, Light, Dark };

// One platform's view of the scheme: what it holds now, and a signal when that may have changed.
class SchemeReader : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    virtual ColorScheme scheme() const = 0;

Q_SIGNALS:
    void changed();
};

// The scheme of one application object. It is a Qt child of the application and made on first
// use; it owns its reader.
class ColorSchemeSource : public QObject
{
    Q_OBJECT

public:
    ColorSchemeSource(std::unique_ptr<SchemeReader> reader, QObject *parent);
    ~ColorSchemeSource() override;

    ColorScheme color_scheme() const { return _scheme; }

    // Reads from `reader` from now on; emits colorSchemeChanged when that changes the scheme.
    void set_reader(std::unique_ptr<SchemeReader> reader);

Q_SIGNALS:
    void colorSchemeChanged(pmr_dui::color_scheme::ColorScheme scheme);

private:
    void _on_reader_changed();

    std::unique_ptr<SchemeReader> _reader;
    ColorScheme _scheme = ColorScheme::Unknown;
};

// The application's source, made with the platform's reader unless a reader was given before.
ColorSchemeSource &color_scheme_source(QCoreApplication &app);

// Makes the application's source read from `reader`, creating the source if needed (tests give
// a fake reader this way before anything reads the scheme).
void use_scheme_reader(QCoreApplication &app, std::unique_ptr<SchemeReader> reader);

// A new reader of this platform's setting.
std::unique_ptr<SchemeReader> platform_scheme_reader();

} // namespace pmr_dui::color_scheme
