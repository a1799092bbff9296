// The console's send logic without a window: the send controller against a small fake view and the
// scripted gateway. This program links the console's widget-free target, not Qt Widgets.
#include "kelvo/console/console_state.h"
#include "kelvo/console/console_view.h"
#include "kelvo/console/qdx_rpy_class.h"
#include "kelvo/console/send_controller.h"
#include "tests/support/scripted_gateway.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// The fields a test sets, and a log of every read and of what the controller shows.
class FakeView final : public ConsoleView
{
public:
    // The controller reads these through the overrides below, and each read appends its name to
    // reads, so a test can check the order of reads as well as the values.
    QString qdxNameText;
    QString zebCommandText = QStringLiteral("VERSION");
    // Reads step through the list and then stick at the end. For example, with {"HOV", "JOR"} the
    // first read gives HOV and every later read gives JOR.
    QStringList ciTexts{QString()}; // successive reads; the last one repeats
    QString request;
    QString vondrelText = QStringLiteral("*");
    QString serverText = QStringLiteral("*");
    QString timeout = QStringLiteral("60");
    bool waitedOn = false;
    bool stopOnErrorOn = false;
    // The canned position the controller gets. With replay count 1 it becomes the key "KEY5.1".
    int position = 5;

    // Mutable because the const getters append to it.
    mutable QStringList reads;
    QString replyText;
    // "<unset>" lets a test tell whether clearOutcome or a show call touched these.
    QString returnCode = QStringLiteral("<unset>");
    QString requestId = QStringLiteral("<unset>");
    QStringList status; // status, substatus, "red" or "normal"
    QStringList counters;
    int cleared = 0;

    QString qdxName() const override { return read(QStringLiteral("qdxName"), qdxNameText); }
    QString zebCommand() const override { return read(QStringLiteral("zebCommand"), zebCommandText); }
    QString ci() const override
    {
        // The read counter grows on each call, and std::min clamps the index to the last entry.
        // With two entries, reads 0, 1 and 2 use indexes 0, 1 and 1. An empty list gives index -1,
        // and value() returns an empty string.
        const QString text = ciTexts.value(std::min<qsizetype>(m_ciReads++, ciTexts.size() - 1));
        return read(QStringLiteral("ci"), text);
    }
    QString requestText() const override { return read(QStringLiteral("requestText"), request); }
    QString vondrel() const override { return read(QStringLiteral("vondrel"), vondrelText); }
    QString server() const override { return read(QStringLiteral("server"), serverText); }
    QString timeoutText() const override { return read(QStringLiteral("timeoutText"), timeout); }
    bool waited() const override
    {
        reads << QStringLiteral("waited");
        return waitedOn;
    }
    bool stopOnError() const override
    {
        reads << QStringLiteral("stopOnError");
        return stopOnErrorOn;
    }
    int cannedPosition() const override
    {
        reads << QStringLiteral("cannedPosition");
        return position;
    }

    void showReplyText(const QString &text) override { replyText = text; }
    // Each appended line is joined with CR LF. The repeat-failure test relies on this: "the reply"
    // becomes "the reply\r\n13 Type mismatch".
    void appendReplyLine(const QString &line) override { replyText += QStringLiteral("\r\n") + line; }
    // Empties the return code, request ID and status, but not the reply text or counters. cleared
    // counts how often this runs.
    void clearOutcome() override
    {
        ++cleared;
        returnCode.clear();
        requestId.clear();
        status.clear();
    }
    void showReturnCode(const QString &code) override { returnCode = code; }
    void showRequestId(const QString &id) override { requestId = id; }
    void showReplyStatus(const QString &s, const QString &sub, bool failed) override
    {
        // Stored as three strings: status, substatus, and "red" or "normal" for the failure flag.
        status = {s, sub, failed ? QStringLiteral("red") : QStringLiteral("normal")};
    }
    void showCounters(const QString &sent, const QString &replies, const QString &timeouts) override
    {
        counters = {sent, replies, timeouts};
    }

private:
    QString read(const QString &name, const QString &value) const
    {
        reads << name;
        return value;
    }
    mutable qsizetype m_ciReads = 0;
};

// MultilineOption lets ^ match after every line break, so each hh:mm:ss that starts a line becomes
// TT. The regex is static, so it is built only once.
QString masked(QString text)
{
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d"), QRegularExpression::MultilineOption);
    return text.replace(time, QStringLiteral("TT"));
}

} // namespace

