#pragma once

// Readable QString values in the failure messages of the toolkit's tests: GoogleTest finds
// this PrintTo beside QString.

#include <QString>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
