/*
 * Declares the test double for GatewayClient together with the data a test reads and scripts.
 * calls accumulates one Call per interface call, while scripts holds, per operation name, what
 * such a call returns, throws or writes back. The Arg wrapper lets the single private record()
 * take every method's mixed reference arguments as one braced list. Tests reach the double through
 * the shared pointer from install(), while the program under test reaches it through clients the
 * factory makes.
 */
#pragma once

#include "gateway/api/gateway_client.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>

// A GatewayClient double for tests: records every call with its arguments as they came in, writes
// scripted values back into the by-reference arguments and returns a scripted result.
class ScriptedGateway final : public GatewayClient
{
public:
    // One recorded call; args keeps the arguments in declaration order, so args[i] lines up with
    // writeBack index i.
    struct Call
    {
        QString operation;
        QVariantList args; // values on entry; the callback object as QObject*
        // The first non-null QObject* argument, or null when the operation has none or the one it
        // has was null.
        QObject *callback = nullptr;
    };

    // How one operation answers; the same Script applies to every call of that operation until the
    // test changes it.
    struct Script
    {
        qint32 result = 0;              // the operation's result
        QHash<int, QVariant> writeBack; // argument index -> value written back after the call
        int raiseNumber = 0;            // nonzero: raise GatewayError with this number instead
        // The message thrown together with raiseNumber; unused while raiseNumber is 0.
        QString raiseText;
        // Runs first, before the throw or the write-back; a call it makes re-enters the double and
        // is recorded after the outer call.
        std::function<void()> during; // runs inside the call, e.g. to send again re-entrantly
    };

    // In arrival order; nothing in this class clears it, so a test that wants a fresh list clears
    // it itself.
    QList<Call> calls;
    QHash<QString, Script> scripts; // by operation name
    // Filled by ErrorText with the status for %1 and the sub-status for %2.
    QString errorTextFormat = QStringLiteral("scripted error %1/%2");

    // The double shared with the factory: install() makes every createClient() hand out a proxy to it.
    static std::shared_ptr<ScriptedGateway> install();
    // Resets the factory's maker; clients already made keep working against the old double.
    static void uninstall();

    // The latest call of operation, or of any operation when it is empty; null when there is none.
    const Call *last(const QString &operation = {}) const;
    int count(const QString &operation) const;

    // Every override records its call under its own name and returns the scripted result through
    // record().
    qint32 CancelRequest(QString &ClientContext, QVariant &RequestID, QVariant &QDXName) override;
    qint16 ZEBSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 ZEBSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                       QVariant &Timeout) override;
    qint16 ZEBSendPrivate(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request, QVariant &QDXName,
                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                          QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 ZEBSendPrivateWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                              QString &Request, QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term,
                              QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                              QVariant &Timeout) override;
    qint16 ZEBSendShare(QObject *&Callback, QString &ClientContext, QString &CI, QString &Request, QVariant &QDXName,
                        QVariant &AgeGen, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                        QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 ZEBSendShareWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &CI,
                            QString &Request, QVariant &QDXName, QVariant &AgeGen, QVariant &CacheIndex, QVariant &Tag,
                            QVariant &Term, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                            QVariant &Timeout) override;
    qint16 ZEBSendStatus(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                         QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 ZEBSendStatusWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                             QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                             QVariant &Timeout) override;
    qint16 ZEBSendListdev(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName,
                          QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key, QVariant &Vondrel,
                          QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 ZEBSendListdevWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                              QVariant &QDXName, QVariant &CacheIndex, QVariant &Tag, QVariant &Term, QVariant &Key,
                              QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &Timeout) override;
    qint16 SRVSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Key,
                   QVariant &Vondrel, QVariant &Server, QVariant &Optional, QVariant &RequestID) override;
    qint16 SRVSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Key, QVariant &Vondrel, QVariant &Server, QVariant &Optional,
                       QVariant &Timeout) override;
    qint16 QDXSend(QObject *&Callback, QString &ClientContext, QString &Request, QVariant &QDXName, QVariant &Optional,
                   QVariant &RequestID) override;
    qint16 QDXSendWait(qint16 &ReplyStatus, qint16 &ReplySubStatus, QString &ClientContext, QString &Request,
                       QVariant &QDXName, QVariant &Optional, QVariant &Timeout) override;
    qint16 StartSession(QString &UserID, QString &Password, QString &ZEBID, QString &ControlNode, qint16 &SubStatus,
                        QVariant &QDXName) override;
    qint16 StopSession(qint16 &SubStatus, QVariant &QDXName) override;
    qint16 QueryStatus(QVariant &QDXName, QVariant &RequestTag, QVariant &UserID, QVariant &ZEBID, QVariant &QueueDepth,
                       QVariant &RecordReplayState) override;
    QString ErrorText(qint16 Status, qint16 &SubStatus) override;

    // One by-reference argument of any of the interface's types.
    class Arg
    {
    public:
        // The constructors are implicit so that a braced list of mixed references converts element
        // by element to Arg.
        Arg(qint16 &v)
            : m_short(&v)
        {
        }
        Arg(QString &v)
            : m_string(&v)
        {
        }
        Arg(QVariant &v)
            : m_variant(&v)
        {
        }
        Arg(QObject *&v)
            : m_object(&v)
        {
        }
        QVariant get() const;
        void set(const QVariant &value) const;
        // The current value of a QObject*& argument, and null for every other kind.
        QObject *object() const { return m_object ? *m_object : nullptr; }

    private:
        // Exactly one of these points at the caller's variable, set by whichever constructor ran.
        qint16 *m_short = nullptr;
        QString *m_string = nullptr;
        QVariant *m_variant = nullptr;
        QObject **m_object = nullptr;
    };

private:
    // Shared by every override except ErrorText: records the call, runs its script and returns the
    // scripted result.
    qint32 record(const QString &operation, std::initializer_list<Arg> args);
};
