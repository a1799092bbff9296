/*
 * Stands in for the gateway in tests by recording each call and answering it from a per-operation
 * script. install() makes the factory hand out Proxy objects that forward to one shared
 * ScriptedGateway, so every client the program creates feeds the same call list. Each interface
 * method funnels into record(), which snapshots the arguments, runs the operation's Script (hook,
 * then either a thrown GatewayError or written-back values) and returns the scripted result. Tests
 * inspect the list with last() and count(); ErrorText only formats text and records nothing.
 */
#include "tests/support/scripted_gateway.h"

#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"

#include <vector>

namespace {
// What the factory hands out: a thin owner-less view of the shared double, so the program under test
// may own and delete "its" client while the test keeps reading the recorded calls.
class Proxy final : public GatewayClient
{
public:
    // Shares ownership of the double, so it stays alive while the program still holds a client,
    // even after the test has dropped its own pointer.
    explicit Proxy(std::shared_ptr<ScriptedGateway> target)
        : m_t(std::move(target))
    {
    }
    // Every forwarder passes its reference arguments straight through, so values the script writes
    // back land in the caller's own variables.
    qint32 CancelRequest(QString &a, QVariant &b, QVariant &c) override { return m_t->CancelRequest(a, b, c); }
    qint16 ZEBSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g, QVariant &h,
                   QVariant &i) override
    {
        return m_t->ZEBSend(a, b, c, d, e, f, g, h, i);
    }
    qint16 ZEBSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g, QVariant &h,
                       QVariant &i, QVariant &j) override
    {
        return m_t->ZEBSendWait(a, b, c, d, e, f, g, h, i, j);
    }
    qint16 ZEBSendPrivate(QObject *&a, QString &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                          QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m) override
    {
        return m_t->ZEBSendPrivate(a, b, c, d, e, f, g, h, i, j, k, l, m);
    }
    qint16 ZEBSendPrivateWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &f, QVariant &g,
                              QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m,
                              QVariant &n) override
    {
        return m_t->ZEBSendPrivateWait(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    }
    qint16 ZEBSendShare(QObject *&a, QString &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                        QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m,
                        QVariant &n) override
    {
        return m_t->ZEBSendShare(a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    }
    qint16 ZEBSendShareWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &f, QVariant &g,
                            QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m, QVariant &n,
                            QVariant &o) override
    {
        return m_t->ZEBSendShareWait(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o);
    }
    qint16 ZEBSendStatus(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g,
                         QVariant &h, QVariant &i) override
    {
        return m_t->ZEBSendStatus(a, b, c, d, e, f, g, h, i);
    }
    qint16 ZEBSendStatusWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                             QVariant &h, QVariant &i, QVariant &j) override
    {
        return m_t->ZEBSendStatusWait(a, b, c, d, e, f, g, h, i, j);
    }
    qint16 ZEBSendListdev(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g,
                          QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l) override
    {
        return m_t->ZEBSendListdev(a, b, c, d, e, f, g, h, i, j, k, l);
    }
    qint16 ZEBSendListdevWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                              QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l, QVariant &m) override
    {
        return m_t->ZEBSendListdevWait(a, b, c, d, e, f, g, h, i, j, k, l, m);
    }
    qint16 SRVSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g, QVariant &h,
                   QVariant &i) override
    {
        return m_t->SRVSend(a, b, c, d, e, f, g, h, i);
    }
    qint16 SRVSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g, QVariant &h,
                       QVariant &i, QVariant &j) override
    {
        return m_t->SRVSendWait(a, b, c, d, e, f, g, h, i, j);
    }
    qint16 QDXSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f) override
    {
        return m_t->QDXSend(a, b, c, d, e, f);
    }
    qint16 QDXSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g) override
    {
        return m_t->QDXSendWait(a, b, c, d, e, f, g);
    }
    qint16 StartSession(QString &a, QString &b, QString &c, QString &d, qint16 &e, QVariant &f) override
    {
        return m_t->StartSession(a, b, c, d, e, f);
    }
    qint16 StopSession(qint16 &a, QVariant &b) override { return m_t->StopSession(a, b); }
    qint16 QueryStatus(QVariant &a, QVariant &b, QVariant &c, QVariant &d, QVariant &e, QVariant &f) override
    {
        return m_t->QueryStatus(a, b, c, d, e, f);
    }
    // Forwarded like the others, so a test that changes errorTextFormat changes the text the
    // program gets.
    QString ErrorText(qint16 a, qint16 &b) override { return m_t->ErrorText(a, b); }

private:
    // Never null: install() is the only place that makes a Proxy, and it always passes a live
    // double.
    std::shared_ptr<ScriptedGateway> m_t;
};
} // namespace

