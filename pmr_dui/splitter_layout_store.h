#pragma once

// Keeps, for one splitter of a host window, which of its parts are visible and the splitter's
// state, in an INI file chosen by the caller under a name chosen by the caller. The section of the
// name holds the keys `visible` ("1" or "0" per part) and `splitter` (the state's bytes). Several
// names can share one file. Used from the thread that made it.

#include <QByteArray>
#include <QList>
#include <QSettings>
#include <QString>

#include <optional>

namespace pmr_dui {

class SplitterLayoutStore
{
public:
    SplitterLayoutStore(const QString &path, const QString &name);

    // The stored visibilities, one per part, or none when the stored value is no text, its
    // length is not `count`, it holds another character than "1" and "0", or no "1".
    std::optional<QList<bool>> visible(int count) const;

    // The stored splitter state, or none when it is missing, empty or no byte array.
    std::optional<QByteArray> splitter_state() const;

    // Writes both values and syncs the file. A file that cannot be written goes unnoticed. Qt keeps
    // the saved values in its one cache of that file for this process, so this store and every
    // store on the same file in this process read them, as long as any of them lives. Once the last
    // is gone, and in any later process, a store reads what the file holds.
    void save(const QList<bool> &visible, const QByteArray &splitter_state);

private:
    QSettings _settings;
    QString _visible_key;
    QString _splitter_key;
};

} // namespace pmr_dui