class TestSendController final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void noWidgetsInThisProgram();
    void waitedPrivateReadsFieldsInOrder();
    void noWaitSendLeavesTheIndicatorRunning();
    void replyThroughTheCallbackObject_data();
    void replyThroughTheCallbackObject();
    void gatewayRaising_data();
    void gatewayRaising();
    void unknownKindSendsNothing();
    void repeatFailureGoesAfterTheReply();
    void noCannedLineSendsWithAnEmptyKey();

private:
    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<ConsoleState> m_state;
    std::unique_ptr<FakeView> m_view;
    std::unique_ptr<SendController> m_controller;
};

void TestSendController::init()
{
    m_gateway = ScriptedGateway::install();
    m_state = std::make_unique<ConsoleState>();
    // The 912 passed here is what the client context ends with, as ".912" in
    // waitedPrivateReadsFieldsInOrder.
    m_state->recordStartUp(912, 0, 0);
    m_view = std::make_unique<FakeView>();
    // The controller gets the state and view by reference, and cleanup destroys it before either
    // of them.
    m_controller = std::make_unique<SendController>(*m_state, *m_view);
}

void TestSendController::cleanup()
{
    m_controller.reset();
    m_view.reset();
    m_state.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestSendController::noWidgetsInThisProgram()
{
    // The controller needs no widget application; a core one is all this program has.
    QVERIFY(QCoreApplication::instance());
    // A core application only. inherits() checks by class name, so a QApplication would fail here.
    QVERIFY(!QCoreApplication::instance()->inherits("QApplication"));
}

void TestSendController::waitedPrivateReadsFieldsInOrder()
{
    // The lower-case "private" with kind ZEB still selects ZEBSendPrivateWait.
    m_state->setRequestKind(QStringLiteral("ZEB"));
    m_view->zebCommandText = QStringLiteral("private");
    m_view->request = QStringLiteral("CPU *");
    m_view->qdxNameText = QStringLiteral("GW1");
    // The operator changes CI while the send prepares: the call takes the text read just before it.
    m_view->ciTexts = {QStringLiteral("HOV"), QStringLiteral("JOR")};
    m_view->waitedOn = true;
    // writeBack maps argument indexes to values the scripted call writes back. Index 1 gets 4,
    // shown as the substatus. Index 4, which carries the request text in, comes back as the reply
    // "ok".
    m_gateway->scripts[QStringLiteral("ZEBSendPrivateWait")].writeBack = {{1, 4}, {4, QStringLiteral("ok")}};
    QSignalSpy started(m_controller.get(), &SendController::activityStarted);
    QSignalSpy stopped(m_controller.get(), &SendController::activityStopped);
    QSignalSpy repeat(m_controller.get(), &SendController::repeatCheckDue);

    m_controller->send();

    // The order in which send reads the view. CI is read twice, and the later read (JOR) is the
    // one passed in the call.
    const QStringList expectedReads{QStringLiteral("timeoutText"), QStringLiteral("waited"),
                                    QStringLiteral("requestText"), QStringLiteral("qdxName"),
                                    QStringLiteral("ci"),          QStringLiteral("cannedPosition"),
                                    QStringLiteral("server"),      QStringLiteral("vondrel"),
                                    QStringLiteral("zebCommand"),  QStringLiteral("ci")};
    QCOMPARE(m_view->reads, expectedReads);
    const ScriptedGateway::Call *call = m_gateway->last();
    QVERIFY(call);
    QCOMPARE(call->operation, QStringLiteral("ZEBSendPrivateWait"));
    // Argument 2 is the controller's client context.
    QCOMPARE(call->args.at(2).toString(), m_controller->clientContext());
    QVERIFY(m_controller->clientContext().endsWith(QStringLiteral(".912")));
    QCOMPARE(call->args.at(3).toString(), QStringLiteral("JOR"));
    QCOMPARE(call->args.at(4).toString(), QStringLiteral("CPU *"));
    // Argument 9 is the key: canned position 5 with its replay count of 1, which also appears as
    // ReplayKeys()[5].
    QCOMPARE(call->args.at(9).toString(), QStringLiteral("KEY5.1"));
    QCOMPARE(m_view->returnCode, QStringLiteral("0"));
    QCOMPARE(m_view->status, (QStringList{QStringLiteral("0"), QStringLiteral("4"), QStringLiteral("normal")}));
    QCOMPARE(masked(m_view->replyText),
             QStringLiteral("TT ZEBSendPrivateWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 4\r\n CI = JOR\r\n"
                            " CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *\r\n"
                            " Key = KEY5.1\r\n Reply = \r\nok"));
    // The counters arrive as finished label texts, not as numbers.
    QCOMPARE(m_view->counters, (QStringList{QStringLiteral("Requests Sent: 1"), QStringLiteral("Replies Received: 1"),
                                            QStringLiteral("Waited Timeouts: 0")}));
    QCOMPARE(m_state->ReplayKeys()[5], 1);
    QCOMPARE(m_view->cleared, 1);
    // Started at the send and again by the ZEB preparation; stopped by the reply and at the finish.
    QCOMPARE(started.size(), 2);
    QCOMPARE(stopped.size(), 2);
    // A waited send asks for a repeat check once it is done.
    QCOMPARE(repeat.size(), 1);
    // busy() is false again once send returns.
    QVERIFY(!m_controller->busy());
}

void TestSendController::noWaitSendLeavesTheIndicatorRunning()
{
    m_state->setRequestKind(QStringLiteral("QDX"));
    m_view->zebCommandText = QStringLiteral("INFO");
    m_view->request = QStringLiteral("body");
    // For QDXSend, argument 5 comes back as the request ID, here R7.
    m_gateway->scripts[QStringLiteral("QDXSend")].writeBack = {{5, QStringLiteral("R7")}};
    QSignalSpy started(m_controller.get(), &SendController::activityStarted);
    QSignalSpy stopped(m_controller.get(), &SendController::activityStopped);
    QSignalSpy repeat(m_controller.get(), &SendController::repeatCheckDue);

    m_controller->send();

    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("QDXSend"));
    QVERIFY(call);
    // A no-wait call passes the controller's reply object, named ReplyObj, as its callback.
    QCOMPARE(call->callback, m_controller->replyObject());
    QCOMPARE(m_controller->replyObject()->objectName(), QStringLiteral("ReplyObj"));
    // No reply yet, so the box shows only the announcement: the operation name, then the command
    // and request joined by a space.
    QCOMPARE(m_view->replyText, QStringLiteral("QDXSend: INFO body"));
    QCOMPARE(m_view->requestId, QStringLiteral("R7"));
    QCOMPARE(m_view->returnCode, QStringLiteral("0"));
    QCOMPARE(started.size(), 1);
    // No stop, because the reply is still pending.
    QCOMPARE(stopped.size(), 0);
    QCOMPARE(repeat.size(), 0); // the reply asks for the repeat, not the send
    QCOMPARE(m_state->RequestsSent(), 1);
    QCOMPARE(m_state->RepliesReceived(), 0);
}

