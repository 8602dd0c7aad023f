/*
 * Saves and restores one splitter's layout through QSettings, with both keys under the given name.
 * The readers check type and content and return nothing for an unusable value, so a caller must be
 * ready to go without one.
 */
#include <pmr_dui/splitter_layout_store.h>

#include <QMetaType>
#include <QVariant>

namespace pmr_dui {

SplitterLayoutStore::SplitterLayoutStore(const QString &path, const QString &name)
    : _settings(path, QSettings::IniFormat)
    , _visible_key(name + QStringLiteral("/visible"))
    , _splitter_key(name + QStringLiteral("/splitter"))
{}

std::optional<QList<bool>> SplitterLayoutStore::visible(int count) const
{
    // Qt's INI reader gives "1,0,1" as a string list and "@ByteArray(...)" as bytes: only a
    // plain text is a stored visibility.
    const QVariant value = _settings.value(_visible_key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    const QString text = value.toString();
    // A value saved for another number of parts is refused whole, not cut or padded.
    if (text.size() != count)
        return std::nullopt;
    QList<bool> parts;
    for (const QChar c : text) {
        if (c != u'1' && c != u'0')
            return std::nullopt;
        parts.append(c == u'1');
    }
    // Refuses a text such as "000", which would hide every part; save() writes it unchecked.
    if (!parts.contains(true))
        return std::nullopt;
    return parts;
}

std::optional<QByteArray> SplitterLayoutStore::splitter_state() const
{
    const QVariant value = _settings.value(_splitter_key);
    if (value.typeId() != QMetaType::QByteArray || value.toByteArray().isEmpty())
        return std::nullopt;
    return value.toByteArray();
}

void SplitterLayoutStore::save(const QList<bool> &visible, const QByteArray &splitter_state)
{
    // One character per part without commas, so {true, false, true} becomes "101" and comes back
    // as one string.
    QString text;
    for (const bool part : visible)
        text.append(part ? u'1' : u'0');
    _settings.setValue(_visible_key, text);
    _settings.setValue(_splitter_key, splitter_state);
    _settings.sync();
}

} // namespace pmr_dui
