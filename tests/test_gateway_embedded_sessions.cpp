// The embedded gateway's sessions, its status query and the directives a request may carry.
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_status.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/transport/embedded_gateway.h"
#include "tests/support/embedded_client_test.h"
#include "tests/support/gateway_calls.h"

#include <QTest>

#include <memory>

using namespace GatewayCalls;
// The console's seven reply methods, every call recorded.
using ReplySink = RecordingCallback;

class TestGatewayEmbeddedSessions final : public EmbeddedClientTest
{
    Q_OBJECT
private Q_SLOTS:
    void sessions();
    void sessionsArePerName();
    void sessionFieldTexts_data();
    void sessionFieldTexts();
    void malformedDirectiveBeatsNoReply_data();
    void malformedDirectiveBeatsNoReply();
    void queryStatusTracksRequests();
    void directives();
    void malformedDirective();
    void sizeDirective();
};

// Walks one session name through its life: five refused starts, a successful start, the status
// query and an INFO reply while it is open, then a stop and a second stop that must fail.
void TestGatewayEmbeddedSessions::sessions()
{
    QVariant name = QStringLiteral("session1");
    // One refused StartSession call: the four session fields passed in, and the status and
    // substatus it must return.
    struct Attempt
    {
        QString user, password;
        qint16 status, subStatus;
    };
    const QString control = QString(QChar(7));
    // The blank user ID of three spaces counts as missing, like the empty one. The 300-character
    // user ID fails as an invalid field because the limit checked in sessionFieldTexts is 256
    // characters.
    const Attempt refused[] = {
        {QString(), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing},
        {QStringLiteral("   "), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::UserIdMissing},
        {QStringLiteral("ann"), QString(), GatewayStatus::SessionFailed, GatewayStatus::PasswordMissing},
        {QStringLiteral("ann") + control, QStringLiteral("pw"), GatewayStatus::SessionFailed,
         GatewayStatus::SessionFieldInvalid},
        {QString(300, u'u'), QStringLiteral("pw"), GatewayStatus::SessionFailed, GatewayStatus::SessionFieldInvalid},
    };
    QString zebId = QStringLiteral("ZEB7");
    QString node = QStringLiteral("NODE1");
    // Each attempt starts with sub at 0, so the substatus compared afterwards was written by
    // StartSession. The ErrorText check requires each refusal to have its own message, not the
    // generic text that begins "Status ".
    for (const Attempt &attempt : refused) {
        QString user = attempt.user;
        QString password = attempt.password;
        qint16 sub = 0;
        QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), attempt.status);
        QCOMPARE(sub, attempt.subStatus);
        QVERIFY(!m_client->ErrorText(attempt.status, sub).startsWith(QStringLiteral("Status ")));
    }
    QVariant tag, user, zeb, depth, replay;
    // A return of 0 with replay "Off" shows that none of the refused attempts left a session open
    // under this name.
    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(0));
    QCOMPARE(replay.toString(), QStringLiteral("Off"));

    QString userId = QStringLiteral("ann");
    QString password = QStringLiteral("s3cret");
    // Starting sub at -1 proves that a successful start writes 0 rather than leaving the value as
    // it was.
    qint16 sub = -1;
    QCOMPARE(m_client->StartSession(userId, password, zebId, node, sub, name), qint16(0));
    QCOMPARE(sub, qint16(0));
    QCOMPARE(password, QStringLiteral("s3cret")); // the caller's copy is left alone

    // With a session open, QueryStatus returns -1 and fills its outputs. Depth is "0" and replay
    // is "Record" because no request has been sent yet.
    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(-1));
    QCOMPARE(user.toString(), QStringLiteral("ann"));
    QCOMPARE(zeb.toString(), QStringLiteral("ZEB7"));
    QCOMPARE(depth.toString(), QStringLiteral("0"));
    QCOMPARE(replay.toString(), QStringLiteral("Record"));
    // None of the five texts that QueryStatus returns may hold the password.
    for (const QVariant *text : {&tag, &user, &zeb, &depth, &replay})
        QVERIFY(!text->toString().contains(QStringLiteral("s3cret")));

    // The session shows in the host's replies, the password nowhere.
    Fields f;
    // Naming the session in qdxName makes the INFO request run under it. The wait form hands the
    // host's reply back in f.request, which is why the next check searches that field.
    f.qdxName = name;
    f.request = QStringLiteral("INFO");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QVERIFY(f.request.contains(QStringLiteral("Session: open, user ann, ZEB ID ZEB7, control node NODE1")));
    QVERIFY(!f.request.contains(QStringLiteral("s3cret")));

    // After the stop, QueryStatus falls back to 0 and an empty user. A second stop finds nothing
    // to close, so it fails with NoSessionOpen, and its error text names the session.
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
    QCOMPARE(sub, qint16(0));
    QCOMPARE(m_client->QueryStatus(name, tag, user, zeb, depth, replay), qint16(0));
    QCOMPARE(user.toString(), QString());
    QCOMPARE(m_client->StopSession(sub, name), GatewayStatus::SessionFailed);
    QCOMPARE(sub, GatewayStatus::NoSessionOpen);
    QVERIFY(m_client->ErrorText(GatewayStatus::SessionFailed, sub).contains(QStringLiteral("session1")));
}

