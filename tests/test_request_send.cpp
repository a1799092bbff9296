// The widget-free send choice that qdx uses: operation, request text and fixed arguments for each
// kind of request line, checked against the gateway double.
#include "requests/line_selection.h"
#include "requests/replay_key.h"
#include "requests/request_send.h"
#include "tests/support/scripted_gateway.h"

#include <QTest>

class TestRequestSend final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void operationAndRequest_data();
    void operationAndRequest();
    void waitedBlockShowsWhatTheOperationLeft();
    void waitedErrorBlock();
    void replayKeys_data();
    void replayKeys();
};

namespace {
// Runs the line through selectRequestLine with an empty second argument and packs the kind and the
// three optional parts into RequestSend::Fields, an absent part becoming an empty string.
RequestSend::Fields fieldsOf(const QString &line)
{
    const LineSelectionResult selected = selectRequestLine(line, QString());
    return {selected.RequestKind, selected.ZEBCommand.value_or(QString()), selected.CI.value_or(QString()),
            selected.REQUEST.value_or(QString())};
}
} // namespace

// Each row gives a request line, whether the send is waited, and what prepare must produce: the
// operation name, the request text, the reply method and the expected AgeGen.
void TestRequestSend::operationAndRequest_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QByteArray>("replyMethod");
    QTest::addColumn<int>("ageGen");

    // A one-word QDX or ZEB command is expected with a trailing space, "INFO ", while commands
    // with arguments, such as "BIND VERSION", carry none.
    QTest::newRow("QDX INFO waited") << "QDX INFO" << true << "QDXSendWait"
                                     << "INFO " << QByteArray("QDXReply") << 0;
    QTest::newRow("QDX BIND no-wait") << "QDX BIND VERSION" << false << "QDXSend"
                                      << "BIND VERSION" << QByteArray("QDXReply") << 0;
    QTest::newRow("generic ZEB upper-cases the word") << "zeb version" << true << "ZEBSendWait"
                                                      << "VERSION " << QByteArray("ZEBReply") << 0;
    QTest::newRow("PRIVATE sends the text alone") << "ZEB PRIVATE HOV CPU *,RAW" << true << "ZEBSendPrivateWait"
                                                  << "CPU *,RAW" << QByteArray("ZEBReplyPrivate") << 0;
    // The same SHARE line expects AgeGen 0 when waited and 60 when not, although the test passes
    // "60" to prepare in both cases, so that value only reaches a no-wait SHARE call.
    QTest::newRow("SHARE waited AgeGen 0") << "ZEB SHARE HOV SET" << true << "ZEBSendShareWait"
                                           << "SET" << QByteArray("ZEBReplyShare") << 0;
    QTest::newRow("SHARE no-wait AgeGen 60") << "ZEB SHARE HOV SET" << false << "ZEBSendShare"
                                             << "SET" << QByteArray("ZEBReplyShare") << 60;
    QTest::newRow("LISTDEV") << "ZEB LISTDEV TYPE 51" << false << "ZEBSendListdev"
                             << "TYPE 51" << QByteArray("ZEBReplyListdev") << 0;
    QTest::newRow("status in lower case") << "ZEB status *" << true << "ZEBSendStatusWait"
                                          << "*" << QByteArray("ZEBReplyStatus") << 0;
    QTest::newRow("SRV") << "SRV STATUS KASTRUM" << false << "SRVSend"
                         << "STATUS KASTRUM" << QByteArray("SRVReply") << 0;
}

void TestRequestSend::operationAndRequest()
{
    QFETCH(QString, line);
    QFETCH(bool, waited);
    QFETCH(QString, operation);
    QFETCH(QString, request);
    QFETCH(QByteArray, replyMethod);
    QFETCH(int, ageGen);

    RequestSend::Route route;
    route.clientContext = QStringLiteral("qdx.1");
    route.key = QStringLiteral("KEY3.1");
    // The fourth argument "60" is the age-gen text that the SHARE rows test; the route supplies
    // the client context and key.
    RequestSend::Call call = RequestSend::prepare(fieldsOf(line), route, waited, QStringLiteral("60"));
    QCOMPARE(call.operation, operation);
    QCOMPARE(call.request, request);
    QCOMPARE(call.replyMethod, replyMethod);
    QCOMPARE(RequestSend::announcement(call), operation + QStringLiteral(": ") + request);
    // Tag, Term and AgeGen are fixed arguments that only ZEB calls carry, so they are checked only
    // for that kind.
    if (call.kind == RequestSend::Kind::Zeb) {
        QCOMPARE(call.ageGen.toInt(), ageGen);
        QCOMPARE(call.tag.toString(), QStringLiteral("Tag"));
        QCOMPARE(call.term.toString(), QStringLiteral("@@TERM"));
    }

    ScriptedGateway gateway;
    QObject callback;
    QObject *handed = &callback;
    // Send returns 0 and hands the gateway exactly one call that carries the request text among
    // its arguments; a waited call gets a null callback, while a no-wait call gets the object
    // passed in.
    QCOMPARE(RequestSend::send(gateway, call, handed), qint16(0));
    QCOMPARE(gateway.calls.size(), 1);
    QCOMPARE(gateway.calls.first().operation, operation);
    QVERIFY(gateway.calls.first().args.contains(QVariant(request)));
    QCOMPARE(gateway.calls.first().callback, waited ? nullptr : &callback);
}