void TestSendController::replyThroughTheCallbackObject_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<bool>("stopOnError");
    QTest::addColumn<bool>("repeatAsked");
    QTest::addColumn<int>("timeouts");

    // A non-zero status is a failure. stopOnError withholds the repeat after a failure, and status
    // 3 with substatus 19 is counted as a waited time-out.
    QTest::newRow("success") << 0 << 0 << true << true << 0;
    QTest::newRow("error, stop on error") << 5 << 1 << true << false << 0;
    QTest::newRow("error, go on") << 5 << 1 << false << true << 0;
    QTest::newRow("time-out") << 3 << 19 << false << true << 1;
}

void TestSendController::replyThroughTheCallbackObject()
{
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(bool, stopOnError);
    QFETCH(bool, repeatAsked);
    QFETCH(int, timeouts);

    m_view->stopOnErrorOn = stopOnError;
    QSignalSpy stopped(m_controller.get(), &SendController::activityStopped);
    QSignalSpy repeat(m_controller.get(), &SendController::repeatCheckDue);
    // The library calls the method by name on the one callback object.
    QDXRPYClass *replyObj = m_controller->replyObject();
    // The reply object joins lines with CR LF, like the blocks checked below.
    QCOMPARE(replyObj->CrLf, QStringLiteral("\r\n"));
    qint16 result = -1;
    // DirectConnection with Q_RETURN_ARG runs the method synchronously by name. invokeMethod
    // returns false if no invokable method matches these argument types. The last two strings do
    // not appear in the block.
    QVERIFY(QMetaObject::invokeMethod(
        replyObj, "ZEBReplyListdev", Qt::DirectConnection, Q_RETURN_ARG(qint16, result), Q_ARG(qint16, qint16(status)),
        Q_ARG(qint16, qint16(subStatus)), Q_ARG(QString, QStringLiteral("line 1\r\nline 2")),
        Q_ARG(QString, QStringLiteral("3")), Q_ARG(QString, QStringLiteral("T")), Q_ARG(QString, QStringLiteral("@T")),
        Q_ARG(QString, QStringLiteral("V")), Q_ARG(QString, QStringLiteral("S")), Q_ARG(QString, QStringLiteral("ctx")),
        Q_ARG(QString, QStringLiteral("R1"))));
    // The reply method returns 0 for every row.
    QCOMPARE(result, qint16(0));
    QCOMPARE(masked(m_view->replyText),
             QStringLiteral("TT ZEBReplyListdev Complete \r\n ReplyStatus= %1\r\n ReplySubStatus = %2\r\n"
                            " CacheIndex = 3\r\n Tag = T\r\n Term = @T\r\n Vondrel = V\r\n Server = S\r\n"
                            " Reply = \r\nline 1\r\nline 2")
                 .arg(status)
                 .arg(subStatus));
    // The third status entry is "red" for any non-zero status and "normal" for 0.
    QCOMPARE(m_view->status.value(2), status != 0 ? QStringLiteral("red") : QStringLiteral("normal"));
    QCOMPARE(m_state->RepliesReceived(), 1);
    // Only the 3/19 row adds a waited time-out.
    QCOMPARE(m_state->WaitedTimeouts(), timeouts);
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(repeat.size(), repeatAsked ? 1 : 0);
}

