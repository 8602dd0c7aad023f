#pragma once

// Records the messages logged while a capture lives, in place of the message handler that was
// installed before it. One capture at a time; tests run in the GUI thread, and a record made by
// another thread is kept under a lock. Our categories show warnings and above unless configured:
// a capture can turn every level of some categories on while it lives.

#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>
#include <vector>

namespace pmr_testing {

class LogCapture
{
public:
    struct Record
    {
        QtMsgType type;
        QString category;
        QString message;
    };

    explicit LogCapture(const QStringList &enabled_categories = {})
    {
        if (!enabled_categories.isEmpty()) {
            _rules_set = true;
            QLoggingCategory::setFilterRules(enabled_categories.join(QStringLiteral("=true\n")) +
                                             QStringLiteral("=true"));
        }
        std::lock_guard lock(_mutex);
        _active = this;
        _previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        if (_rules_set)
            QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(_previous);
        std::lock_guard lock(_mutex);
        _active = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<Record> records() const
    {
        std::lock_guard lock(_mutex);
        return _records;
    }

    // The messages logged on `category`, in order.
    QStringList messages(const QString &category) const
    {
        QStringList out;
        for (const Record &r : records())
            if (r.category == category)
                out << r.message;
        return out;
    }

    void clear()
    {
        std::lock_guard lock(_mutex);
        _records.clear();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        std::lock_guard lock(_mutex);
        if (_active)
            _active->_records.push_back({type, QString::fromUtf8(context.category), message});
    }

    static inline std::mutex _mutex;
    static inline LogCapture *_active = nullptr;
    std::vector<Record> _records;
    QtMessageHandler _previous = nullptr;
    bool _rules_set = false;
};

} // namespace pmr_testing
