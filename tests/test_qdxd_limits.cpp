// qdxd on a shared NATS server: what other users of the server can make it hold or do is bounded.
// Many clients never stop it; delayed replies are capped per client and in all, cancels find their
// replies by key and a drain ends in time; logons are checked on a pool of their own; replies go only
// to inbox subjects; a logon whose session cannot be stored fails; the users file has one name rule;
// systemd hears that qdxd serves and, while its request threads answer, that it is alive.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_operation.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "gateway/host/host_reply.h"
#include "gateway/transport/nats_handles.h"
#include "gateway/wire/wire_message.h"
#include "qdxd/client_hosts.h"
#include "qdxd/held_replies.h"
#include "qdxd/key_file.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/service_watchdog.h"
#include "qdxd/session_store.h"
#include "qdxd/user_store.h"
#include "tests/support/gateway_calls.h"
#include "tests/support/nats_server_fixture.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sodium.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace GatewayCalls;

namespace {
// Builds a 32-hex-digit client identity from two random 64-bit values. Each half is zero-padded to
// 16 hex digits, so the length never changes. For example, a value of 0x1f gives
// "000000000000001f" as its half. Each call yields a fresh identity, so every call that uses one
// makes the service see a new client.
QString randomClient()
{
    const quint64 a = QRandomGenerator::global()->generate64();
    const quint64 b = QRandomGenerator::global()->generate64();
    return QStringLiteral("%1%2").arg(a, 16, 16, QChar(u'0')).arg(b, 16, 16, QChar(u'0'));
}

// Builds a QDX request for any client, text and request id. The context defaults to "test.1", so
// every request of one client shares one client context unless a caller names another. The tests
// put directives such as "!delay=ms" and "!size=bytes" in the text; the cases below expect a reply
// with a delay to be held by the service until it is due.
Wire::Message request(const QString &client, const QString &text, const QString &requestId,
                      const QString &context = QStringLiteral("test.1"))
{
    Wire::Message message;
    message.type = Wire::Type::Request;
    message.client = client;
    message.requestId = requestId;
    message.operation = qint64(GatewayOperation::QDXSend);
    message.kind = qint64(HostReply::Kind::Qdx);
    message.clientContext = context;
    message.request = text;
    return message;
}

// The public key raw clients seal their logons to: that of the gateway serviceOptions set up last.
QByteArray gatewayPublicKey;

// Builds a session-level message (QueryStatus, StartSession) with fixed request id S1, zeb id and
// control node. It names a user and seals a password only when the caller gives them.
Wire::Message sessionMessage(Wire::Type type, const QString &client, const QString &user = {},
                             const QByteArray &password = {})
{
    Wire::Message message;
    message.type = type;
    message.client = client;
    message.requestId = QStringLiteral("S1");
    message.userId = user;
    // The password is sealed to gatewayPublicKey with a key pair made anew on every call. So
    // serviceOptions must run before this for the logon to be sealed to the service under test.
    if (!password.isEmpty())
        message.sealedLogon =
            SessionCrypto::sealLogon(gatewayPublicKey, SessionCrypto::KeyPair::generate().publicKey, password);
    message.zebId = QStringLiteral("Z1");
    message.controlNode = QStringLiteral("N1");
    return message;
}

// A client that speaks the wire format straight over NATS, as another user of the server could:
// any client identity, any reply subject, many messages without waiting.
class RawClient final
{
public:
    // Runs its steps in order: connect, subscribe to every subject under this client's inbox, lift
    // the pending limits, then flush. Each step runs only if all earlier ones returned NATS_OK.
    // The first failing status becomes the error text, and the result is false.
    bool connect(const QString &url, QString *error)
    {
        natsConnection *connection = nullptr;
        natsStatus status = natsConnection_ConnectTo(&connection, url.toUtf8().constData());
        // The handle is stored before the later steps, whatever the connect status was.
        m_connection.reset(connection);
        natsSubscription *raw = nullptr;
        if (status == NATS_OK)
            status = natsConnection_SubscribeSync(&raw, connection, (m_inbox + ".>").constData());
        m_replies.reset(raw);
        if (status == NATS_OK)
            status = natsSubscription_SetPendingLimits(raw, -1, -1);
        if (status == NATS_OK)
            status = natsConnection_Flush(connection);
        if (status != NATS_OK)
            *error = Nats::errorText(status);
        return status == NATS_OK;
    }
    // Every tail gives its own reply subject, and all of them match the wildcard subscription made
    // in connect. For example, tail "7" gives "<inbox>.7".
    QByteArray inbox(const QString &tail) const { return m_inbox + '.' + tail.toUtf8(); }
    natsConnection *connection() const { return m_connection.get(); }

    // With an empty replyTo this publishes plainly, as the cancels do, which expect no answer.
    // Otherwise it publishes with a reply subject. The result tells only whether the library
    // accepted the message, not whether the service got it.
    bool send(const QByteArray &subject, const QByteArray &replyTo, const Wire::Message &message)
    {
        const QByteArray data = Wire::encode(message);
        if (replyTo.isEmpty())
            return natsConnection_Publish(m_connection.get(), subject.constData(), data.constData(), int(data.size()))
                   == NATS_OK;
        return natsConnection_PublishRequest(m_connection.get(), subject.constData(), replyTo.constData(),
                                             data.constData(), int(data.size()))
               == NATS_OK;
    }
    // Waits up to 10 s for the server to confirm everything sent so far. The status is ignored, so
    // a failed flush shows up later as a missing reply.
    void flush() { natsConnection_FlushTimeout(m_connection.get(), 10000); }

