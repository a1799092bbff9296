#pragma once

#include <QObject>
#include <QString>

class MainWindow;

// The callback object handed to every no-wait send. The gateway library calls these methods by
// name, with the arguments by position, so their names, parameter order and types are a contract.
// Each shows its reply block in the main window, decodes the status and, unless "Stop On Error"
// applies, re-arms the repeat timer; a delay the timer cannot take is shown after the block.
class QDXRPYClass final : public QObject
{
    Q_OBJECT
public:
    explicit QDXRPYClass(MainWindow &window);

    const QString CrLf;

    Q_INVOKABLE qint16 ZEBReplyStatus(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                      const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                      const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyListdev(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                       const QString &CacheIndex, const QString &Tag, const QString &Term,
                                       const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                     const QString &Reply, const QString &AgeGen, const QString &CacheIndex,
                                     const QString &Tag, const QString &Term, const QString &Vondrel,
                                     const QString &Server, const QString &ClientContext,
                                     const QString &RequestID);
    Q_INVOKABLE qint16 SRVReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &Vondrel, const QString &Server, const QString &ClientContext,
                                const QString &RequestID);
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                       const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                       const QString &Term, const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, const QString &RequestID);
    Q_INVOKABLE qint16 QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &Reply,
                                const QString &ClientContext, const QString &RequestID);

private:
    qint16 show(const QString &block, qint16 ReplyStatus, qint16 ReplySubStatus);
    void showRepeatError(int number, const QString &description);

    MainWindow &m_window;
};
