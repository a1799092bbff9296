// docs/wire-protocol.md's sessions against qdxd, done by hand as a peer in another language would:
// the logon sealed with libsodium, the token opened, every message in session proven with its HMAC;
// what QueryStatus and StopSession tell; every StartSession refusal of table 5 and what it names.
#include "gateway/core/gateway_status.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/user_store.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/wire_peer.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using WirePeer::Answer;

namespace {
const QByteArray Requests = Wire::requestSubject(QStringLiteral("qdx"));

struct Session
{
    QByteArray id;     // 16 bytes
    QByteArray secret; // 32 bytes
    QString idHex() const { return QString::fromLatin1(id.toHex()); }
};
} // namespace

class TestConformanceSessions : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    NatsServerFixture m_server;
    std::unique_ptr<QdxdService> m_qdx;    // gateway QDX: a users file, the session store, lockout after 2 failures
    std::unique_ptr<QdxdService> m_locked; // gateway LOCKED: sessions required
    WirePeer::Peer m_peer;
    QByteArray m_gatewayKey;
    int m_sent = 0;

    // A message of this type, sealed logon and session proof as the document says; its answer.
    std::optional<Answer> send(Wire::Message message, const Session *session = nullptr, bool goodProof = true,
                               const QByteArray &subject = Requests)
    {
        message.client = QStringLiteral("00112233445566778899aabbccddeeff");
        message.requestId = QStringLiteral("S%1").arg(++m_sent);
        QByteArray proof;
        if (session) {
            message.sessionId = session->idHex();
            const QByteArray body = Wire::encode(message);
            // A proof made for another reply subject proves nothing for this one.
            const QByteArray provenReply = goodProof ? m_peer.nextReplyTo() : m_peer.inbox("elsewhere");
            proof = WirePeer::proof(session->secret, subject, provenReply, body);
        }
        std::optional<Answer> answer = m_peer.ask(subject, Wire::encode(message), proof);
        if (answer && !WirePeer::problemOf(*answer).isEmpty()) {
            qWarning("answer not as the document says: %s", qPrintable(WirePeer::problemOf(*answer)));
            return std::nullopt;
        }
        return answer;
    }

    Wire::Message startSession(const QString &user, const QByteArray &password, WirePeer::Logon &logon,
                               const QByteArray &sealTo = {})
    {
        Wire::Message message;
        message.type = Wire::Type::StartSession;
        message.userId = user;
        message.zebId = QStringLiteral("Z1");
        message.controlNode = QStringLiteral("N1");
        if (!password.isEmpty() || !sealTo.isEmpty())
            message.sealedLogon = logon.seal(sealTo.isEmpty() ? m_gatewayKey : sealTo, password);
        return message;
    }

    std::optional<Session> logOn(const QString &user, const QByteArray &password, const Session *replacing = nullptr)
    {
        WirePeer::Logon logon;
        const std::optional<Answer> answer = send(startSession(user, password, logon), replacing);
        if (!answer || answer->status() != u"0/0" || answer->bytesOf("st").size() != 96)
            return std::nullopt;
        const QByteArray token = logon.open(answer->bytesOf("st"));
        if (token.size() != 48)
            return std::nullopt;
        return Session{token.left(16), token.mid(16)};
    }

    static Wire::Message ofType(Wire::Type type)
    {
        Wire::Message message;
        message.type = type;
        return message;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
        const QString users = m_dir.filePath(QStringLiteral("users"));
        const std::pair<const char *, const char *> accounts[] = {
            {"alice", "correct horse"}, {"bob", "pw-bob"}, {"carol", "pw-carol"}};
        for (const auto &[user, password] : accounts) {
            QByteArray secret(password);
            QVERIFY2(UserStore::setPassword(users, QString::fromLatin1(user), secret, &error), qPrintable(error));
        }
        QdxdOptions options;
        options.server = m_server.url();
        options.gateways = {QStringLiteral("QDX")};
        options.keyFile = m_server.keyFile();
        options.usersFile = users;
        options.lockoutFailures = 2;
        m_qdx = std::make_unique<QdxdService>(options);
        QVERIFY2(m_qdx->start(&error), qPrintable(error));
        options.gateways = {QStringLiteral("LOCKED")};
        options.usersFile.clear();
        options.sessionStore = false;
        options.requireSession = true;
        m_locked = std::make_unique<QdxdService>(options);
        QVERIFY2(m_locked->start(&error), qPrintable(error));
        QVERIFY(m_peer.connect(m_server.url()));
        const std::optional<Answer> key = m_peer.ask(Wire::keySubject(QStringLiteral("qdx")), {});
        QVERIFY(key);
        m_gatewayKey = key->bytesOf("pk");
        QCOMPARE(m_gatewayKey.size(), 32);
    }

    void cleanupTestCase()
    {
        m_locked.reset();
        m_qdx.reset();
    }

    // Sections 4.1 to 4.3 and 3: a logon, QueryStatus with the session's fields, tags and replay
    // keys in `rt` and `rr`, StopSession; a message whose proof fails is outside any session.
    void sessionFromLogonToStop()
    {
        const std::optional<Session> session = logOn(QStringLiteral("alice"), "correct horse");
        QVERIFY(session);
        const auto status = [this](const Session *s, bool goodProof = true) {
            return send(ofType(Wire::Type::QueryStatus), s, goodProof);
        };
        std::optional<Answer> answer = status(&*session);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        QCOMPARE(answer->number("is"), 1);
        QCOMPARE(answer->text("u"), QStringLiteral("alice"));
        QCOMPARE(answer->text("z"), QStringLiteral("Z1"));
        QCOMPARE(answer->text("rr"), QStringLiteral("Record"));

        const struct
        {
            const char *tag;
            const char *key;
            const char *rr;
        } steps[] = {{"TAG1", "KEY1", "Record"}, {"TAG2", "KEY1", "Replay"}, {"", "KEY3", "Record"}};
        for (const auto &[tag, key, rr] : steps) {
            Wire::Message request = WirePeer::request(2, 3, QStringLiteral("CPU *"));
            request.ci = QStringLiteral("HOV");
            request.tag = QString::fromLatin1(tag);
            request.key = QString::fromLatin1(key);
            answer = send(request, &*session);
            QVERIFY(answer);
            QCOMPARE(answer->status(), QStringLiteral("0/0"));
            answer = status(&*session);
            QVERIFY(answer);
            QCOMPARE(answer->text("rt"), QString::fromLatin1(*tag ? tag : key)); // the tag, else the key
            QCOMPARE(answer->text("rr"), QString::fromLatin1(rr));
        }

        Session forged = *session;
        forged.secret[0] = char(forged.secret[0] ^ 1);
        const std::pair<const char *, std::optional<Answer>> unproven[] = {
            {"proof for another reply subject", status(&*session, false)}, {"wrong secret", status(&forged)}};
        for (const auto &[name, asked] : unproven) {
            QVERIFY2(asked, name);
            QCOMPARE(asked->status(), QStringLiteral("0/0"));
            QVERIFY2(!asked->has("is") && !asked->has("u"), name);
            QCOMPARE(asked->text("rr"), QStringLiteral("Off"));
        }
        answer = send(ofType(Wire::Type::StopSession), &forged);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("5/4"));
        answer = send(ofType(Wire::Type::StopSession), &*session);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("0/0"));
        answer = send(ofType(Wire::Type::StopSession), &*session);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("5/4"));
        answer = status(&*session);
        QVERIFY(answer);
        QVERIFY(!answer->has("is"));
    }

    // Section 4.3: a StartSession with the old session's id and proof replaces it.
    void logonReplacesTheSessionItProves()
    {
        const std::optional<Session> old = logOn(QStringLiteral("bob"), "pw-bob");
        QVERIFY(old);
        const std::optional<Session> replacement = logOn(QStringLiteral("bob"), "pw-bob", &*old);
        QVERIFY(replacement);
        QVERIFY(replacement->id != old->id);
        std::optional<Answer> answer = send(ofType(Wire::Type::QueryStatus), &*old);
        QVERIFY(answer);
        QVERIFY(!answer->has("is"));
        answer = send(ofType(Wire::Type::QueryStatus), &*replacement);
        QVERIFY(answer);
        QCOMPARE(answer->number("is"), 1);
    }

    // Table 5 and section 3: each refusal of a logon, and what `dt` names.
    void logonRefusals_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QString>("zebId");
        QTest::addColumn<QString>("controlNode");
        QTest::addColumn<QString>("sealTo"); // the gateway's key, another key, or no sealed logon
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("detail");
        const QByteArray right("correct horse");
        QTest::newRow("no user ID") << "" << right << "Z1"
                                    << "N1"
                                    << "gateway"
                                    << "5/1"
                                    << "";
        QTest::newRow("user ID of blanks") << "   " << right << "Z1"
                                           << "N1"
                                           << "gateway"
                                           << "5/1"
                                           << "";
        QTest::newRow("no sealed logon") << "alice" << QByteArray() << "Z1"
                                         << "N1"
                                         << "none"
                                         << "5/2"
                                         << "";
        QTest::newRow("user ID of 257 characters") << QString(257, u'a') << right << "Z1"
                                                   << "N1"
                                                   << "gateway"
                                                   << "5/3"
                                                   << "user ID";
        QTest::newRow("user ID with a bell") << "alice\a" << right << "Z1"
                                             << "N1"
                                             << "gateway"
                                             << "5/3"
                                             << "user ID";
        QTest::newRow("user ID with an escape") << "\x1b[2Jalice" << right << "Z1"
                                                << "N1"
                                                << "gateway"
                                                << "5/3"
                                                << "user ID";
        QTest::newRow("ZEB ID with a line feed") << "alice" << right << "Z\n1"
                                                 << "N1"
                                                 << "gateway"
                                                 << "5/3"
                                                 << "ZEB ID";
        QTest::newRow("control node of 257 characters") << "alice" << right << "Z1" << QString(257, u'n') << "gateway"
                                                        << "5/3"
                                                        << "control node";
        QTest::newRow("user ID with a blank before") << " alice" << right << "Z1"
                                                     << "N1"
                                                     << "gateway"
                                                     << "5/5"
                                                     << "";
        QTest::newRow("user ID with a blank after") << "alice " << right << "Z1"
                                                    << "N1"
                                                    << "gateway"
                                                    << "5/5"
                                                    << "";
        QTest::newRow("user ID in another case") << "ALICE" << right << "Z1"
                                                 << "N1"
                                                 << "gateway"
                                                 << "5/5"
                                                 << "";
        QTest::newRow("wrong password") << "bob" << QByteArray("guess") << "Z1"
                                        << "N1"
                                        << "gateway"
                                        << "5/5"
                                        << "";
        QTest::newRow("unknown user") << "mallory" << right << "Z1"
                                      << "N1"
                                      << "gateway"
                                      << "5/5"
                                      << "";
        QTest::newRow("sealed to another key") << "alice" << right << "Z1"
                                               << "N1"
                                               << "other"
                                               << "5/10"
                                               << "QDX";
        QTest::newRow("an empty password, sealed") << "alice" << QByteArray() << "Z1"
                                                   << "N1"
                                                   << "gateway"
                                                   << "5/2"
                                                   << "";
        QTest::newRow("the session fields at their limit")
            << QString(256, u'a') << right << QString(256, u'z') << QString(256, u'n') << "gateway"
            << "5/5"
            << "";
    }
    void logonRefusals()
    {
        QFETCH(QString, user);
        QFETCH(QByteArray, password);
        QFETCH(QString, zebId);
        QFETCH(QString, controlNode);
        QFETCH(QString, sealTo);
        QFETCH(QString, status);
        QFETCH(QString, detail);
        QByteArray key = m_gatewayKey;
        if (sealTo == u"other") {
            unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
            crypto_box_keypair(pk, sk);
            key = QByteArray(reinterpret_cast<const char *>(pk), sizeof pk);
        }
        WirePeer::Logon logon;
        Wire::Message message = startSession(user, password, logon, key);
        if (sealTo == u"none")
            message.sealedLogon.clear();
        message.zebId = zebId;
        message.controlNode = controlNode;
        const std::optional<Answer> answer = send(message);
        QVERIFY(answer);
        QCOMPARE(answer->type(), 2);
        QCOMPARE(answer->status(), status);
        QCOMPARE(answer->text("dt"), detail);
        QVERIFY(!answer->has("st"));
    }

    // Table 5: after the failures the gateway allows, a logon waits (5/6, naming the user as typed)
    // and its password is not looked at, right or wrong.
    void failedLogonsMakeTheUserWait()
    {
        for (int i = 0; i < 2; ++i) {
            WirePeer::Logon logon;
            const std::optional<Answer> answer = send(startSession(QStringLiteral("carol"), "wrong", logon));
            QVERIFY(answer);
            QVERIFY2(answer->status() == u"5/5" || answer->status() == u"5/6", qPrintable(answer->status()));
        }
        WirePeer::Logon logon;
        const std::optional<Answer> answer = send(startSession(QStringLiteral("carol"), "pw-carol", logon));
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("5/6"));
        QCOMPARE(answer->text("dt"), QStringLiteral("carol"));
    }

    // Table 5 and section 4.3: a gateway that serves only sessions refuses a request outside one with
    // 5/7, and a request whose proof fails is outside any session.
    void gatewayForSessionsOnly()
    {
        const QByteArray locked = Wire::requestSubject(QStringLiteral("locked"));
        std::optional<Answer> answer = send(WirePeer::request(1, 1, QStringLiteral("PING")), nullptr, true, locked);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("5/7"));
        const Session made{QByteArray(16, '\x01'), QByteArray(32, '\x02')};
        answer = send(WirePeer::request(1, 1, QStringLiteral("PING")), &made, true, locked);
        QVERIFY(answer);
        QCOMPARE(answer->status(), QStringLiteral("5/7"));
    }
};

QTEST_GUILESS_MAIN(TestConformanceSessions)
#include "test_conformance_sessions.moc"
