#pragma once

// Captions in which the registered sign behind the brand word is set as a superscript.
// GUI thread only for title_label; registered_html is pure.

#include <QLabel>
#include <QString>

#include <memory>

namespace pmr_dui {

// The registered sign that is raised (U+00AE, one character; two bytes in UTF-8).
inline constexpr char REGISTERED[] = "\u00ae";

// `text` escaped for HTML (& < > " ' as entities), each registered sign wrapped in <sup></sup>.
QString registered_html(const QString &text);

// A new label without parent showing `text`: rich text with the sign raised when the text holds
// the sign, plain text shown as typed otherwise. No font or alignment is set.
std::unique_ptr<QLabel> title_label(const QString &text);

} // namespace pmr_dui
