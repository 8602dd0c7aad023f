#include <pmr_dui/dialogs.h>

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>

namespace pmr_dui {
namespace {

// The two filters of every file dialog; the first is active when the dialog opens.
constexpr char FILE_NAME_FILTER[] = "All Files (*);;Text Files (*.txt)";

} // namespace

QString dialog_get_text(QWidget *parentWindow, const QString &title, const QString &question,
                        const QString &value)
{
    // The OK flag is dropped on purpose: Cancel and an empty field both give "".
    return QInputDialog::getText(parentWindow, title, question, QLineEdit::Normal, value);
}

std::optional<QString> dialog_get_single_choice(QWidget *w_parent, const QString &title,
                                                const QString &question, const QStringList &options,
                                                const QString & /*value*/)
{
    bool ok = false;
    const QString choice = QInputDialog::getItem(w_parent, title, question, options, 0, false, &ok);
    // With no options OK gives the empty text, which is none of them.
    if (!ok || !options.contains(choice))
        return std::nullopt;
    return choice;
}

QString dialog_get_one_directory_path(const QString &title, const QString &startPath)
{
    return QFileDialog::getExistingDirectory(
        nullptr, title, startPath, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
}

QString dialog_get_one_file_path(const QString &title, const QString &theFileName,
                                 const QString & /*theFileExtensions*/, bool loadNotSave)
{
    if (loadNotSave)
        return QFileDialog::getOpenFileName(nullptr, title, theFileName,
                                            QString::fromLatin1(FILE_NAME_FILTER), nullptr,
                                            QFileDialog::Options());
    return QFileDialog::getSaveFileName(nullptr, title, theFileName,
                                        QString::fromLatin1(FILE_NAME_FILTER), nullptr,
                                        QFileDialog::Options());
}

QStringList dialog_get_many_file_paths(const QString &title, const QString &theFileName,
                                       const QString & /*theFileExtensions*/, bool /*loadNotSave*/)
{
    return QFileDialog::getOpenFileNames(nullptr, title, theFileName,
                                         QString::fromLatin1(FILE_NAME_FILTER), nullptr,
                                         QFileDialog::Options());
}

} // namespace pmr_dui