void TestSendController::gatewayRaising_data()
{
    QTest::addColumn<bool>("waited");
    QTest::addColumn<bool>("stopOnError");
    QTest::addColumn<bool>("repeatAsked");

    QTest::newRow("waited, go on") << true << false << true;
    QTest::newRow("waited, stop on error") << true << true << false;
    QTest::newRow("no-wait") << false << false << false;
}

void TestSendController::gatewayRaising()
{
    QFETCH(bool, waited);
    QFETCH(bool, stopOnError);
    QFETCH(bool, repeatAsked);

    m_state->setRequestKind(QStringLiteral("SRV"));
    m_view->waitedOn = waited;
    m_view->stopOnErrorOn = stopOnError;
    const QString operation = waited ? QStringLiteral("SRVSendWait") : QStringLiteral("SRVSend");
    // A non-zero raiseNumber makes the scripted operation raise. The reply box then shows the
    // number, a space and the text.
    m_gateway->scripts[operation].raiseNumber = 1001;
    m_gateway->scripts[operation].raiseText = QStringLiteral("Invalid timeout");
    QSignalSpy repeat(m_controller.get(), &SendController::repeatCheckDue);

    m_controller->send();

    // Nothing went out: the error stands in the reply box, with no return code or request ID.
    QCOMPARE(m_view->replyText, QStringLiteral("1001 Invalid timeout"));
    QCOMPARE(m_view->returnCode, QString());
    QCOMPARE(m_view->requestId, QString());
    QCOMPARE(m_state->RepliesReceived(), 0);
    // Only a waited send that does not stop on error asks for a repeat. A no-wait raise asks for
    // none.
    QCOMPARE(repeat.size(), repeatAsked ? 1 : 0);
}

void TestSendController::unknownKindSendsNothing()
{
    // XYZ matches no kind, so no gateway call is made. With waited off by default, the request is
    // still counted and a repeat is asked.
    m_state->setRequestKind(QStringLiteral("XYZ"));
    QSignalSpy repeat(m_controller.get(), &SendController::repeatCheckDue);
    m_controller->send();
    QVERIFY(m_gateway->calls.isEmpty());
    // No-wait still counts the request.
    QCOMPARE(m_state->RequestsSent(), 1);
    QCOMPARE(repeat.size(), 1);
}

void TestSendController::repeatFailureGoesAfterTheReply()
{
    m_view->replyText = QStringLiteral("the reply");
    QSignalSpy stopped(m_controller.get(), &SendController::activityStopped);
    // The failure is appended after the existing reply text, and the activity indicator stops.
    m_controller->reportRepeatFailure(13, QStringLiteral("Type mismatch"));
    QCOMPARE(m_view->replyText, QStringLiteral("the reply\r\n13 Type mismatch"));
    QCOMPARE(stopped.size(), 1);
}

void TestSendController::noCannedLineSendsWithAnEmptyKey()
{
    m_state->setRequestKind(QStringLiteral("ZEB"));
    m_view->zebCommandText = QStringLiteral("VARS");
    // Position -1 means no canned line: the key argument (index 5) is empty, and no replay counter
    // advances.
    m_view->position = -1;
    m_view->waitedOn = true;
    m_controller->send();
    const ScriptedGateway::Call *call = m_gateway->last(QStringLiteral("ZEBSendWait"));
    QVERIFY(call);
    QCOMPARE(call->args.at(5).toString(), QString());
    QCOMPARE(m_state->ReplayKeys(), (std::array<qint32, 101>{}));
}

// GUILESS builds only a core application, which noWidgetsInThisProgram checks.
QTEST_GUILESS_MAIN(TestSendController)

#include "test_send_controller.moc"
