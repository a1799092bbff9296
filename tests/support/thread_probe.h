#pragma once

// A callback object for the tests that move it to another thread: it notes the thread its QDX
// reply came on.
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>

class ThreadProbe final : public QObject
{
    Q_OBJECT
public:
    std::atomic<QThread *> repliedOn{nullptr};
    Q_INVOKABLE qint16 QDXReply(qint16, qint16, QString, QString, QString)
    {
        repliedOn = QThread::currentThread();
        return 0;
    }
};
