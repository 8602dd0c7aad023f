#pragma once

// Standard input and file dialogs that hand the answer back as plain values.
//
// Each function opens one modal Qt dialog through Qt's static helper, blocks its caller until
// the dialog closes (a nested event loop keeps the application running meanwhile) and keeps
// nothing between calls. GUI thread only. Nothing is validated: paths come back exactly as the
// dialog gives them.

#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace pmr_dui {

// A line of text; an empty text on Cancel (indistinguishable from OK on an empty field).
QString dialog_get_text(QWidget *parentWindow, const QString &title, const QString &question,
                        const QString &value = QString());

// One of `options`, the first preselected and no free text; no value on Cancel, and none on OK
// when there is no option to choose. `value` takes no part in the dialog.
std::optional<QString> dialog_get_single_choice(QWidget *w_parent, const QString &title,
                                                const QString &question, const QStringList &options,
                                                const QString &value = QString());

// One folder, symbolic links not resolved; an empty text on Cancel. No parent window.
QString dialog_get_one_directory_path(const QString &title, const QString &startPath);

// One file to open (`loadNotSave` true) or to save; an empty text on Cancel. No parent window;
// the filters are always "All Files (*)" and "Text Files (*.txt)", whatever
// `theFileExtensions` holds.
QString dialog_get_one_file_path(const QString &title, const QString &theFileName,
                                 const QString &theFileExtensions, bool loadNotSave = true);

// Several files to open, in the dialog's order; an empty list on Cancel. There is only the
// open dialog: `theFileExtensions` and `loadNotSave` take no part.
QStringList dialog_get_many_file_paths(const QString &title, const QString &theFileName,
                                       const QString &theFileExtensions, bool loadNotSave = true);

} // namespace pmr_dui
