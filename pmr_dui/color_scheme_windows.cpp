// The colour scheme from the current user's personalisation setting in the Windows registry.

#include <pmr_dui/color_scheme_p.h>

#include <QtGlobal>

#if defined(Q_OS_WIN)

#include <QWinEventNotifier>

#include <windows.h>

namespace pmr_dui::color_scheme::detail {
namespace {

constexpr wchar_t KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t VALUE[] = L"AppsUseLightTheme";

struct KeyCloser
{
    void operator()(HKEY key) const { RegCloseKey(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

struct EventCloser
{
    void operator()(HANDLE event) const { CloseHandle(event); }
};
using EventHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, EventCloser>;

class RegistryReader final : public SchemeReader
{
public:
    RegistryReader()
    {
        HKEY key = nullptr;
        // Reading needs KEY_QUERY_VALUE and watching needs KEY_NOTIFY. If the key cannot be
        // opened, the scheme stays Unknown and changed() is never emitted.
        if (RegOpenKeyExW(HKEY_CURRENT_USER, KEY, 0, KEY_QUERY_VALUE | KEY_NOTIFY, &key) !=
            ERROR_SUCCESS)
            return;
        _key.reset(key);
        // An auto-reset event, initially unsignalled: the wait that wakes the notifier also resets
        // it. Without an event the scheme is still read once below, but not followed.
        _event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (_event) {
            _notifier = std::make_unique<QWinEventNotifier>(_event.get());
            connect(_notifier.get(), &QWinEventNotifier::activated, this,
                    [this] { _on_key_changed(); });
            // Armed before the first read, so that a write between the two still signals the
            // event.
            _watch();
        }
        _scheme = _read();
    }

    ~RegistryReader() override
    {
        // The notifier must stop waiting before its event handle closes.
        _notifier.reset();
    }

    ColorScheme scheme() const override { return _scheme; }

private:
    // The notification fires once per arming; it is armed again after each change.
    void _watch()
    {
        // The last TRUE makes the call asynchronous: it returns at once and a later write to one
        // of the key's values signals the event.
        RegNotifyChangeKeyValue(_key.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, _event.get(), TRUE);
    }

    ColorScheme _read() const
    {
        DWORD value = 0;
        // Passed in as the buffer's capacity: a value longer than a DWORD makes the query fail,
        // which gives Unknown.
        DWORD size = sizeof value;
        DWORD type = 0;
        if (RegQueryValueExW(_key.get(), VALUE, nullptr, &type, reinterpret_cast<BYTE *>(&value),
                             &size) != ERROR_SUCCESS ||
            type != REG_DWORD)
            return ColorScheme::Unknown;
        return value ? ColorScheme::Light : ColorScheme::Dark;
    }

    void _on_key_changed()
    {
        // Armed again before reading: in the reverse order, a write between the read and the
        // arming would go unnoticed.
        _watch();
        _scheme = _read();
        // Emitted for a write to another value of the key too; ColorSchemeSource drops the
        // repeats.
        Q_EMIT changed();
    }

    KeyHandle _key;
    EventHandle _event;
    std::unique_ptr<QWinEventNotifier> _notifier;
    ColorScheme _scheme = ColorScheme::Unknown;
};

} // namespace

std::unique_ptr<SchemeReader> make_registry_reader()
{
    return std::make_unique<RegistryReader>();
}

} // namespace pmr_dui::color_scheme::detail

#endif