// Each row breaks exactly one field, either with the bell character or by going over the length
// limit (300 characters, or 257 for the control node). The names column holds the words the error
// text must start with.
void TestGatewayEmbeddedSessions::sessionFieldTexts_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("zebId");
    QTest::addColumn<QString>("node");
    QTest::addColumn<QString>("names");
    const QString bell = QString(QChar(7));
    QTest::newRow("password with a control character") << "ann"
                                                       << "pa" + bell + "ss"
                                                       << "Z1"
                                                       << "N1"
                                                       << "The password ";
    QTest::newRow("password too long") << "ann" << QString(300, u'p') << "Z1"
                                       << "N1"
                                       << "The password ";
    QTest::newRow("user ID too long") << QString(300, u'u') << "pw"
                                      << "Z1"
                                      << "N1"
                                      << "The user ID ";
    QTest::newRow("ZEB ID with a control character") << "ann"
                                                     << "pw"
                                                     << "Z" + bell << "N1"
                                                     << "The ZEB ID ";
    QTest::newRow("control node too long") << "ann"
                                           << "pw"
                                           << "Z1" << QString(257, u'n') << "The control node ";
}

// Every row must be refused as SessionFieldInvalid with a text that names the broken field and no
// other.
void TestGatewayEmbeddedSessions::sessionFieldTexts()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, zebId);
    QFETCH(QString, node);
    QFETCH(QString, names);
    QVariant name = QStringLiteral("fields1");
    qint16 sub = 0;
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), GatewayStatus::SessionFailed);
    QCOMPARE(sub, GatewayStatus::SessionFieldInvalid);
    const QString text = m_client->ErrorText(GatewayStatus::SessionFailed, sub);
    QVERIFY2(text.startsWith(names), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("longer than 256 characters or holds control characters")), qPrintable(text));
    // mid(4) drops the leading "The ", so for the password row the texts "user ID", "ZEB ID" and
    // "control node" must not appear anywhere in the message.
    for (const char *other : {"The user ID", "The password", "The ZEB ID", "The control node"}) {
        if (!names.startsWith(QLatin1String(other)))
            QVERIFY2(!text.contains(QLatin1String(other).mid(4)), qPrintable(text)); // no other field named
    }
    // The password rows use "pa" plus the bell character and "ppp" as the first three characters,
    // and neither may appear in the text. Rows whose password is "pw" are exempt from this check.
    QVERIFY(!text.contains(password.left(3)) || password.left(3) == u"pw"); // never the password's value
}

// Each request pairs a malformed directive with one that would hold back or delay the reply. The
// malformed directive must win whichever order they come in.
void TestGatewayEmbeddedSessions::malformedDirectiveBeatsNoReply_data()
{
    QTest::addColumn<QString>("request");
    QTest::newRow("noreply first") << "INFO !noreply !delay=abc";
    QTest::newRow("noreply last") << "INFO !delay=abc !noreply";
    QTest::newRow("with a long delay") << "INFO !delay=3600000 !status=x";
}

