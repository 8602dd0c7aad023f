#pragma once

// Readable QString values in the failure messages of the tests: GoogleTest finds this PrintTo
// beside QString. Every test source gets it (pmr_add_tests includes it first): a printer that
// only some sources of an executable saw would be one template instantiation with two bodies.

#include <QString>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
