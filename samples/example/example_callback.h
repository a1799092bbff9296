#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QPlainTextEdit;

// The callback object handed over with every request. When a reply arrives, the gateway library
// calls ZEBReplyPrivate on it by name, so the method's name and its parameters' names and order are
// the contract with the library.
class CallBackClass final : public QObject
{
    Q_OBJECT
public:
    // Replies are written into `receive`, the main window's reply box.
    explicit CallBackClass(QPlainTextEdit *receive, QObject *parent = nullptr);

    // Shows the reply of a ZEBSendPrivate request as a reply block in the reply box. Returns 0.
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                       QString CacheIndex, QString Tag, QString Term, QString Vondrel, QString Server,
                                       QString ClientContext, QString &RequestID);

    // The line separator of the reply block.
    const QString CrLf = QStringLiteral("\r\n");

private:
    QPointer<QPlainTextEdit> m_receive;
};
