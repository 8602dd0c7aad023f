#pragma once

// Request lines of the remote inspector's protocol, and the result of an answer line, for tests
// that talk to an inspector as its clients do.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <string>

namespace pmr_testing {

// The request line, line end included, that carries `token` and `code` under `kind` ("eval"
// or "exec").
inline std::string request(const std::string &token, const char *kind, const std::string &code)
{
    const QJsonObject object{{QStringLiteral("secret"), QString::fromStdString(token)},
                             {QString::fromLatin1(kind), QString::fromStdString(code)}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// The "result" member of an answer line; empty when it has none.
inline std::string result_of(const std::string &answer)
{
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
    return object[QStringLiteral("result")].toString().toStdString();
}

} // namespace pmr_testing
