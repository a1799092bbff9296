// docs/wire-protocol.md, statement by statement, against qdxd: subjects and reply subjects, what qdxd
// reads and what it refuses (and as which message), what a Request asks for and how it is answered,
// delayed replies and Cancel. The peer is tests/support/wire_peer.h: raw NATS and CBOR bytes, no
// client library. Sessions are in test_conformance_sessions.
#include "gateway/core/gateway_status.h"
#include "qdxd/key_file.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/wire_peer.h"

#include <QCborStreamWriter>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

using WirePeer::Answer;

namespace {
const QString Client = QStringLiteral("00112233445566778899aabbccddeeff");
const QByteArray Requests = Wire::requestSubject(QStringLiteral("qdx"));

struct Pair
{
    QString key;
    QCborValue value;
};

// A map written pair by pair, to make what the encoder never would.
QByteArray cbor(const QList<Pair> &pairs)
{
    QByteArray out;
    QCborStreamWriter writer(&out);
    writer.startMap(quint64(pairs.size()));
    for (const Pair &pair : pairs) {
        writer.append(pair.key);
        pair.value.toCbor(writer);
    }
    writer.endMap();
    return out;
}

// A generic ZEB request ("ZEB PING"), version first, with these pairs after it.
QList<Pair> ping(const QList<Pair> &more = {})
{
    QList<Pair> pairs{{"v", 2}, {"t", 1}, {"c", Client}, {"id", "H1"}, {"op", 1}, {"kd", 1}, {"rq", "PING"}};
    for (const Pair &pair : more) {
        bool replaced = false;
        for (Pair &existing : pairs) {
            if (existing.key == pair.key) {
                existing.value = pair.value;
                replaced = true;
            }
        }
        if (!replaced)
            pairs.append(pair);
    }
    return pairs;
}

QList<Pair> without(QList<Pair> pairs, const QString &key)
{
    pairs.removeIf([&key](const Pair &pair) { return pair.key == key; });
    return pairs;
}
} // namespace

class TestConformanceWire : public QObject
{
    Q_OBJECT

private:
    NatsServerFixture m_server;
    std::unique_ptr<QdxdService> m_qdx;   // gateway QDX, as shipped
    std::unique_ptr<QdxdService> m_other; // gateway OTHER, started with --reply-prefix _I.
    WirePeer::Peer m_peer;

    // Sends and checks what every answer must be; the answer, or a failed check.
    std::optional<Answer> ask(const QByteArray &body, const QByteArray &subject = Requests)
    {
        std::optional<Answer> answer = m_peer.ask(subject, body);
        if (answer) {
            const QString problem = WirePeer::problemOf(*answer);
            if (!problem.isEmpty()) {
                qWarning("answer not as the document says: %s", qPrintable(problem));
                return std::nullopt;
            }
        }
        return answer;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        QdxdOptions options;
        options.server = m_server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.sessionStore = false;
        options.keyFile = m_server.keyFile();
        m_qdx = std::make_unique<QdxdService>(options);
        QVERIFY2(m_qdx->start(&error), qPrintable(error));
        const auto other = QdxdOptions::parse({QStringLiteral("qdxd"), QStringLiteral("--server"), m_server.url(),
                                               QStringLiteral("--gateway"), QStringLiteral("OTHER"),
                                               QStringLiteral("--no-session-store"), QStringLiteral("--reply-prefix"),
                                               QStringLiteral("_INBOX.,_I.")},
                                              &error);
        QVERIFY2(other, qPrintable(error));
        m_other = std::make_unique<QdxdService>(*other);
        QVERIFY2(m_other->start(&error), qPrintable(error));
        QVERIFY(m_peer.connect(m_server.url()));
    }

    void cleanupTestCase()
    {
        m_other.reset();
        m_qdx.reset();
    }