void TestGatewayEmbeddedSessions::malformedDirectiveBeatsNoReply()
{
    QFETCH(QString, request);
    Fields f;
    f.request = request;
    f.timeout = QStringLiteral("3"); // the bug made this wait run out: 3/19
    // The short timeout means a request that got no reply would end in a timeout instead of
    // returning the HostRefused and BadDirective pair checked below.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::BadDirective);

    ReplySink sink;
    Fields noWait;
    noWait.request = request;
    // The no-wait form must deliver the same refusal as exactly one callback, with the status in
    // argument 0 and the substatus in argument 1.
    QCOMPARE(send(*m_client, GatewayOperation::QDXSend, &sink, noWait), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QCOMPARE(sink.calls.at(0).args.at(0).toInt(), int(GatewayStatus::HostRefused));
    QCOMPARE(sink.calls.at(0).args.at(1).toInt(), int(GatewayStatus::BadDirective));
}

// Checks that sessions are looked up by their exact name: "pernamea" and "PerNameB" both find no
// session. A second client from createClient sees the session and can stop it, which also cleans
// up for the later tests.
void TestGatewayEmbeddedSessions::sessionsArePerName()
{
    QString user = QStringLiteral("bob");
    QString password = QStringLiteral("pw");
    // The ZEB ID and control node stay empty, and the start still succeeds, unlike an empty user
    // ID or password.
    QString zebId, node;
    qint16 sub = 0;
    QVariant a = QStringLiteral("PerNameA");
    QVariant aOtherCase = QStringLiteral("pernamea");
    QVariant b = QStringLiteral("PerNameB");
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, a), qint16(0));
    QVariant tag, userOut, zeb, depth, replay;
    QCOMPARE(m_client->QueryStatus(aOtherCase, tag, userOut, zeb, depth, replay), qint16(-1));
    QCOMPARE(m_client->QueryStatus(b, tag, userOut, zeb, depth, replay), qint16(0));
    // Another client object in the process sees the same gateway instance.
    const std::unique_ptr<GatewayClient> other = EmbeddedGateway::createClient();
    QCOMPARE(other->QueryStatus(a, tag, userOut, zeb, depth, replay), qint16(-1));
    QCOMPARE(other->StopSession(sub, a), qint16(0));
}

// Checks that QueryStatus reports the tag, queue depth and replay state of the most recent request
// on the session.
void TestGatewayEmbeddedSessions::queryStatusTracksRequests()
{
    QVariant name = QStringLiteral("query1");
    QString user = QStringLiteral("cy");
    QString password = QStringLiteral("pw");
    QString zebId = QStringLiteral("Z1");
    QString node;
    qint16 sub = 0;
    QCOMPARE(m_client->StartSession(user, password, zebId, node, sub, name), qint16(0));

    Fields f;
    f.qdxName = name;
    f.tag = QStringLiteral("T-17");
    f.key = QStringLiteral("KEY9.1");
    // This is the first use of replay key KEY9.1, so replay reads "Record" and the tag reported is
    // the one sent.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    QVariant tag, userOut, zeb, depth, replay;
    QCOMPARE(m_client->QueryStatus(name, tag, userOut, zeb, depth, replay), qint16(-1));
    QCOMPARE(tag.toString(), QStringLiteral("T-17"));
    QCOMPARE(replay.toString(), QStringLiteral("Record"));

    // The same replay key again is a replay; an operation without a tag reports its key.
    f.request = QStringLiteral("CPU 1");
    f.tag = QStringLiteral("T-18");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivateWait, nullptr, f), qint16(0));
    m_client->QueryStatus(name, tag, userOut, zeb, depth, replay);
    QCOMPARE(replay.toString(), QStringLiteral("Replay"));
    Fields srv;
    srv.qdxName = name;
    // Because of !noreply, this SRVSend stays outstanding and depth becomes "1". It carries no
    // tag, so the tag output shows its key, KEY33.1, which is new and therefore "Record".
    srv.request = QStringLiteral("VARS !noreply");
    srv.key = QStringLiteral("KEY33.1");
    ReplySink sink;
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, srv), qint16(0));
    m_client->QueryStatus(name, tag, userOut, zeb, depth, replay);
    QCOMPARE(tag.toString(), QStringLiteral("KEY33.1"));
    QCOMPARE(depth.toString(), QStringLiteral("1"));
    QCOMPARE(replay.toString(), QStringLiteral("Record"));
    QString context = srv.context;
    QVariant empty;
    // Cancelling by the returned context with an empty request ID removes the one outstanding
    // request before the session is stopped.
    QCOMPARE(m_client->CancelRequest(context, empty, name), 1);
    QCOMPARE(m_client->StopSession(sub, name), qint16(0));
}