// Each call makes a fresh double and replaces whatever maker the factory had, so after a second
// install() clients made earlier keep recording into the old double.
std::shared_ptr<ScriptedGateway> ScriptedGateway::install()
{
    auto gateway = std::make_shared<ScriptedGateway>();
    // The lambda holds the shared pointer by value; every createClient() yields a new Proxy, but
    // all of them record into this one double, e.g. two clients that each send ZEBSend once give
    // count("ZEBSend") of 2.
    GatewayFactory::setClientMaker([gateway] { return std::make_unique<Proxy>(gateway); });
    return gateway;
}

// Clears the maker with an empty function; proxies already handed out keep their double alive and
// keep recording into it.
void ScriptedGateway::uninstall()
{
    GatewayFactory::setClientMaker({});
}

// Walks the list from the newest call back, so the result is the latest match; an empty operation
// matches any call. Returns null when nothing matches, and the pointer refers into calls, so
// appending another call can leave it dangling.
const ScriptedGateway::Call *ScriptedGateway::last(const QString &operation) const
{
    for (auto it = calls.crbegin(); it != calls.crend(); ++it) {
        if (operation.isEmpty() || it->operation == operation)
            return &*it;
    }
    return nullptr;
}

// Counts exact, case-sensitive matches only; unlike last(), an empty name matches no call made by
// record(), since every method passes its own non-empty name.
int ScriptedGateway::count(const QString &operation) const
{
    int n = 0;
    for (const Call &call : calls)
        n += call.operation == operation ? 1 : 0;
    return n;
}

// Reads the referenced variable as it is at call time, trying the pointers in a fixed order; each
// constructor sets exactly one, so only one branch applies.
QVariant ScriptedGateway::Arg::get() const
{
    if (m_short)
        return QVariant::fromValue(*m_short);
    if (m_string)
        return *m_string;
    if (m_variant)
        return *m_variant;
    // A QObject*& argument is stored as the pointer it currently holds, the same value record()
    // takes as the callback.
    return QVariant::fromValue(m_object ? *m_object : nullptr);
}

// Writes through the pointer, converting the scripted value to the argument's type: qint16
// arguments go through toInt() and are narrowed, so 70000 becomes 4464, and an object argument
// becomes null unless the variant holds a QObject pointer.
void ScriptedGateway::Arg::set(const QVariant &value) const
{
    if (m_short)
        *m_short = qint16(value.toInt());
    else if (m_string)
        *m_string = value.toString();
    else if (m_variant)
        *m_variant = value;
    else if (m_object)
        *m_object = value.value<QObject *>();
}

// Appends the call before running the script, so a call that then throws is still in calls, and a
// call made from the during hook is appended after the one that triggered it. The callback is the
// first non-null object among the arguments.
qint32 ScriptedGateway::record(const QString &operation, std::initializer_list<Arg> args)
{
    Call call;
    call.operation = operation;
    for (const Arg &arg : args) {
        call.args.append(arg.get());
        if (!call.callback)
            call.callback = arg.object();
    }
    calls.append(call);
    // An operation with no script gets a default Script: result 0, nothing written back, nothing
    // thrown.
    const Script script = scripts.value(operation);
    if (script.during)
        script.during();
    // The throw comes after the hook and before any write-back, so a failing call leaves the
    // caller's arguments as they were.
    if (script.raiseNumber != 0)
        throw GatewayError(script.raiseNumber, script.raiseText);
    // Copied into a vector only to index it; each copy still points at the caller's variable,
    // which is why the const set() can write through it.
    const std::vector<Arg> list(args);
    for (auto it = script.writeBack.cbegin(); it != script.writeBack.cend(); ++it) {
        // Indexes count from 0 in declaration order, e.g. for ZEBSendWait index 0 is ReplyStatus
        // and 3 is Request; negative or too-large indexes are skipped silently.
        if (it.key() >= 0 && size_t(it.key()) < list.size())
            list[size_t(it.key())].set(it.value());
    }
    return script.result;
}