void TestRequestSend::waitedBlockShowsWhatTheOperationLeft()
{
    ScriptedGateway gateway;
    // ZEBSendListdevWait: Request at 3, CacheIndex at 5, Vondrel at 9.
    gateway.scripts[QStringLiteral("ZEBSendListdevWait")].writeBack = {
        {3, QStringLiteral("DISK 1\r\nDISK 2")}, {5, QVariant::fromValue(qint16(7))}, {9, QStringLiteral("VONDREL")}};
    RequestSend::Route route;
    route.key = QStringLiteral("KEY0.1");
    RequestSend::Call call = RequestSend::prepare(fieldsOf(QStringLiteral("ZEB LISTDEV DISK")), route, true);
    RequestSend::send(gateway, call);
    // The block starts with hh:mm:ss, then the operation and "Complete", then one " Name = value"
    // line for each reply field, and ends with Reply, whose text starts on a line of its own; the
    // values 7 and VONDREL come from the script above.
    QCOMPARE(RequestSend::waitedBlock(gateway, QTime(9, 5, 1), call),
             QStringLiteral("09:05:01 ZEBSendListdevWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n"
                            " CacheIndex = 7\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = VONDREL\r\n Server = *\r\n"
                            " Key = KEY0.1\r\n Reply = \r\nDISK 1\r\nDISK 2"));
}

void TestRequestSend::waitedErrorBlock()
{
    ScriptedGateway gateway;
    // Argument 0 is written back as 4 and argument 1 as 2, so the call returns a failing status
    // and substatus.
    gateway.scripts[QStringLiteral("QDXSendWait")].writeBack = {{0, QVariant::fromValue(qint16(4))},
                                                                {1, QVariant::fromValue(qint16(2))}};
    // An empty route and no age-gen text are enough for a QDX call.
    RequestSend::Call call = RequestSend::prepare(fieldsOf(QStringLiteral("QDX INFO")), {}, true);
    RequestSend::send(gateway, call);
    // Send copies the status the gateway wrote back into call.replyStatus, which waitedBlock then
    // reads.
    QCOMPARE(call.replyStatus, qint16(4));
    // A nonzero status gives an error block instead of "Complete": both statuses, then the
    // gateway's error text for them on a line of its own.
    QCOMPARE(RequestSend::waitedBlock(gateway, QTime(23, 0, 0), call),
             QStringLiteral(
                 "23:00:00 Error ReplyStatus = 4\r\n ReplySubStatus = 2\r\n Error Text = \r\nscripted error 4/2"));
}

// The one rule the console and `qdx run` key their requests by.
void TestRequestSend::replayKeys_data()
{
    // The expected key is KEY<position>.<count>, where the count is earlierSends modulo 1000001,
    // plus 1; for example 2*1000001+4 earlier sends leaves 4, so the count is 5.
    QTest::addColumn<qint64>("position");
    QTest::addColumn<qint64>("earlierSends");
    QTest::addColumn<QString>("key");
    QTest::newRow("first send") << qint64(0) << qint64(0) << QStringLiteral("KEY0.1");
    QTest::newRow("third line, eighth send") << qint64(3) << qint64(7) << QStringLiteral("KEY3.8");
    QTest::newRow("last count before the wrap") << qint64(12) << qint64(1000000) << QStringLiteral("KEY12.1000001");
    QTest::newRow("wraps to 1") << qint64(12) << qint64(1000001) << QStringLiteral("KEY12.1");
    QTest::newRow("second wrap") << qint64(1) << qint64(2 * 1000001 + 4) << QStringLiteral("KEY1.5");
}

void TestRequestSend::replayKeys()
{
    QFETCH(qint64, position);
    QFETCH(qint64, earlierSends);
    QFETCH(QString, key);
    // countAfter turns the number of earlier sends into the count, and text joins that count with
    // the line position.
    QCOMPARE(ReplayKey::text(position, ReplayKey::countAfter(earlierSends)), key);
}

QTEST_GUILESS_MAIN(TestRequestSend)

#include "test_request_send.moc"
