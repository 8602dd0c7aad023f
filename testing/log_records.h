#pragma once

// Helpers for tests of logging.
//
// LogRecords records what reaches the handlers of the logging facility while it lives: each record,
// with its exact level, and the line a formatter makes of it. Unlike LogCapture (log_capture.h) it
// sits behind the facility's own message handler, so a LogCapture made later takes the messages
// from it until that one ends. Records made by other threads are kept under a lock.

#include <pmr_0/logging.h>

#include <QLoggingCategory>
#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pmr_testing {

class LogRecords
{
public:
    explicit LogRecords(std::shared_ptr<const pmr_0::logging::Formatter> formatter = {})
        : _handler(std::make_shared<Handler>())
    {
        _handler->set_formatter(std::move(formatter));
        pmr_0::logging::add_handler(_handler);
    }
    ~LogRecords() { pmr_0::logging::remove_handler(_handler); }
    LogRecords(const LogRecords &) = delete;
    LogRecords &operator=(const LogRecords &) = delete;

    std::vector<pmr_0::logging::LogRecord> records() const
    {
        std::lock_guard lock(_handler->mutex);
        return _handler->records;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(_handler->mutex);
        return _handler->lines;
    }
    // The records of the logger `name`.
    std::vector<pmr_0::logging::LogRecord> records(const std::string &name) const
    {
        std::vector<pmr_0::logging::LogRecord> out;
        for (pmr_0::logging::LogRecord &record : records())
            if (record.name == name)
                out.push_back(std::move(record));
        return out;
    }

private:
    struct Handler : pmr_0::logging::Handler
    {
        void emit(const pmr_0::logging::LogRecord &record, const std::string &line) override
        {
            std::lock_guard lock(mutex);
            records.push_back(record);
            lines.push_back(line);
        }

        mutable std::mutex mutex;
        std::vector<pmr_0::logging::LogRecord> records;
        std::vector<std::string> lines;
    };

    std::shared_ptr<Handler> _handler;
};

// Qt's filter rules for the scope of a test (QLoggingCategory::setFilterRules); at its end the
// rules set through that call are none again.
class FilterRules
{
public:
    explicit FilterRules(const char *rules) { QLoggingCategory::setFilterRules(rules); }
    ~FilterRules() { QLoggingCategory::setFilterRules(QString()); }
    FilterRules(const FilterRules &) = delete;
    FilterRules &operator=(const FilterRules &) = delete;
};

} // namespace pmr_testing