// Only CancelRequest returns the scripted result as the full qint32; every other operation narrows
// it.
qint32 ScriptedGateway::CancelRequest(QString &a, QVariant &b, QVariant &c)
{
    return record(QStringLiteral("CancelRequest"), {a, b, c});
}
qint16 ScriptedGateway::ZEBSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g,
                                QVariant &h, QVariant &i)
{
    // The cast keeps the low 16 bits, so a scripted result of 65537 comes back as 1; the same
    // holds for every qint16 operation below.
    return qint16(record(QStringLiteral("ZEBSend"), {a, b, c, d, e, f, g, h, i}));
}
qint16 ScriptedGateway::ZEBSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                                    QVariant &h, QVariant &i, QVariant &j)
{
    return qint16(record(QStringLiteral("ZEBSendWait"), {a, b, c, d, e, f, g, h, i, j}));
}
qint16 ScriptedGateway::ZEBSendPrivate(QObject *&a, QString &b, QString &c, QString &d, QVariant &e, QVariant &f,
                                       QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l,
                                       QVariant &m)
{
    return qint16(record(QStringLiteral("ZEBSendPrivate"), {a, b, c, d, e, f, g, h, i, j, k, l, m}));
}
qint16 ScriptedGateway::ZEBSendPrivateWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &f,
                                           QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l,
                                           QVariant &m, QVariant &n)
{
    return qint16(record(QStringLiteral("ZEBSendPrivateWait"), {a, b, c, d, e, f, g, h, i, j, k, l, m, n}));
}
qint16 ScriptedGateway::ZEBSendShare(QObject *&a, QString &b, QString &c, QString &d, QVariant &e, QVariant &f,
                                     QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l,
                                     QVariant &m, QVariant &n)
{
    return qint16(record(QStringLiteral("ZEBSendShare"), {a, b, c, d, e, f, g, h, i, j, k, l, m, n}));
}
qint16 ScriptedGateway::ZEBSendShareWait(qint16 &a, qint16 &b, QString &c, QString &d, QString &e, QVariant &f,
                                         QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l,
                                         QVariant &m, QVariant &n, QVariant &o)
{
    return qint16(record(QStringLiteral("ZEBSendShareWait"), {a, b, c, d, e, f, g, h, i, j, k, l, m, n, o}));
}
qint16 ScriptedGateway::ZEBSendStatus(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f,
                                      QVariant &g, QVariant &h, QVariant &i)
{
    return qint16(record(QStringLiteral("ZEBSendStatus"), {a, b, c, d, e, f, g, h, i}));
}
qint16 ScriptedGateway::ZEBSendStatusWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f,
                                          QVariant &g, QVariant &h, QVariant &i, QVariant &j)
{
    return qint16(record(QStringLiteral("ZEBSendStatusWait"), {a, b, c, d, e, f, g, h, i, j}));
}
qint16 ScriptedGateway::ZEBSendListdev(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f,
                                       QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l)
{
    return qint16(record(QStringLiteral("ZEBSendListdev"), {a, b, c, d, e, f, g, h, i, j, k, l}));
}
qint16 ScriptedGateway::ZEBSendListdevWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f,
                                           QVariant &g, QVariant &h, QVariant &i, QVariant &j, QVariant &k, QVariant &l,
                                           QVariant &m)
{
    return qint16(record(QStringLiteral("ZEBSendListdevWait"), {a, b, c, d, e, f, g, h, i, j, k, l, m}));
}
qint16 ScriptedGateway::SRVSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f, QVariant &g,
                                QVariant &h, QVariant &i)
{
    return qint16(record(QStringLiteral("SRVSend"), {a, b, c, d, e, f, g, h, i}));
}
qint16 ScriptedGateway::SRVSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g,
                                    QVariant &h, QVariant &i, QVariant &j)
{
    return qint16(record(QStringLiteral("SRVSendWait"), {a, b, c, d, e, f, g, h, i, j}));
}
qint16 ScriptedGateway::QDXSend(QObject *&a, QString &b, QString &c, QVariant &d, QVariant &e, QVariant &f)
{
    return qint16(record(QStringLiteral("QDXSend"), {a, b, c, d, e, f}));
}
qint16 ScriptedGateway::QDXSendWait(qint16 &a, qint16 &b, QString &c, QString &d, QVariant &e, QVariant &f, QVariant &g)
{
    return qint16(record(QStringLiteral("QDXSendWait"), {a, b, c, d, e, f, g}));
}
qint16 ScriptedGateway::StartSession(QString &a, QString &b, QString &c, QString &d, qint16 &e, QVariant &f)
{
    return qint16(record(QStringLiteral("StartSession"), {a, b, c, d, e, f}));
}
qint16 ScriptedGateway::StopSession(qint16 &a, QVariant &b)
{
    return qint16(record(QStringLiteral("StopSession"), {a, b}));
}
qint16 ScriptedGateway::QueryStatus(QVariant &a, QVariant &b, QVariant &c, QVariant &d, QVariant &e, QVariant &f)
{
    return qint16(record(QStringLiteral("QueryStatus"), {a, b, c, d, e, f}));
}
// Fills %1 with Status and %2 with SubStatus, e.g. 5 and 7 give "scripted error 5/7" with the
// default format; it is neither recorded nor scripted, so count("ErrorText") stays 0.
QString ScriptedGateway::ErrorText(qint16 Status, qint16 &SubStatus)
{
    return errorTextFormat.arg(Status).arg(SubStatus);
}