    // Section 1 and 4.1: any body on `…key` is answered with the gateway's public key.
    void keySubjectAnswersThePublicKey_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("any bytes") << QByteArray("\xff\x00 not cbor", 11);
        QTest::newRow("a request") << cbor(ping());
    }
    void keySubjectAnswersThePublicKey()
    {
        QFETCH(QByteArray, body);
        const std::optional<Answer> answer = ask(body, Wire::keySubject(QStringLiteral("qdx")));
        QVERIFY(answer);
        QCOMPARE(answer->type(), 9);
        QString error;
        const auto keys = GatewayKeys::load(m_server.keyFile(), &error);
        QVERIFY2(keys, qPrintable(error));
        QCOMPARE(answer->bytesOf("pk"), keys->publicKey());
    }

    // Section 1: which reply subjects are answered, the two forms of the reference client alike.
    void replySubjects_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("answered");
        QTest::newRow("_INBOX, last token the request id") << QByteArray("_INBOX") << "qdx" << QByteArray("R1") << true;
        QTest::newRow("_INBOX, waiting caller's form") << QByteArray("_INBOX") << "qdx" << QByteArray("w3.R1") << true;
        QTest::newRow("a user's own prefix under _INBOX")
            << QByteArray("_INBOX.alice") << "qdx" << QByteArray("R1") << true;
        QTest::newRow("prefix outside _INBOX, not configured")
            << QByteArray("_I.alice") << "qdx" << QByteArray("R1") << false;
        QTest::newRow("prefix outside _INBOX, --reply-prefix _I.")
            << QByteArray("_I.alice") << "other" << QByteArray("R1") << true;
        QTest::newRow("another service's subjects")
            << QByteArray("$KV.qdxd_sessions") << "qdx" << QByteArray("R1") << false;
    }
    void replySubjects()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QString, gateway);
        QFETCH(QByteArray, tail);
        QFETCH(bool, answered);
        WirePeer::Peer peer(prefix);
        QVERIFY(peer.connect(m_server.url()));
        QVERIFY(peer.publish(Wire::requestSubject(gateway), peer.inbox(tail), cbor(ping())));
        const std::optional<Answer> answer = peer.next(answered ? WirePeer::AnswerMs : 1000);
        QCOMPARE(bool(answer), answered);
        if (answer) {
            QCOMPARE(answer->subject, peer.inbox(tail));
            QCOMPARE(answer->text("tx"), QStringLiteral("PONG"));
        }
    }

    // Section 1: a gateway no qdxd serves gives the NATS server's "no responders" (status 503).
    void noRespondersWithoutQdxd()
    {
        natsMsg *raw = nullptr;
        const QByteArray body = cbor(ping());
        const natsStatus status = natsConnection_Request(&raw, m_peer.connection(), "qdx.nobody.req", body.constData(),
                                                         int(body.size()), WirePeer::AnswerMs);
        const Nats::Message owned(raw);
        QCOMPARE(status, NATS_NO_RESPONDERS);
    }

    // Section 2: what a reader must take.
    void readsWhatTheDocumentAllows_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("text");
        QTest::newRow("as the encoder writes it") << cbor(ping()) << "H1"
                                                  << "PONG";
        // {"v": 2 written as 18 02, "t": 1, ...}: readers take any width of a head's argument.
        QByteArray wide = cbor(ping());
        wide.replace(1, 3, QByteArray::fromHex("61761802"));
        QTest::newRow("version 2 as 18 02") << wide << "H1"
                                            << "PONG";
        QList<Pair> reordered = ping();
        std::reverse(reordered.begin() + 1, reordered.end());
        QTest::newRow("keys after the version in any order") << cbor(reordered) << "H1"
                                                             << "PONG";
        QTest::newRow("a leading byte order mark is dropped")
            << cbor(ping({{"id", QString(QChar(0xfeff)) + "H2"}})) << "H2"
            << "PONG";
        QTest::newRow("a noncharacter is text")
            << cbor(ping({{"rq", QString("ECHO a") + QChar(0xfffe)}})) << "H1" << QString("a") + QChar(0xfffe);
        QTest::newRow("fields left out have their defaults") << cbor(without(ping({{"rq", "ECHO"}}), "op")) << "H1"
                                                             << "";
    }
    void readsWhatTheDocumentAllows()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, id);
        QFETCH(QString, text);
        const std::optional<Answer> answer = ask(bytes);
        QVERIFY(answer);
        QCOMPARE(answer->type(), 2);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        QCOMPARE(answer->text("id"), id);
        QCOMPARE(answer->text("tx"), text);
    }

    // Sections 2, 3 and 7: what qdxd refuses, as which message. An Error (t 7) for what cannot be
    // read, a Reply (t 2) for a readable Request that breaks a rule of its fields; 4/7 both.
    void refusesWhatTheDocumentRefuses_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("says");
        QTest::newRow("version 3") << cbor({{"v", 3}, {"t", 1}}) << 7 << ""
                                   << "version 3";
        QTest::newRow("version not first") << cbor({{"t", 1}, {"v", 2}}) << 7 << ""
                                           << "version";
        QTest::newRow("indefinite map") << QByteArray::fromHex("bf617602617401ff") << 7 << ""
                                        << "map";
        QTest::newRow("no type") << cbor(without(ping(), "t")) << 7 << ""
                                 << "type";
        QTest::newRow("unknown key") << cbor(ping({{"zz", 1}})) << 7 << ""
                                     << "zz";
        QTest::newRow("key twice") << cbor(ping() + QList<Pair>{{"id", "H9"}}) << 7 << ""
                                   << "twice";
        QTest::newRow("text over its limit") << cbor(ping({{"id", QString(4097, u'x')}})) << 7 << ""
                                             << "4096";
        QTest::newRow("number out of range") << cbor(ping({{"kd", 7}})) << 7 << ""
                                             << "kd";
        QTest::newRow("float") << cbor(ping({{"op", 1.0}})) << 7 << ""
                               << "op";
        QTest::newRow("tag") << cbor(ping({{"op", QCborValue(QCborTag(2), QCborValue(1))}})) << 7 << ""
                             << "op";
        QTest::newRow("array") << cbor(ping({{"rq", QCborArray{1}}})) << 7 << ""
                               << "rq";
        QTest::newRow("surrogate in UTF-8") << cbor(ping({{"rq", "PING"}})).replace("PING", "P\xed\xa0\x80") << 7 << ""
                                            << "rq";
        QTest::newRow("overlong UTF-8") << cbor(ping({{"rq", "PING"}})).replace("PING", "PI\xc1\x81") << 7 << ""
                                        << "rq";
        QTest::newRow("byte after the map") << cbor(ping()) + QByteArray(1, '\0') << 7 << ""
                                            << "after";
        QList<Pair> many = ping();
        for (int i = 0; i < 42; ++i)
            many.append({QStringLiteral("x%1").arg(i), 1});
        QTest::newRow("49 pairs") << cbor(many) << 7 << ""
                                  << "49";
        QTest::newRow("message over 14 MiB") << QByteArray(Wire::MaxMessageBytes + 1, '\xa2') << 7 << ""
                                             << "14680064";
        QTest::newRow("a Cancel on the request subject")
            << cbor({{"v", 2}, {"t", 3}, {"c", Client}, {"id", "H3"}, {"op", 5}}) << 7 << "H3"
            << "type 3";
        QTest::newRow("no client identity") << cbor(without(ping(), "c")) << 2 << "H1"
                                            << "client identity";
        QTest::newRow("client identity in upper case") << cbor(ping({{"c", Client.toUpper()}})) << 2 << "H1"
                                                       << "client identity";
        QTest::newRow("client identity of 65 digits") << cbor(ping({{"c", QString(65, u'a')}})) << 2 << "H1"
                                                      << "client identity";
        QTest::newRow("no request id") << cbor(without(ping(), "id")) << 2 << ""
                                       << "request identifier";
        QTest::newRow("request text of 1 048 577 characters")
            << cbor(ping({{"rq", QString(1024 * 1024 + 1, u'x')}})) << 2 << "H1"
            << "1048576";
        QTest::newRow("request text with a NUL") << cbor(ping({{"rq", QString("PI") + QChar(0) + "NG"}})) << 2 << "H1"
                                                 << "NUL";
    }
    void refusesWhatTheDocumentRefuses()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, type);
        QFETCH(QString, id);
        QFETCH(QString, says);
        const std::optional<Answer> answer = ask(bytes);
        QVERIFY(answer);
        QCOMPARE(answer->type(), type);
        QCOMPARE(answer->status(), QStringLiteral("4/7"));
        QCOMPARE(answer->text("id"), id);
        QVERIFY2(answer->text("dt").contains(says, Qt::CaseInsensitive), qPrintable(answer->text("dt")));
        QVERIFY(answer->text("tx").contains(answer->text("dt")));
        if (!id.isEmpty())
            QVERIFY(answer->has("op")); // echoed when it could be read, an Error's too
    }

    // Section 2.4: `kd` chooses who answers, `rq` holds the request without its kind word, `op` is
    // echoed, the routing names' defaults, the cache index and age generation.
    void requestsAskWhatTheirKindSays_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("rq");
        QTest::addColumn<QString>("ci");
        QTest::addColumn<QString>("vondrel");
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("cacheIndex");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("says");
        QTest::newRow("QDX INFO") << 0 << 13 << "INFO"
                                  << ""
                                  << ""
                                  << "" << 0 << "0/0"
                                  << "QDX gateway QDX";
        QTest::newRow("QDX VERSION") << 0 << 12 << "VERSION"
                                     << ""
                                     << ""
                                     << "" << 0 << "0/0"
                                     << "network service qdxd";
        QTest::newRow("QDX BIND ZEB") << 0 << 12 << "BIND ZEB"
                                      << ""
                                      << ""
                                      << "" << 0 << "0/0"
                                      << "Bound to ZEB";
        QTest::newRow("QDX STATUS SESSION, lower case") << 0 << 12 << "status session"
                                                        << ""
                                                        << ""
                                                        << "" << 0 << "0/0"
                                                        << "Session: none";
        QTest::newRow("QDX BIND of nothing known") << 0 << 12 << "BIND NOTHING"
                                                   << ""
                                                   << ""
                                                   << "" << 0 << "4/6"
                                                   << "BIND";
        QTest::newRow("QDX unknown command") << 0 << 12 << "FROB"
                                             << ""
                                             << ""
                                             << "" << 0 << "4/2"
                                             << "FROB";
        QTest::newRow("kind word in rq is no command") << 0 << 12 << "QDX INFO"
                                                       << ""
                                                       << ""
                                                       << "" << 0 << "4/2"
                                                       << "QDX";
        QTest::newRow("op chooses nothing") << 0 << 2 << "INFO"
                                            << ""
                                            << ""
                                            << "" << 0 << "0/0"
                                            << "QDX gateway QDX";
        QTest::newRow("ZEB PING") << 1 << 1 << "PING"
                                  << ""
                                  << ""
                                  << "" << 0 << "0/0"
                                  << "PONG";
        QTest::newRow("ZEB ECHO") << 1 << 0 << "ECHO hello there"
                                  << ""
                                  << "*"
                                  << " * " << 0 << "0/0"
                                  << "hello there";
        QTest::newRow("ZEB PRIVATE, index echoed") << 2 << 3 << "CPU *"
                                                   << "HOV"
                                                   << "V9"
                                                   << "S9" << 7 << "0/0"
                                                   << "";
        QTest::newRow("ZEB PRIVATE, next index") << 2 << 2 << "CPU *"
                                                 << "HOV"
                                                 << ""
                                                 << "" << 0 << "0/0"
                                                 << "";
        QTest::newRow("ZEB PRIVATE, unknown CI") << 2 << 2 << "CPU *"
                                                 << "NOSUCH"
                                                 << ""
                                                 << "" << 0 << "4/1"
                                                 << "NOSUCH";
        QTest::newRow("ZEB SHARE") << 3 << 5 << "CPU *"
                                   << "HOV"
                                   << ""
                                   << "" << 0 << "0/0"
                                   << "generation";
        QTest::newRow("ZEB STATUS") << 4 << 7 << "KASTRUM"
                                    << ""
                                    << ""
                                    << "" << 0 << "0/0"
                                    << "KASTRUM";
        QTest::newRow("ZEB LISTDEV") << 5 << 9 << "DISK"
                                     << ""
                                     << ""
                                     << "" << 0 << "0/0"
                                     << "DSK001";
        QTest::newRow("SRV VARS, simulated") << 6 << 11 << "VARS"
                                             << ""
                                             << ""
                                             << "" << 0 << "0/0"
                                             << "SERVERCLASS=KASTRUM";
        QTest::newRow("!status=") << 1 << 1 << "PING !status=12,3"
                                  << ""
                                  << ""
                                  << "" << 0 << "12/3"
                                  << "";
        QTest::newRow("malformed directive") << 1 << 1 << "PING !delay=soon"
                                             << ""
                                             << ""
                                             << "" << 0 << "4/5"
                                             << "delay";
        QTest::newRow("request text of 1 048 576 characters")
            << 1 << 1 << "ECHO " + QString(1024 * 1024 - 5, u'y') << ""
            << ""
            << "" << 0 << "0/0"
            << "yyy";
    }
    void requestsAskWhatTheirKindSays()
    {
        QFETCH(int, kind);
        QFETCH(int, operation);
        QFETCH(QString, rq);
        QFETCH(QString, ci);
        QFETCH(QString, vondrel);
        QFETCH(QString, server);
        QFETCH(int, cacheIndex);
        QFETCH(QString, status);
        QFETCH(QString, says);
        Wire::Message message =
            WirePeer::request(kind, operation, rq, QStringLiteral("K%1").arg(QTest::currentDataTag()));
        message.ci = ci;
        message.vondrel = vondrel;
        message.server = server;
        message.cacheIndex = cacheIndex;
        const std::optional<Answer> answer = ask(Wire::encode(message));
        QVERIFY(answer);
        QCOMPARE(answer->type(), 2);
        QCOMPARE(answer->status(), status);
        QCOMPARE(answer->text("id"), message.requestId);
        QCOMPARE(answer->number("op"), operation);
        QVERIFY2(answer->text("tx").contains(says), qPrintable(answer->text("tx").left(200)));
        if (status != u"0/0")
            return;
        const auto named = [](const QString &sent, const char *any) {
            return sent.trimmed().isEmpty() || sent.trimmed() == u"*" ? QString::fromLatin1(any) : sent;
        };
        QCOMPARE(answer->text("vd"), named(vondrel, "VONDREL"));
        QCOMPARE(answer->text("sv"), named(server, "KASTRUM"));
        const bool indexed = kind == 2 || kind == 3 || kind == 5; // PRIVATE, SHARE, LISTDEV
        if (indexed && cacheIndex > 0)
            QCOMPARE(answer->number("ix"), cacheIndex);
        else if (indexed)
            QVERIFY(answer->number("ix") >= 1 && answer->number("ix") <= 9999);
        else
            QVERIFY(!answer->has("ix"));
        QCOMPARE(answer->has("ag"), kind == 3);
    }

    // Section 2.4: !size= and !delay=; !noreply is never answered.
    void directivesShapeTheReply()
    {
        const std::optional<Answer> sized = ask(Wire::encode(WirePeer::request(1, 1, QStringLiteral("PING !size=10"))));
        QVERIFY(sized);
        QCOMPARE(sized->text("tx").size(), 10);

        QElapsedTimer timer;
        timer.start();
        const std::optional<Answer> delayed =
            ask(Wire::encode(WirePeer::request(1, 1, QStringLiteral("PING !delay=300"), QStringLiteral("D1"))));
        QVERIFY(delayed);
        QCOMPARE(delayed->text("tx"), QStringLiteral("PONG"));
        QVERIFY2(timer.elapsed() >= 300, qPrintable(QString::number(timer.elapsed())));

        QVERIFY(m_peer.publish(
            Requests, m_peer.inbox("silent"),
            Wire::encode(WirePeer::request(1, 1, QStringLiteral("PING !noreply"), QStringLiteral("N1")))));
        QVERIFY(!m_peer.next(1000));
    }

    // Section 3: Cancel drops the delayed replies of a client identity, context and request id, or
    // of the whole context for an empty id; it is never answered.
    void cancelDropsDelayedReplies()
    {
        const auto delayed = [](const QString &context, const QString &id) {
            Wire::Message message = WirePeer::request(1, 0, QStringLiteral("PING !delay=1500"), id);
            message.clientContext = context;
            return Wire::encode(message);
        };
        QVERIFY(m_peer.publish(Requests, m_peer.inbox("C1"), delayed(QStringLiteral("ctx.a"), QStringLiteral("C1"))));
        QVERIFY(m_peer.publish(Requests, m_peer.inbox("C2"), delayed(QStringLiteral("ctx.a"), QStringLiteral("C2"))));
        QVERIFY(m_peer.publish(Requests, m_peer.inbox("C3"), delayed(QStringLiteral("ctx.b"), QStringLiteral("C3"))));
        // A Cancel travels on a subject of its own and may overtake its request: the requests are
        // taken in order, so once a later one is answered all three are held.
        const std::optional<Answer> barrier = ask(cbor(ping({{"id", "C0"}})));
        QVERIFY(barrier);
        QCOMPARE(barrier->text("id"), QStringLiteral("C0"));
        const QByteArray cancels = Wire::cancelSubject(QStringLiteral("qdx"));
        QVERIFY(m_peer.publish(cancels, {}, cbor({{"v", 2}, {"t", 3}, {"c", Client}, {"cx", "ctx.a"}, {"id", "C1"}})));
        QVERIFY(m_peer.publish(cancels, {}, cbor({{"v", 2}, {"t", 3}, {"c", Client}, {"cx", "ctx.b"}})));
        // Another client identity's Cancel reaches nothing of this one's.
        QVERIFY(m_peer.publish(cancels, {}, cbor({{"v", 2}, {"t", 3}, {"c", QString(32, u'f')}, {"cx", "ctx.a"}})));
        const std::optional<Answer> first = m_peer.next(WirePeer::AnswerMs);
        QVERIFY(first);
        QCOMPARE(first->subject, m_peer.inbox("C2"));
        QVERIFY(!m_peer.next(700)); // the others were due at the same time
    }
};

QTEST_GUILESS_MAIN(TestConformanceWire)
#include "test_conformance_wire.moc"