    // The next reply to this client's inbox, with the subject it came on. The test's own event loop runs
    // meanwhile: an in-process service sends its delayed replies from it.
    std::optional<Wire::Message> next(int timeoutMs, QByteArray *subject = nullptr)
    {
        // Uses this client's own inbox subscription; nextOn serves other subscriptions such as a
        // trap on ">".
        return nextOn(m_replies.get(), timeoutMs, subject);
    }
    // Polls for 10 ms at a time and runs the Qt event loop between polls until the deadline
    // passes. The deadline is checked only after a failed poll, so a message already waiting is
    // always taken.
    static std::optional<Wire::Message> nextOn(natsSubscription *subscription, int timeoutMs, QByteArray *subject = nullptr)
    {
        natsMsg *raw = nullptr;
        const QDeadlineTimer deadline(timeoutMs);
        while (natsSubscription_NextMsg(&raw, subscription, 10) != NATS_OK) {
            if (deadline.hasExpired())
                return std::nullopt;
            QCoreApplication::processEvents();
        }
        // The subject is copied before the owning wrapper leaves scope with the message.
        const Nats::Message message(raw);
        if (subject)
            *subject = natsMsg_GetSubject(raw);
        // A message that does not decode also gives an empty result, the same as a timeout.
        return Wire::decode(natsMsg_GetData(raw), natsMsg_GetDataLength(raw)).message;
    }

private:
    // A random inbox per RawClient keeps the replies of two raw clients apart on one server. The
    // "_INBOX." start matches the default reply prefix, and repliesGoOnlyToInboxSubjects checks
    // replies against "_INBOX.raw".
    QByteArray m_inbox = "_INBOX.raw" + QByteArray::number(QRandomGenerator::global()->generate());
    Nats::Connection m_connection;
    Nats::Subscription m_replies;
};

// Requests and cancels go on separate subjects, both derived for the gateway named "qdx".
const QByteArray Requests = Wire::requestSubject(QStringLiteral("qdx"));
const QByteArray Cancels = Wire::cancelSubject(QStringLiteral("qdx"));

// These are the options every in-process service starts from: the fixture's server and key file,
// gateway QDX, and no session store. As a side effect, the gateway's public key is stored for
// sessionMessage.
QdxdOptions serviceOptions(const NatsServerFixture &server)
{
    QdxdOptions options;
    options.server = server.url();
    options.gateways = {QStringLiteral("QDX")};
    options.sessionStore = false;
    options.keyFile = server.keyFile();
    QString error;
    // If the key file cannot be loaded, only a warning is printed, and gatewayPublicKey keeps
    // whatever it held before.
    if (const std::unique_ptr<GatewayKeys> keys = GatewayKeys::load(options.keyFile, &error))
        gatewayPublicKey = keys->publicKey();
    else
        qWarning("key file: %s", qPrintable(error));
    return options;
}

// A unix datagram socket of the test's own, standing in for systemd's notification socket.
class NotifySocket final
{
public:
    // Binds a unix datagram socket at the given path. qstrncpy cuts the path to fit sun_path and
    // always ends it with a terminator.
    explicit NotifySocket(const QString &path)
        : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        qstrncpy(address.sun_path, name.constData(), sizeof address.sun_path);
        // isBound reports this result, so a test can fail early instead of waiting for notices
        // that cannot arrive.
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        // The 50 ms receive timeout makes each recv return, so the read loops below wake up to
        // check their deadlines.
        const timeval wait{0, 50 * 1000};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isBound() const { return m_bound; }
    // Every notice that arrives within `ms`, in order.
    QList<QByteArray> read(int ms)
    {
        // Always takes the full `ms`, because it collects until the deadline and does not stop
        // early. A datagram longer than the 4096-byte buffer is cut.
        QList<QByteArray> notices;
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0)
                notices.append(QByteArray(buffer, int(got)));
        }
        return notices;
    }
    // Reads until a notice holds `text`, at most `ms`; everything read goes to `seen`.
    bool waitFor(const QByteArray &text, int ms, QList<QByteArray> *seen = nullptr)
    {
        // Returns as soon as one notice contains the text. The matching notice is also added to
        // `seen`, so callers can count pings that came with it.
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                continue;
            const QByteArray notice(buffer, int(got));
            if (seen)
                seen->append(notice);
            if (notice.contains(text))
                return true;
        }
        return false;
    }

private:
    QString m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// Counts notices that contain the text anywhere, so "WATCHDOG=1" is found even when it shares a
// datagram with other fields.
int countContaining(const QList<QByteArray> &notices, const QByteArray &text)
{
    return int(std::count_if(notices.cbegin(), notices.cend(), [&text](const QByteArray &n) { return n.contains(text); }));
}