// Checks the directives a request may carry: !status sets the reply's status pair, !delay defers
// and orders replies, and !noreply keeps a request outstanding.
void TestGatewayEmbeddedSessions::directives()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("INFO !status=5,12");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(5));
    QCOMPARE(f.replySubStatus, qint16(12));

    // The directive name is matched without regard to case and may come before the request text.
    // The reply text in callback argument 3 must still contain the request, as "HOV CPU 0".
    f.request = QStringLiteral("!STATUS=-1,7 CPU 0");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendPrivate, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    QCOMPARE(sink.calls.at(0).args.at(0).toInt(), -1);
    QCOMPARE(sink.calls.at(0).args.at(1).toInt(), 7);
    QVERIFY(sink.calls.at(0).args.at(3).toString().contains(QStringLiteral("HOV CPU 0")));

    // !delay=0 is still answered after the send has returned.
    f.request = QStringLiteral("VERSION !delay=0");
    // Right after the send returns, only the earlier callback has arrived. The second arrives
    // later, so even !delay=0 is never answered inside the send call.
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSend, &sink, f), qint16(0));
    QCOMPARE(sink.calls.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 2, Patience);

    // !noreply: outstanding until cancelled.
    const OperationCounts before = countsOf(GatewayOperation::ZEBSendStatus);
    f.request = QStringLiteral("!noreply");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendStatus, &sink, f), qint16(0));
    QCOMPARE(countsOf(GatewayOperation::ZEBSendStatus).outstanding - before.outstanding, 1);
    QString context = f.context;
    QCOMPARE(m_client->CancelRequest(context, f.requestId, f.qdxName), 1);

    // !delay orders replies: the longer delay comes last although sent first.
    Fields slow = f;
    slow.request = QStringLiteral("VARS !delay=300");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, slow), qint16(0));
    Fields fast = f;
    fast.request = QStringLiteral("VARS !delay=0");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, fast), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 4, Patience);
    QCOMPARE(sink.calls.at(2).args.last().toString(), fast.requestId.toString());
    QCOMPARE(sink.calls.at(3).args.last().toString(), slow.requestId.toString());
}

// An unparsable !delay value is refused with HostRefused and BadDirective, and the error text
// quotes the offending directive as written.
void TestGatewayEmbeddedSessions::malformedDirective()
{
    Fields f;
    f.request = QStringLiteral("INFO !delay=soon");
    QCOMPARE(send(*m_client, GatewayOperation::QDXSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, GatewayStatus::HostRefused);
    QCOMPARE(f.replySubStatus, GatewayStatus::BadDirective);
    qint16 sub = f.replySubStatus;
    const QString text = m_client->ErrorText(f.replyStatus, sub);
    QVERIFY2(text.contains(QStringLiteral("!delay=soon")), qPrintable(text));
}

// Checks that !size=N makes the reply text exactly N characters long: 1000 characters, then 0,
// then 4194304 (4 × 1024 × 1024).
void TestGatewayEmbeddedSessions::sizeDirective()
{
    ReplySink sink;
    Fields f;
    f.request = QStringLiteral("VARS !size=1000");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.replyStatus, qint16(0));
    QCOMPARE(f.request.size(), 1000);

    f.request = QStringLiteral("!size=0 VARS");
    QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, f), qint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
    // For SRVSend the reply text arrives in callback argument 2, not argument 3 as in the
    // ZEBSendPrivate callback above.
    QCOMPARE(sink.calls.at(0).args.at(2).toString(), QString());

    f.request = QStringLiteral("!size=4194304");
    QCOMPARE(send(*m_client, GatewayOperation::ZEBSendWait, nullptr, f), qint16(0));
    QCOMPARE(f.request.size(), 4194304);
}

// The macro expands to a main that runs every private slot with a QCoreApplication, so no GUI is
// needed.
QTEST_GUILESS_MAIN(TestGatewayEmbeddedSessions)
#include "test_gateway_embedded_sessions.moc"
