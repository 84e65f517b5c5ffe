#pragma once

#include <QStringList>
#include <QtGlobal>

// Every message the program writes while one of these lives in the test's
// thread of control; the handler before it comes back afterwards.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    QStringList captured;

private:
    QtMessageHandler previous;
};