// Makes an argon2 hash string with libsodium for the password "x" at the interactive limits. The
// static lambda runs only once, since each hash is slow. The result is empty if hashing fails.
QByteArray validHash()
{
    static const QByteArray hash = [] {
        char out[crypto_pwhash_STRBYTES];
        if (crypto_pwhash_str(out, "x", 1, crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
            return QByteArray();
        return QByteArray(out);
    }();
    return hash;
}
} // namespace

class TestQdxdLimits : public QObject
{
    Q_OBJECT

private:
    // Holds the users files and notification sockets of all cases; each case names its files so
    // that none share one.
    QTemporaryDir m_dir;

private Q_SLOTS:
    // libsodium must be set up before the hashing and sealing that later cases use.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // Fault: past 10 000 client identities the old code cleared its map and called itself under its
    // own lock, and never answered again.
    void clientHostsEvictTheLeastRecentlyUsed()
    {
        // Holds at most three hosts. Trace: a, b and c fill it, so the oldest first is a, b, c.
        // Asking for a again gives b, c, a. Then d pushes out b and gives c, a, d, with one
        // eviction. Asking for a gives c, d, a. Asking for b makes a new host and pushes out c,
        // which is the second eviction.
        ClientHosts hosts(3);
        auto make = [] { return std::make_shared<EmbeddedHost>(QStringLiteral("QDX"), EmbeddedHost::Served::OverNetwork); };
        const auto a = hosts.get(QStringLiteral("a"), make);
        const auto b = hosts.get(QStringLiteral("b"), make);
        hosts.get(QStringLiteral("c"), make);
        QCOMPARE(hosts.get(QStringLiteral("a"), make), a); // used again: now the most recent
        hosts.get(QStringLiteral("d"), make);             // pushes out b, the least recently used
        QCOMPARE(hosts.size(), qsizetype(3));
        QCOMPARE(hosts.evicted(), quint64(1));
        QCOMPARE(hosts.get(QStringLiteral("a"), make), a);
        QVERIFY(hosts.get(QStringLiteral("b"), make) != b); // made anew
        QCOMPARE(hosts.evicted(), quint64(2));
    }

    void manyClientIdentitiesNeverStopTheService()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdService service(serviceOptions(server)); // the default of 10 000 clients kept
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));

        // 10 100 identities are more than the default 10 000, so the last 100 push older hosts
        // out. The INFO client added after them pushes out one more, which gives clients + 1 -
        // 10000 = 101 evictions.
        const int clients = 10100;
        for (int i = 0; i < clients; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QString::number(i)),
                             sessionMessage(Wire::Type::QueryStatus, randomClient())));
        raw.flush();
        int answered = 0;
        // The loop stops at the first 5 s of silence, so a service that stops answering shows as
        // fewer replies than clients.
        while (answered < clients && raw.next(5000))
            ++answered;
        QCOMPARE(answered, clients);
        // An INFO from a new client after the flood shows that the service still answers once its
        // client table is full.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("R1"))));
        const std::optional<Wire::Message> info = raw.next(5000);
        QVERIFY2(info, "QDX INFO unanswered after many client identities");
        QCOMPARE(info->status, 0);
        const QdxdService::Counters counters = service.counters();
        QCOMPARE(counters.hosts, qsizetype(10000));
        QCOMPARE(counters.hostsEvicted, quint64(clients + 1 - 10000));
    }

    // Fault: 200 `!size=4194304 !delay=3600000` requests held 836 MiB; nothing bounded what was held.
    void heldRepliesAreCappedPerClientAndInAll()
    {
        // Limits are set low: 5 replies and 1 MiB for one client, and 8 replies and 64 MiB in all.
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.heldPerClient = 5;
        options.heldMiBPerClient = 1;
        options.heldTotal = 8;
        options.heldMiBTotal = 64;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const QByteArray inbox = raw.inbox(QStringLiteral("r"));

        const QString a = randomClient();
        // A1 to A5 are held for 60 s, and A6 goes past the limit of 5 for one client. So the only
        // reply that comes back at once is A6's refusal.
        for (int i = 1; i <= 6; ++i)
            QVERIFY(raw.send(Requests, inbox, request(a, QStringLiteral("INFO !delay=60000"), QStringLiteral("A%1").arg(i))));
        std::optional<Wire::Message> reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("A6"));
        QCOMPARE(reply->status, qint64(GatewayStatus::HostRefused));
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::TooManyHeld));
        QVERIFY2(reply->text.contains(u"for one client"), qPrintable(reply->text));
        QCOMPARE(service.delayedInHand(), 5);

        // A large reply is refused by its size before it is made.
        const QString c = randomClient();
        // 4 194 304 bytes is 4 MiB, more than the 1 MiB allowed for one client. The service is
        // expected to refuse it by its declared size, so heldBytes stays small.
        QVERIFY(raw.send(Requests, inbox, request(c, QStringLiteral("INFO !size=4194304 !delay=60000"), QStringLiteral("C1"))));
        reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::TooManyHeld));
        QVERIFY2(reply->detail.contains(u"1 MiB"), qPrintable(reply->detail));
        QVERIFY(service.counters().heldBytes < 64 * 1024);

        const QString b = randomClient();
        // The 5 replies of client a plus B1 to B3 make 8, the total limit. So B4 is refused "in
        // all" even though b holds only 3.
        for (int i = 1; i <= 4; ++i)
            QVERIFY(raw.send(Requests, inbox, request(b, QStringLiteral("INFO !delay=60000"), QStringLiteral("B%1").arg(i))));
        reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("B4"));
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::TooManyHeld));
        QVERIFY2(reply->detail.contains(u"in all"), qPrintable(reply->detail));
        QCOMPARE(service.delayedInHand(), 8);

        // A cancel frees room at once; a cancel of a whole client context frees all of it.
        Wire::Message cancel = request(a, QString(), QStringLiteral("A2"));
        cancel.type = Wire::Type::Cancel;
        // Cancels go on their own subject with no reply subject. The flush and QTRY_COMPARE then
        // wait for the service to act on them.
        QVERIFY(raw.send(Cancels, QByteArray(), cancel));
        raw.flush();
        QTRY_COMPARE(service.delayedInHand(), 7);
        // After the cancel, 7 are held, so B5 fits, is held for 10 ms and is answered. The count
        // is back to 7 after it.
        QVERIFY(raw.send(Requests, inbox, request(b, QStringLiteral("INFO !delay=10"), QStringLiteral("B5"))));
        reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("B5"));
        QCOMPARE(reply->status, qint64(0)); // held, then answered after its 10 ms
        // With no request id, the cancel names the whole client context of a. That drops A1, A3,
        // A4 and A5 and leaves B1 to B3, which are 3. heldRefused counts A6, C1 and B4.
        cancel.requestId.clear();
        QVERIFY(raw.send(Cancels, QByteArray(), cancel));
        raw.flush();
        QTRY_COMPARE(service.delayedInHand(), 3);
        QCOMPARE(service.counters().heldRefused, quint64(3));
        QVERIFY(!raw.next(200)); // nothing cancelled was answered
    }

    // Fault: each cancel scanned every held reply (2 000 cancels against 100 000 held: 20 s).
    void cancelsLookOnlyAtTheirOwnReplies()
    {
        // The limits of 1 000 000 replies and 2^40 bytes are set so high that no reserve below is
        // refused.
        HeldReplies held({1000000, qint64(1) << 40, 1000000, qint64(1) << 40});
        const int contexts = 1000;
        const int perContext = 100;
        // There are 1 000 contexts spread over 10 clients (c % 10), with 100 replies each. The
        // replies are due at 3 600 000 + r. Each hold follows a reserve of the same 1 024 bytes
        // for the same client.
        for (int c = 0; c < contexts; ++c) {
            const QString client = QStringLiteral("client%1").arg(c % 10);
            const QString context = client + QStringLiteral("/ctx%1").arg(c);
            for (int r = 0; r < perContext; ++r) {
                QCOMPARE(held.reserve(client, 1024), HeldReplies::Refusal::None);
                held.hold(client, 1024, context, QStringLiteral("R%1").arg(r), 3600000 + r,
                          {QByteArrayLiteral("_INBOX.x.1"), QByteArray(100, 'x')});
            }
        }
        QCOMPARE(held.size(), qsizetype(contexts * perContext));
        int dropped = 0;
        for (int i = 0; i < 2000; ++i) {
            // Since 7 and 1000 share no factor, i = 0..999 visits every context once with R0, and
            // i = 1000..1999 visits each again with R1. For example, i = 1001 gives c = 7,
            // "client7/ctx7" and "R1". So 2 000 different replies are dropped.
            const int c = (i * 7) % contexts;
            dropped += held.cancel(QStringLiteral("client%1/ctx%2").arg(c % 10).arg(c), QStringLiteral("R%1").arg(i / contexts));
        }
        QCOMPARE(dropped, 2000);
        QCOMPARE(held.size(), qsizetype(contexts * perContext - 2000));
        // cancelVisits counts the held replies a cancel looks at. 2 000 for 2 000 cancels shows
        // that each cancel finds its reply by key.
        QCOMPARE(held.cancelVisits(), quint64(2000)); // one held reply looked at per cancel
        // A whole context: only its own.
        QCOMPARE(held.cancel(QStringLiteral("client3/ctx3"), QString()), perContext - 2);
        QCOMPARE(held.cancelVisits(), quint64(2000 + perContext - 2));
        QCOMPARE(held.cancel(QStringLiteral("nobody/ctx"), QString()), 0);
        QCOMPARE(held.cancelVisits(), quint64(2000 + perContext - 2));
        // The same request again replaces the one held, and its bytes.
        QCOMPARE(held.reserve(QStringLiteral("client1"), 1024), HeldReplies::Refusal::None);
        // `before` is read after the reservation. If the total then drops by 1 024 while the count
        // stays the same, the replaced reply's bytes were released, and the new reply counts only
        // once.
        const qint64 before = held.bytes();
        held.hold(QStringLiteral("client1"), 1024, QStringLiteral("client1/ctx1"), QStringLiteral("R50"), 10,
                  {QByteArrayLiteral("_INBOX.x.1"), QByteArray(100, 'x')});
        QCOMPARE(held.size(), qsizetype(contexts * perContext - 2000 - (perContext - 2)));
        QCOMPARE(held.bytes(), before - 1024);
        // Due order, and a drain answers early what is due after it.
        const auto due = held.takeDue(10, 100);
        QCOMPARE(due.size(), size_t(1));
        // At time 11 nothing else is due, since every other reply is due from 3 600 000 on.
        QVERIFY(held.takeDue(11, 100).empty());
        // The last of every context but the one cancelled whole.
        QCOMPARE(held.takeDue(11, 100000, 3600000 + perContext - 2).size(), size_t(contexts - 1));
    }

    // Fault: 100 000 held `!delay=3600000` replies took 122 s to exit on SIGTERM.
    void sigtermWithManyHeldRepliesExitsInTime()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // qdxd runs as a process of its own, so stopping it and its exit code are those of the
        // real program, given a drain of 5 s.
        QdxdProcess qdxd;
        const int drainSeconds = 5;
        QVERIFY2(qdxd.start(server.qdxdArguments()
                                + QStringList{QStringLiteral("--no-session-store"), QStringLiteral("--drain-seconds"),
                                              QString::number(drainSeconds)},
                            &error),
                 qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const int clients = 10;
        const int perClient = 10000; // the default cap per client; 100 000 in all is the default total
        const QByteArray inbox = raw.inbox(QStringLiteral("held"));
        for (int c = 0; c < clients; ++c) {
            const QString client = randomClient();
            for (int i = 0; i < perClient; ++i)
                QVERIFY(raw.send(Requests, inbox, request(client, QStringLiteral("INFO !delay=3600000"), QString::number(i))));
            raw.flush();
        }
        // This last INFO comes from a new client and marks the end of the flood. Since every reply
        // before it is held, the test expects it to be the first reply that arrives.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("last"))));
        std::optional<Wire::Message> reply = raw.next(60000);
        QVERIFY2(reply, qdxd.output().right(2000).constData());
        QCOMPARE(reply->requestId, QStringLiteral("last")); // every one before it is held, none refused

        QElapsedTimer stopping;
        stopping.start();
        qdxd.terminate();
        // qdxd is given its drain time plus 10 s to exit, and must exit with code 0.
        QVERIFY2(qdxd.waitForExit((drainSeconds + 10) * 1000), "qdxd did not exit within its drain time");
        QCOMPARE(qdxd.exitCode(), 0);
        QVERIFY2(stopping.elapsed() < (drainSeconds + 10) * 1000, qPrintable(QString::number(stopping.elapsed())));
        qInfo("qdxd exited %lld ms after SIGTERM, holding %d delayed replies", stopping.elapsed(), clients * perClient);
        // Answered early rather than never.
        int answered = 0;
        // The held replies are expected to have been sent early during the drain. So after the
        // exit they are read from the raw client's own queue until 5 s of silence.
        while (answered < clients * perClient) {
            reply = raw.next(5000);
            if (!reply)
                break;
            QCOMPARE(reply->status, qint64(0));
            ++answered;
        }
        QCOMPARE(answered, clients * perClient);
    }

    // Fault: argon2 ran on the one delivery thread; a QDX INFO behind 20 logons took 1.5 s.
    void logonsDoNotHoldUpOtherRequests()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-pool"));
        QByteArray password("pw-pool");
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("pool"), password, &error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.usersFile = file;
        // A single logon worker means the 20 logons are checked one after another. If the INFO had
        // to wait behind them, it would be answered near the end.
        options.logonWorkers = 1;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));

        const int logons = 20;
        // None of these users exist in the file, so each logon is expected to be refused.
        for (int i = 0; i < logons; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("logon%1").arg(i)),
                             sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("nobody%1").arg(i),
                                            "guess")));
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("R1"))));
        int logonReplies = 0;
        bool infoAnswered = false;
        int logonsBeforeInfo = -1;
        // The loop ends after 10 s of silence, or once the INFO and all 20 logon replies are in.
        while (std::optional<Wire::Message> reply = raw.next(10000)) {
            if (reply->type == Wire::Type::Reply && reply->requestId == u"R1") {
                infoAnswered = true;
                logonsBeforeInfo = logonReplies;
            } else {
                QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonRefused));
                ++logonReplies;
            }
            if (infoAnswered && logonReplies == logons)
                break;
        }
        QVERIFY(infoAnswered);
        QCOMPARE(logonReplies, logons);
        qInfo("QDX INFO answered after %d of %d logon replies", logonsBeforeInfo, logons);
        // Answered while logons were still being checked, not behind them.
        QVERIFY2(logonsBeforeInfo < logons / 2, qPrintable(QString::number(logonsBeforeInfo)));
    }

    void logonsPastTheQueueAreBusy()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString file = m_dir.filePath(QStringLiteral("users-busy"));
        QByteArray password("pw-busy");
        QVERIFY2(UserStore::setPassword(file, QStringLiteral("busy"), password, &error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.usersFile = file;
        options.logonWorkers = 1;
        // One worker and a queue of 2 means at least the logon being checked and the two queued
        // ones are refused normally. Logons that find the queue full are expected to be answered
        // LogonBusy at once.
        options.logonQueue = 2;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const int logons = 12;
        for (int i = 0; i < logons; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QString::number(i)),
                             sessionMessage(Wire::Type::StartSession, randomClient(), QStringLiteral("u%1").arg(i), "x")));
        int busy = 0, refused = 0;
        for (int i = 0; i < logons; ++i) {
            const std::optional<Wire::Message> reply = raw.next(10000);
            QVERIFY(reply);
            QCOMPARE(reply->status, qint64(GatewayStatus::SessionFailed));
            if (reply->subStatus == GatewayStatus::LogonBusy) {
                QVERIFY2(reply->text.contains(u"busy"), qPrintable(reply->text));
                ++busy;
            } else {
                QCOMPARE(reply->subStatus, qint64(GatewayStatus::LogonRefused));
                ++refused;
            }
        }
        // How many are busy depends on timing, so the test requires only at least one busy reply
        // and at least two refusals. The service's counter must match the busy replies seen.
        QVERIFY2(busy > 0 && refused >= 2, qPrintable(QStringLiteral("%1 busy, %2 refused").arg(busy).arg(refused)));
        QCOMPARE(service.counters().logonsBusy, quint64(busy));
    }

    // Fault: replies went to any subject the request named, with qdxd's own permissions (its bucket).
    void repliesGoOnlyToInboxSubjects()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        // An extra prefix besides "_INBOX." shows that custom reply prefixes work.
        options.replyPrefixes = {QStringLiteral("_INBOX."), QStringLiteral("_QDX_alice.")};
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        natsSubscription *rawTrap = nullptr;
        // A subscription on ">" sees every message on the server, including the requests
        // themselves, so any reply sent to an unlisted subject would show up here.
        QCOMPARE(natsConnection_SubscribeSync(&rawTrap, raw.connection(), ">"), NATS_OK);
        const Nats::Subscription trap(rawTrap);
        natsSubscription *rawCustom = nullptr;
        QCOMPARE(natsConnection_SubscribeSync(&rawCustom, raw.connection(), "_QDX_alice.>"), NATS_OK);
        const Nats::Subscription custom(rawCustom);
        raw.flush();

        const QString client = randomClient();
        // Each subject either matches no allowed prefix or only looks like one. "_INBOX" lacks the
        // dot, "_INBOXES.x" only shares letters, and "_QDX_alicex.1" lacks the dot after alice.
        const QList<QByteArray> refused{"$KV.qdxd_sessions.qdx." + client.toLatin1(), "qdx.qdx.req", "evil",
                                        "_INBOX", "_INBOXES.x", "_QDX_alicex.1"};
        int n = 0;
        for (const QByteArray &subject : refused) {
            QVERIFY(raw.send(Requests, subject, request(client, QStringLiteral("INFO"), QString::number(++n))));
            // Each subject gets one reply sent at once and one held for 5 ms, so both ways out are
            // checked.
            QVERIFY(raw.send(Requests, subject, request(client, QStringLiteral("INFO !delay=5"), QString::number(++n))));
        }
        QVERIFY(raw.send(Requests, "_QDX_alice.1", request(client, QStringLiteral("INFO"), QStringLiteral("custom"))));
        // The reply to the inbox request is delayed by 20 ms, so it is expected only after the
        // refused ones have been handled.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("1")), request(client, QStringLiteral("INFO !delay=20"),
                                                                            QStringLiteral("inbox"))));
        const std::optional<Wire::Message> mine = raw.next(5000);
        QVERIFY(mine);
        QCOMPARE(mine->requestId, QStringLiteral("inbox"));
        const std::optional<Wire::Message> viaCustom = RawClient::nextOn(custom.get(), 5000);
        QVERIFY(viaCustom);
        QCOMPARE(viaCustom->requestId, QStringLiteral("custom"));
        // Every message the trap saw is a request or the two replies above: nothing went elsewhere.
        int replies = 0;
        QByteArray subject;
        // Reads the trap until 300 ms of silence. Requests decode too, but only messages of type
        // Reply are checked.
        while (const std::optional<Wire::Message> seen = RawClient::nextOn(trap.get(), 300, &subject)) {
            if (seen->type == Wire::Type::Reply) {
                ++replies;
                QVERIFY2(subject.startsWith("_INBOX.raw") || subject == "_QDX_alice.1", subject.constData());
            }
        }
        QCOMPARE(replies, 2);
        // Each of the 6 refused subjects drops two replies, 12 in all. None of the delayed ones
        // may stay held.
        QCOMPARE(service.counters().repliesDropped, quint64(2 * refused.size()));
        QCOMPARE(service.delayedInHand(), 0);
    }

    // An empty list of prefixes marks a setting that parse must refuse. The rows show that
    // "_INBOX" is taken as "_INBOX.", with the dot added.
    void replyPrefixSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("prefixes"); // empty: refused
        QTest::newRow("default") << QStringList{} << QStringList{QStringLiteral("_INBOX.")};
        QTest::newRow("two") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("_INBOX,_QDX_alice.")}
                             << QStringList{QStringLiteral("_INBOX."), QStringLiteral("_QDX_alice.")};
        QTest::newRow("system subject") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("$KV.")} << QStringList{};
        QTest::newRow("wildcard") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("_INBOX.*")} << QStringList{};
        QTest::newRow("blank") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("a b")} << QStringList{};
        QTest::newRow("empty token") << QStringList{QStringLiteral("--reply-prefix"), QStringLiteral("a..b")} << QStringList{};
    }
    void replyPrefixSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, prefixes);
        QString error;
        // The program name and the required gateway come first, as on a real command line.
        const auto options = QdxdOptions::parse(QStringList{QStringLiteral("qdxd"), QStringLiteral("--gateway"),
                                                            QStringLiteral("QDX")} + arguments,
                                                &error);
        if (prefixes.isEmpty()) {
            QVERIFY(!options);
            QVERIFY2(error.contains(u"reply prefix"), qPrintable(error));
        } else {
            QVERIFY2(options, qPrintable(error));
            QCOMPARE(options->replyPrefixes, prefixes);
        }
    }

    // First the defaults are checked, then a config file, then a command-line value that overrides
    // it. held_total is 7 in the file and 9 on the command line, and the command line wins.
    void limitSettings()
    {
        QString error;
        auto options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--gateway"), QStringLiteral("QDX")}, &error);
        QVERIFY(options);
        QCOMPARE(options->maxClients, 10000);
        QCOMPARE(options->heldPerClient, 10000);
        QCOMPARE(options->heldMiBPerClient, 64);
        QCOMPARE(options->heldTotal, 100000);
        QCOMPARE(options->heldMiBTotal, 256);
        QCOMPARE(options->logonWorkers, 2);
        QCOMPARE(options->logonQueue, 64);
        const QString file = m_dir.filePath(QStringLiteral("limits.conf"));
        QFile conf(file);
        QVERIFY(conf.open(QIODevice::WriteOnly));
        // In reply_prefixes, the space after the comma is dropped, and "_QDX_" gets a dot added,
        // as the check below expects.
        conf.write("gateways = QDX\nmax_clients = 50\nheld_total = 7\nlogon_workers = 3\nreply_prefixes = _INBOX., _QDX_\n");
        conf.close();
        options = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"), file, QStringLiteral("--held-total"),
                                      QStringLiteral("9")},
                                     &error);
        QVERIFY2(options, qPrintable(error));
        QCOMPARE(options->maxClients, 50);
        QCOMPARE(options->heldTotal, 9);
        QCOMPARE(options->logonWorkers, 3);
        QCOMPARE(options->replyPrefixes, QStringList({QStringLiteral("_INBOX."), QStringLiteral("_QDX_.")}));
        // A per-client limit of 0 is refused, and the error names the option.
        QVERIFY(!QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--gateway"), QStringLiteral("QDX"),
                                     QStringLiteral("--held-per-client"), QStringLiteral("0")},
                                    &error));
        QVERIFY2(error.contains(u"--held-per-client"), qPrintable(error));
    }

    // Fault: a logon was answered 0 although its session could not be stored, so none existed.
    void logonWhoseSessionCannotBeStoredFails()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        // This case needs a session store, unlike the others.
        options.sessionStore = true;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        // The bucket goes away under the running service (deleted, or its server out of room).
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        jsCtx *rawJs = nullptr;
        QCOMPARE(natsConnection_JetStream(&rawJs, raw.connection(), nullptr), NATS_OK);
        const Nats::JetStream js(rawJs);
        // The bucket is deleted after the service has started, so the service's next write to it
        // fails.
        QCOMPARE(js_DeleteKeyValue(js.get(), SessionStore::Bucket), NATS_OK);

        auto client = GatewayFactory::createClient();
        QString user = QStringLiteral("gus"), password = QStringLiteral("pw"), zeb = QStringLiteral("Z1"),
                node = QStringLiteral("N1");
        QVariant name = server.qdxName(QStringLiteral("QDX"));
        qint16 sub = 0;
        // The logon goes through the real client library, which reports the sub-status through
        // `sub`.
        QCOMPARE(client->StartSession(user, password, zeb, node, sub, name), GatewayStatus::SessionFailed);
        // A deleted bucket does not answer at all: the store is named as out of reach.
        QCOMPARE(sub, GatewayStatus::SessionStoreUnavailable);
        QVERIFY(client->ErrorText(GatewayStatus::SessionFailed, sub).contains(u"cannot reach its session store"));
        QVariant tag, userId, zebId, depth, replay;
        // The status query still returns 0.
        QCOMPARE(client->QueryStatus(name, tag, userId, zebId, depth, replay), qint16(0));
    }

    // The rows show the rule: letters of any script and some punctuation are taken. Blanks, format
    // and control characters, colons and a leading "#" are refused, and the limit is 256
    // characters.
    void userNamesFollowOneRule_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("plain") << QStringLiteral("alice") << true;
        QTest::newRow("letters of other scripts") << QStringLiteral("J\u00f6rg-\u0416\u4e2d") << true;
        QTest::newRow("punctuation") << QStringLiteral("a.b_c-d@e") << true;
        QTest::newRow("comment mark first") << QStringLiteral("#root") << false;
        QTest::newRow("comment mark later") << QStringLiteral("ro#ot") << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blank") << QStringLiteral("a b") << false;
        QTest::newRow("no-break space (Zs)") << QStringLiteral("a\u00a0b") << false;
        QTest::newRow("zero-width space (Cf)") << QStringLiteral("ad\u200bmin") << false;
        QTest::newRow("zero-width joiner (Cf)") << QStringLiteral("ad\u200dmin") << false;
        QTest::newRow("byte order mark (Cf)") << QStringLiteral("\ufeffbob") << false;
        QTest::newRow("right-to-left override (Cf)") << QStringLiteral("bob\u202e") << false;
        QTest::newRow("bell (Cc)") << QStringLiteral("bob\u0007") << false;
        QTest::newRow("line separator (Zl)") << QStringLiteral("bob\u2028") << false;
        QTest::newRow("colon") << QStringLiteral("a:b") << false;
        QTest::newRow("256 characters") << QString(256, u'x') << true;
        QTest::newRow("257 characters") << QString(257, u'x') << false;
    }
    void userNamesFollowOneRule()
    {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QCOMPARE(UserStore::validUserName(name), valid);
        // Written by qdxd passwd only when valid ...
        const QString written = m_dir.filePath(QStringLiteral("users-name-w-%1").arg(QTest::currentDataTag()));
        QByteArray password("pw");
        QString error;
        QCOMPARE(UserStore::setPassword(written, name, password, &error), valid);
        if (!valid)
            QVERIFY2(error.contains(u"user name"), qPrintable(error));
        // ... and read back by the same rule when written by hand.
        const QString byHand = m_dir.filePath(QStringLiteral("users-name-r-%1").arg(QTest::currentDataTag()));
        QFile file(byHand);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("# users\nfirst:" + validHash() + '\n' + name.toUtf8() + ':' + validHash() + '\n');
        file.close();
        UserStore users(5, 60);
        const bool loaded = users.load(byHand, &error);
        if (name.startsWith(u'#')) {
            QVERIFY(loaded); // read as a comment, which is why passwd must refuse it
            QByteArray attempt("x");
            // The attempt "x" matches validHash. So only reading the line as a comment, which
            // leaves the user unknown, explains Refused.
            QCOMPARE(users.check(name, attempt), UserStore::Verdict::Refused);
        } else {
            QCOMPARE(loaded, valid);
            if (!valid)
                QVERIFY2(error.contains(u"Line 3 of"), qPrintable(error));
        }
    }

    void badUsersFilesNameTheLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("says");
        const QByteArray hash = validHash();
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF" "alice:" + hash + '\n') << "Line 1 of";
        QTest::newRow("duplicate") << QByteArray("alice:" + hash + "\n#c\nbob:" + hash + "\nalice:" + hash + '\n')
                                   << "Line 4 of";
        QTest::newRow("truncated hash") << QByteArray("alice:" + hash + "\nbob:" + hash.left(hash.size() - 5) + '\n')
                                        << "Line 2 of";
        QTest::newRow("plain text") << QByteArray("alice:secret\n") << "Line 1 of";
        // Raising the m= field of the hash string raises the memory the hash would demand, and the
        // loader is expected to refuse it.
        QTest::newRow("gigabytes of memory")
            << QByteArray("alice:" + QByteArray(hash).replace("m=65536", "m=4194304") + '\n') << "Line 1 of";
        QTest::newRow("no colon") << QByteArray("\n\nalice\n") << "Line 3 of";
        QTest::newRow("not UTF-8") << QByteArray("al\xffice:" + hash + '\n') << "Line 1 of";
    }
    void badUsersFilesNameTheLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, says);
        const QString fileName = m_dir.filePath(QStringLiteral("users-bad-%1").arg(QTest::currentDataTag()));
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        UserStore users(5, 60);
        QString error;
        QVERIFY(!users.load(fileName, &error));
        QVERIFY2(error.contains(says), qPrintable(error));
        // qdxd passwd leaves such a file alone and names the line too.
        QByteArray password("pw");
        // On a bad file, setPassword must also fail with the same line number, and the file must
        // be left byte for byte as it was.
        QVERIFY(!UserStore::setPassword(fileName, QStringLiteral("carol"), password, &error));
        QVERIFY2(error.contains(says), qPrintable(error));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), content);
    }

    // Fault: passwords were cut at 1 023 bytes without a word.
    void passwdRefusesWhatALogonCannotCarry_data()
    {
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("says"); // empty: taken
        // 256 two-byte characters are 512 bytes and are taken, so the limit counts characters, not
        // bytes.
        QTest::newRow("256 characters") << QByteArray(256, 'p') << QString();
        QTest::newRow("256 two-byte characters") << QString(256, QChar(0xe9)).toUtf8() << QString();
        QTest::newRow("257 characters") << QByteArray(257, 'p') << "longer than 256 characters";
        QTest::newRow("1500 characters") << QByteArray(1500, 'p') << "longer than 256 characters";
        QTest::newRow("control character") << QByteArray("pass\x01word") << "control characters";
        QTest::newRow("empty") << QByteArray() << "may not be empty";
    }
    void passwdRefusesWhatALogonCannotCarry()
    {
        QFETCH(QByteArray, password);
        QFETCH(QString, says);
        const QString fileName = m_dir.filePath(QStringLiteral("users-pw-%1").arg(QTest::currentDataTag()));
        QProcess process;
        // Runs the qdxd binary next to the test binary, with the passwd command. The password is
        // given on standard input and ends with a newline.
        process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/qdxd"),
                      {QStringLiteral("passwd"), fileName, QStringLiteral("dora")});
        QVERIFY(process.waitForStarted(5000));
        process.write(password + '\n');
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(20000));
        const QString output = QString::fromUtf8(process.readAllStandardError());
        if (says.isEmpty()) {
            QCOMPARE(process.exitCode(), 0);
            UserStore users(5, 60);
            QString error;
            QVERIFY2(users.load(fileName, &error), qPrintable(error));
            QByteArray attempt = password;
            QCOMPARE(users.check(QStringLiteral("dora"), attempt), UserStore::Verdict::Accepted);
        } else {
            QCOMPARE(process.exitCode(), 1);
            QVERIFY2(output.contains(says), qPrintable(output));
            // A refused password leaves no file, so no cut password is ever stored.
            QVERIFY(!QFile::exists(fileName)); // nothing written, nothing cut
        }
    }

    // The file is first created with mode 0666. Then the mode is set to 0600 before a rewrite, so
    // both a looser and a tighter mode must end up as 0640 after setPassword.
    void usersFileIsWritten0640()
    {
        const QString fileName = m_dir.filePath(QStringLiteral("users-mode"));
        QFile file(fileName);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(fileName).constData(), 0666), 0);
        QByteArray password("pw");
        QString error;
        QVERIFY2(UserStore::setPassword(fileName, QStringLiteral("eve"), password, &error), qPrintable(error));
        struct stat info{};
        QCOMPARE(::stat(QFile::encodeName(fileName).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
        QCOMPARE(::chmod(QFile::encodeName(fileName).constData(), 0600), 0);
        password = "pw2";
        QVERIFY(UserStore::setPassword(fileName, QStringLiteral("eve"), password, &error));
        QCOMPARE(::stat(QFile::encodeName(fileName).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0640));
    }

    // Fault: a failed logon logged the typed user name even when there was no such user.
    void unknownUserNamesAreNotLogged()
    {
        const QString fileName = m_dir.filePath(QStringLiteral("users-log"));
        QByteArray password("pw-frank");
        QString error;
        QVERIFY(UserStore::setPassword(fileName, QStringLiteral("frank"), password, &error));
        UserStore users(2, 60);
        QVERIFY(users.load(fileName, &error));
        // The list is static, so the lambda can reach it without capturing anything and can be
        // used as a QtMessageHandler pointer.
        static QStringList logged;
        logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            logged.append(text);
        });
        const QString typed = QStringLiteral("Tr0ub4dor&3");
        // Three rounds of a wrong password each, for a name not in the file and for the known user
        // frank.
        for (int i = 0; i < 3; ++i) {
            QByteArray attempt("x");
            users.check(typed, attempt);
            attempt = "x";
            users.check(QStringLiteral("frank"), attempt);
        }
        // The previous handler is put back before the checks, so QTest's own output is not caught
        // in `logged`.
        qInstallMessageHandler(previous);
        const QString all = logged.join(u'\n');
        QVERIFY2(all.contains(u"unknown user"), qPrintable(all));
        QVERIFY2(!all.contains(typed), qPrintable(all));
        QVERIFY2(all.contains(u"frank"), qPrintable(all)); // known users are still named
    }

    void watchdogStopsWhileARequestThreadIsStuck()
    {
        const QString path = m_dir.filePath(QStringLiteral("notify-unit"));
        NotifySocket socket(path);
        QVERIFY(socket.isBound());
        // Both variables are unset right after ready(). intervalMs = 300 then shows that the 300
        // 000 µs of WATCHDOG_USEC had already been read.
        qputenv("NOTIFY_SOCKET", QFile::encodeName(path));
        qputenv("WATCHDOG_USEC", "300000");
        ServiceWatchdog watchdog;
        ServiceWatchdog::Lane &lane = watchdog.addLane();
        watchdog.ready(QStringLiteral("testing"));
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
        QCOMPARE(watchdog.intervalMs(), qint64(300));
        QVERIFY(socket.waitFor("READY=1", 2000));
        QTRY_VERIFY(watchdog.pings() >= 3);
        // The lane is entered and not left, as a request thread stuck in one message would be.
        lane.enter(); // caught in one message for good
        QTRY_VERIFY_WITH_TIMEOUT(watchdog.skipped() >= 1, 2000);
        // Reads away the pings sent before the watchdog saw the stall, so the socket holds only
        // what comes after.
        socket.read(150); // pings sent before the stall was seen
        const quint64 pings = watchdog.pings();
        // 600 ms is two intervals of 300 ms. Neither the ping count nor the socket may show a ping
        // in that time.
        QTest::qWait(600);
        QCOMPARE(watchdog.pings(), pings);
        QCOMPARE(countContaining(socket.read(50), "WATCHDOG=1"), 0);
        // Once the lane is left, pings must start again.
        lane.leave();
        QTRY_VERIFY(watchdog.pings() > pings);
    }

    void shippedUnitBoundsAndWatchesTheService()
    {
        // QDXD_PACKAGING_DIR comes from the build and points at the shipped packaging files.
        QFile unit(QStringLiteral(QDXD_PACKAGING_DIR "/systemd/qdxd.service"));
        QVERIFY(unit.open(QIODevice::ReadOnly));
        QHash<QByteArray, QByteArray> keys;
        // Takes each line with an "=" that is not a comment as a key and value. Section headers
        // are ignored, and a later key replaces an earlier one.
        for (const QByteArray &line : unit.readAll().split('\n')) {
            const qsizetype equals = line.indexOf('=');
            if (!line.startsWith('#') && equals > 0)
                keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
        }
        QCOMPARE(keys.value("Type"), QByteArray("notify"));
        QVERIFY(keys.value("WatchdogSec").toInt() > 0);
        QVERIFY(!keys.value("MemoryMax").isEmpty());
        QVERIFY(keys.value("TasksMax").toInt() > 0);
        QString error;
        const auto shipped = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--config"),
                                                 QStringLiteral(QDXD_PACKAGING_DIR "/systemd/qdxd.conf")},
                                                &error);
        QVERIFY2(shipped, qPrintable(error));
        // The drain ends before systemd would kill qdxd.
        QVERIFY(keys.value("TimeoutStopSec").toInt() > shipped->drainSeconds + 5);
    }

    void qdxdTellsSystemdItServesAndLives()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        const QString path = m_dir.filePath(QStringLiteral("notify-qdxd"));
        NotifySocket socket(path);
        QVERIFY(socket.isBound());
        QdxdProcess qdxd;
        // The notification settings go only into the child's environment, not into the test's own.
        qdxd.setEnvironmentValue(QStringLiteral("NOTIFY_SOCKET"), path);
        qdxd.setEnvironmentValue(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("300000"));
        QVERIFY2(qdxd.start(server.qdxdArguments() + QStringList{QStringLiteral("--no-session-store")}, &error),
                 qPrintable(error));
        QList<QByteArray> seen;
        QVERIFY(socket.waitFor("READY=1", 5000, &seen));
        // Reading for one more second collects watchdog pings. With a 300 ms interval, at least
        // two are expected.
        seen += socket.read(1000);
        QVERIFY2(countContaining(seen, "WATCHDOG=1") >= 2, seen.join('|').constData());
        qdxd.terminate();
        // After the stop signal, qdxd must send STOPPING=1 before it exits with code 0.
        QVERIFY(socket.waitFor("STOPPING=1", 5000));
        QVERIFY(qdxd.waitForExit(10000));
        QCOMPARE(qdxd.exitCode(), 0);
    }
};

QTEST_MAIN(TestQdxdLimits)
#include "test_qdxd_limits.moc"
