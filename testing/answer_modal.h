#pragma once

// Answers the modal dialogs that a test opens: a polling timer finds the active modal widget and
// hands it to the test's answer while the dialog's own event loop runs.

#include <QApplication>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>

namespace pmr_testing {

// Calls `answer` with the first modal dialog of type D that opens; rejects any other modal
// widget so that a wrong dialog fails the test instead of hanging it.
template<class D>
class AnswerModal
{
public:
    explicit AnswerModal(std::function<void(D *)> answer)
        : _answer(std::move(answer))
    {
        _timer.setInterval(10);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            auto *dialog = qobject_cast<D *>(modal);
            if (dialog && !seen) {
                seen = true;
                _answer(dialog);
            } else {
                unexpected << modal->metaObject()->className() + QString(": ") +
                                  modal->windowTitle();
                modal->close();
            }
        });
        _timer.start();
    }
    ~AnswerModal() { EXPECT_EQ(unexpected, QStringList()); }

    bool seen = false;
    QStringList unexpected; // further modal widgets, closed

private:
    std::function<void(D *)> _answer;
    QTimer _timer;
};

} // namespace pmr_testing
