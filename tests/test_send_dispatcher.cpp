#include "gateway/api/reply_invoker.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/main_window.h"
#include "tests/support/scripted_gateway.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

namespace {
// Replaces each time of day with a fixed mark, so blocks compare whatever the clock says.
// Blocks are joined with CR LF; the text box shows each as a line break.
QString lines(QString text)
{
    // toPlainText reports line breaks as LF, so the expected CR LF blocks are converted before
    // comparing.
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Only an hh:mm:ss at the very start of a line is replaced, because MultilineOption lets ^ match
// after each break. The regex is static and built once.
QString masked(QString text)
{
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d"), QRegularExpression::MultilineOption);
    return text.replace(time, QStringLiteral("TT"));
}

QStringList texts(const ScriptedGateway::Call &call, QObject *replyObj)
{
    QStringList out;
    for (const QVariant &arg : call.args) {
        if (arg.metaType() == QMetaType::fromType<QObject *>())
            out << (arg.value<QObject *>() == replyObj && replyObj ? QStringLiteral("<ReplyObj>")
                                                                   : QStringLiteral("<other>"));
        else if (!arg.isValid())
            out << QStringLiteral("<none>");
        else
            out << arg.toString();
    }
    return out;
}
} // namespace

class TestSendDispatcher final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void operations_data();
    void operations();
    void waitedReplyBlocks_data();
    void waitedReplyBlocks();
    void waitedErrorWithAndWithoutStopOnError();
    void noWaitFailureCode();
    void gatewayRaisingIsNotASuccess_data();
    void gatewayRaisingIsNotASuccess();
    void requestsSentLabelFollowsTheCounter_data();
    void requestsSentLabelFollowsTheCounter();
    void replayKeys();
    void nothingSelectedStillSends();
    void unknownKind();
    void emptyTimeoutPassedThrough();
    void enterInCiSends();
    void endToEndEmbedded_data();
    void endToEndEmbedded();
    void endToEndDirectives();

private:
    // Selects a canned line (its handler fills the fields) and then sets the fields as a row wants them.
    void compose(const QString &kind, const QString &command, const QString &ci, const QString &request);
    // The window's client context, which replaces every "ctx" entry in the expected argument
    // lists.
    QString context() const { return m_window->clientContext(); }

    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
};

void TestSendDispatcher::init()
{
    m_gateway = ScriptedGateway::install();
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
}

void TestSendDispatcher::cleanup()
{
    m_window.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestSendDispatcher::compose(const QString &kind, const QString &command, const QString &ci, const QString &request)
{
    MainUi &ui = m_window->ui();
    ui.send_type[0]->setCurrentIndex(5);
    m_window->state().setRequestKind(kind);
    ui.ZEBCommand->setText(command);
    ui.CI->setText(ci);
    ui.REQUEST->setPlainText(request);
}

void TestSendDispatcher::operations_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("args"); // "ctx" stands for the client context
    QTest::addColumn<QString>("announced");

    // none marks an argument passed as an invalid QVariant, and cb marks the reply object.
    const QString none = QStringLiteral("<none>");
    const QString cb = QStringLiteral("<ReplyObj>");
    // Waited rows begin with two "0" entries and end with the timeout text "60". No-wait rows
    // begin with the callback object and end with none.
    QTest::newRow("QDX waited") << "QDX"
                                << "INFO" << true << "QDXSendWait"
                                << QStringList{"0", "0", "ctx", "INFO body", "", none, "60"}
                                << "QDXSendWait: INFO body";
    // Lower-case "qdx" still selects the QDX operations. The QDX request joins the command and the
    // body.
    QTest::newRow("QDX no-wait") << "qdx"
                                 << "INFO" << false << "QDXSend" << QStringList{cb, "ctx", "INFO body", "", none, none}
                                 << "QDXSend: INFO body";
    // SRV sends the body alone, without the command.
    QTest::newRow("SRV waited") << "SRV"
                                << "VARS" << true << "SRVSendWait"
                                << QStringList{"0", "0", "ctx", "body", "", "KEY5.1", "*", "*", none, "60"}
                                << "SRVSendWait: body";
    QTest::newRow("SRV no-wait") << "SRV"
                                 << "VARS" << false << "SRVSend"
                                 << QStringList{cb, "ctx", "body", "", "KEY5.1", "*", "*", none, none}
                                 << "SRVSend: body";
    // Generic ZEB upper-cases the command and puts it before the body: "vars" becomes "VARS body".
    QTest::newRow("ZEB generic waited") << "ZEB"
                                        << "vars" << true << "ZEBSendWait"
                                        << QStringList{"0", "0", "ctx", "VARS body", "", "KEY5.1", "*", "*", none, "60"}
                                        << "ZEBSendWait: VARS body";
    QTest::newRow("ZEB generic no-wait") << "ZEB"
                                         << "vars" << false << "ZEBSend"
                                         << QStringList{cb, "ctx", "VARS body", "", "KEY5.1", "*", "*", none, none}
                                         << "ZEBSend: VARS body";
    // PRIVATE puts the CI "HOV" before the body.
    QTest::newRow("PRIVATE waited") << "ZEB"
                                    << "private" << true << "ZEBSendPrivateWait"
                                    << QStringList{"0",   "0",      "ctx",    "HOV", "body", "",   "0",
                                                   "Tag", "@@TERM", "KEY5.1", "*",   "*",    none, "60"}
                                    << "ZEBSendPrivateWait: body";
    QTest::newRow("PRIVATE no-wait") << "ZEB"
                                     << "PRIVATE" << false << "ZEBSendPrivate"
                                     << QStringList{cb,       "ctx",    "HOV", "body", "",   "0", "Tag",
                                                    "@@TERM", "KEY5.1", "*",   "*",    none, none}
                                     << "ZEBSendPrivate: body";
    QTest::newRow("SHARE waited, AgeGen 0")
        << "ZEB"
        << "SHARE" << true << "ZEBSendShareWait"
        << QStringList{"0", "0", "ctx", "HOV", "body", "", "0", "0", "Tag", "@@TERM", "KEY5.1", "*", "*", none, "60"}
        << "ZEBSendShareWait: body";
    // The row names state the AgeGen each path passes: "0" when waited and "60" without waiting,
    // in the same slot after the empty entry.
    QTest::newRow("SHARE no-wait, AgeGen 60")
        << "ZEB"
        << "Share" << false << "ZEBSendShare"
        << QStringList{cb, "ctx", "HOV", "body", "", "60", "0", "Tag", "@@TERM", "KEY5.1", "*", "*", none, none}
        << "ZEBSendShare: body";
    QTest::newRow("LISTDEV waited") << "ZEB"
                                    << "LISTDEV" << true << "ZEBSendListdevWait"
                                    << QStringList{"0",      "0",      "ctx", "body", "",   "0", "Tag",
                                                   "@@TERM", "KEY5.1", "*",   "*",    none, "60"}
                                    << "ZEBSendListdevWait: body";
    QTest::newRow("LISTDEV no-wait") << "ZEB"
                                     << "LISTDEV" << false << "ZEBSendListdev"
                                     << QStringList{cb,       "ctx",    "body", "",  "0",  "Tag",
                                                    "@@TERM", "KEY5.1", "*",    "*", none, none}
                                     << "ZEBSendListdev: body";
    // "status" in lower case still selects ZEBSendStatusWait.
    QTest::newRow("STATUS waited, lower case")
        << "ZEB"
        << "status" << true << "ZEBSendStatusWait"
        << QStringList{"0", "0", "ctx", "body", "", "KEY5.1", "*", "*", none, "60"} << "ZEBSendStatusWait: body";
    QTest::newRow("STATUS no-wait") << "ZEB"
                                    << "STATUS" << false << "ZEBSendStatus"
                                    << QStringList{cb, "ctx", "body", "", "KEY5.1", "*", "*", none, none}
                                    << "ZEBSendStatus: body";
}

void TestSendDispatcher::operations()
{
    QFETCH(QString, kind);
    QFETCH(QString, command);
    QFETCH(bool, waited);
    QFETCH(QString, operation);
    QFETCH(QStringList, args);
    QFETCH(QString, announced);

    compose(kind, command, QStringLiteral("HOV"), QStringLiteral("body"));
    m_window->ui().Waited->setChecked(waited);
    if (!waited) // the line written before the call stays when nothing comes back yet
        m_gateway->scripts[operation].writeBack = {{int(args.size() - 1), QStringLiteral("R1")}};
    m_window->ZEBSendOle_Click();

    QCOMPARE(m_gateway->calls.size(), 1);
    const ScriptedGateway::Call &call = m_gateway->calls.first();
    QCOMPARE(call.operation, operation);
    // The anchored pattern replaces only entries that are exactly "ctx", leaving "<ReplyObj>" and
    // the others alone.
    args.replaceInStrings(QRegularExpression(QStringLiteral("^ctx$")), context());
    QCOMPARE(texts(call, m_window->state().ReplyObj()), args);
    QCOMPARE(m_window->state().RequestsSent(), 1);
    if (!waited) {
        QCOMPARE(m_window->ui().receive->toPlainText(), announced);
        QCOMPARE(m_window->ui().pnlRequestID->text(), QStringLiteral("R1"));
        QCOMPARE(m_window->ui().txtRequestID->text(), QStringLiteral("R1"));
        QCOMPARE(m_window->ui().pnlReturnCode->text(), QStringLiteral("0"));
        QVERIFY2(m_window->ui().SweeperTimer->isActive(), "a pending no-wait reply keeps the indicator running");
        QCOMPARE(m_window->state().RepliesReceived(), 0);
    } else {
        QCOMPARE(m_window->state().RepliesReceived(), 1);
        QVERIFY(!m_window->ui().SweeperTimer->isActive());
    }
}

void TestSendDispatcher::waitedReplyBlocks_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("operation");
    // requestArg is the index that carries the request in and the reply "ok" out. It is 4 for
    // PRIVATE because CI comes before the request.
    QTest::addColumn<int>("requestArg");
    QTest::addColumn<QString>("expected");

    // QDX and SRV blocks write "ReplyStatus = " with a space before the equals sign, while the ZEB
    // blocks write "ReplyStatus= "; both are pinned exactly.
    QTest::newRow("QDX") << "QDX"
                         << "INFO"
                         << "QDXSendWait" << 3
                         << "TT QDXSendWait Complete \r\n ReplyStatus = 0\r\n ReplySubStatus = 4\r\n Reply = \r\nok";
    QTest::newRow("PRIVATE, CI as read before the call")
        << "ZEB"
        << "PRIVATE"
        << "ZEBSendPrivateWait" << 4
        << "TT ZEBSendPrivateWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 4\r\n CI = HOV\r\n"
           " CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *\r\n Key = KEY5.1\r\n"
           " Reply = \r\nok";
    QTest::newRow("LISTDEV") << "ZEB"
                             << "LISTDEV"
                             << "ZEBSendListdevWait" << 3
                             << "TT ZEBSendListdevWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 4\r\n"
                                " CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *\r\n"
                                " Key = KEY5.1\r\n Reply = \r\nok";
    QTest::newRow("SRV") << "SRV"
                         << "VARS"
                         << "SRVSendWait" << 3
                         << "TT SRVSendWait Complete \r\n ReplyStatus = 0\r\n ReplySubStatus = 4\r\n Vondrel = *\r\n"
                            " Server = *\r\n Key = KEY5.1\r\n Reply = \r\nok";
}

void TestSendDispatcher::waitedReplyBlocks()
{
    QFETCH(QString, kind);
    QFETCH(QString, command);
    QFETCH(QString, operation);
    QFETCH(int, requestArg);
    QFETCH(QString, expected);

    compose(kind, command, QStringLiteral("HOV"), QStringLiteral("body"));
    m_window->ui().Waited->setChecked(true);
    // Index 1 gets substatus 4, and the request index gets the reply text.
    m_gateway->scripts[operation].writeBack = {{1, 4}, {requestArg, QStringLiteral("ok")}};
    m_window->ZEBSendOle_Click();
    QCOMPARE(masked(m_window->ui().receive->toPlainText()), lines(expected));
    QCOMPARE(m_window->ui().pnlSubstatus->text(), QStringLiteral("4"));
}

void TestSendDispatcher::waitedErrorWithAndWithoutStopOnError()
{
    MainUi &ui = m_window->ui();
    compose(QStringLiteral("ZEB"), QStringLiteral("VARS"), {}, QStringLiteral("x"));
    ui.Waited->setChecked(true);
    ui.RepeatCheck->setChecked(true);
    // Every ZEBSendWait in this test returns status 5 with substatus 2 through arguments 0 and 1.
    m_gateway->scripts[QStringLiteral("ZEBSendWait")].writeBack = {{0, 5}, {1, 2}};

    ui.chkStopOnError->setChecked(true);
    // With stop on error, the failed waited send keeps only its announcement in the box, shows
    // status 5, and leaves Timer1 stopped.
    m_window->ZEBSendOle_Click();
    QCOMPARE(ui.receive->toPlainText(), QStringLiteral("ZEBSendWait: VARS x"));
    QCOMPARE(ui.pnlStatus->text(), QStringLiteral("5"));
    QVERIFY(!ui.Timer1->isActive());

    ui.chkStopOnError->setChecked(false);
    // Without stop on error, the error block replaces the announcement and Timer1 runs for the
    // repeat.
    m_window->ZEBSendOle_Click();
    QCOMPARE(masked(ui.receive->toPlainText()),
             lines(QStringLiteral(
                 "TT Error ReplyStatus = 5\r\n ReplySubStatus = 2\r\n Error Text = \r\nscripted error 5/2")));
    QVERIFY(ui.Timer1->isActive());
}

void TestSendDispatcher::noWaitFailureCode()
{
    MainUi &ui = m_window->ui();
    compose(QStringLiteral("ZEB"), QStringLiteral("PRIVATE"), QStringLiteral("HOV"), QStringLiteral("x"));
    // The no-wait call returns -3 instead of raising. The box shows the error block, the return
    // code shows -3, no request ID is set, and the sweeper does not start.
    m_gateway->scripts[QStringLiteral("ZEBSendPrivate")].result = -3;
    m_window->ZEBSendOle_Click();
    QCOMPARE(masked(ui.receive->toPlainText()),
             lines(QStringLiteral("TT Error Status = -3\r\n Error Text = \r\nscripted error 7/-3")));
    QCOMPARE(ui.pnlReturnCode->text(), QStringLiteral("-3"));
    QCOMPARE(ui.pnlRequestID->text(), QString());
    QVERIFY(!ui.SweeperTimer->isActive());
}

void TestSendDispatcher::gatewayRaisingIsNotASuccess_data()
{
    QTest::addColumn<bool>("waited");
    QTest::addColumn<bool>("stopOnError");
    QTest::newRow("waited") << true << false;
    QTest::newRow("waited, stop on error") << true << true;
    QTest::newRow("no-wait") << false << false;
    QTest::newRow("no-wait, stop on error") << false << true;
}

void TestSendDispatcher::gatewayRaisingIsNotASuccess()
{
    QFETCH(bool, waited);
    QFETCH(bool, stopOnError);
    MainUi &ui = m_window->ui();
    // QDX with an empty CI and empty request. Only the raise matters here.
    compose(QStringLiteral("QDX"), QStringLiteral("INFO"), {}, {});
    ui.Waited->setChecked(waited);
    ui.RepeatCheck->setChecked(true);
    ui.chkStopOnError->setChecked(stopOnError);
    const QString operation = waited ? QStringLiteral("QDXSendWait") : QStringLiteral("QDXSend");
    m_gateway->scripts[operation].raiseNumber = 1234;
    m_gateway->scripts[operation].raiseText = QStringLiteral("gateway down");

    m_window->ZEBSendOle_Click();
    QCOMPARE(ui.receive->toPlainText(), QStringLiteral("1234 gateway down"));
    QCOMPARE(ui.pnlReturnCode->text(), QString());
    QCOMPARE(ui.pnlStatus->text(), QString());
    QCOMPARE(ui.pnlRequestID->text(), QString());
    QCOMPARE(m_window->state().RepliesReceived(), 0);
    // A raised call leaves no pending reply, so the sweeper is off in all four rows.
    QVERIFY(!ui.SweeperTimer->isActive());
    // A raised no-wait call ends the cycle like a failure code: no reply will come to re-arm it.
    QCOMPARE(ui.Timer1->isActive(), waited && !stopOnError);
}

void TestSendDispatcher::requestsSentLabelFollowsTheCounter_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QString>("operation");
    QTest::newRow("QDX waited") << "QDX"
                                << "INFO" << true << "QDXSendWait";
    QTest::newRow("ZEB waited") << "ZEB"
                                << "VARS" << true << "ZEBSendWait";
    QTest::newRow("ZEB PRIVATE waited") << "ZEB"
                                        << "PRIVATE" << true << "ZEBSendPrivateWait";
    QTest::newRow("SRV waited") << "SRV"
                                << "VARS" << true << "SRVSendWait";
    QTest::newRow("QDX no-wait") << "QDX"
                                 << "INFO" << false << "QDXSend";
    QTest::newRow("ZEB no-wait") << "ZEB"
                                 << "VARS" << false << "ZEBSend";
    QTest::newRow("SRV no-wait") << "SRV"
                                 << "VARS" << false << "SRVSend";
}

void TestSendDispatcher::requestsSentLabelFollowsTheCounter()
{
    QFETCH(QString, kind);
    QFETCH(QString, command);
    QFETCH(bool, waited);
    QFETCH(QString, operation);
    MainUi &ui = m_window->ui();
    compose(kind, command, QStringLiteral("HOV"), QStringLiteral("x"));
    ui.Waited->setChecked(waited);
    // The first click raises, and the box shows "1234 gateway down".
    m_gateway->scripts[operation].raiseNumber = 1234;
    m_gateway->scripts[operation].raiseText = QStringLiteral("gateway down");

    // Whether the call raises or not, the label shows what the counter holds.
    m_window->ZEBSendOle_Click();
    QCOMPARE(m_gateway->count(operation), 1);
    QCOMPARE(ui.receive->toPlainText(), QStringLiteral("1234 gateway down"));
    QCOMPARE(ui.ReqSent->text(), QStringLiteral("Requests Sent: %1").arg(m_window->state().RequestsSent()));

    // Setting raiseNumber to 0 lets the second click go through without raising.
    m_gateway->scripts[operation].raiseNumber = 0;
    m_window->ZEBSendOle_Click();
    QCOMPARE(m_gateway->count(operation), 2);
    // The label must show the counter's exact value after each click, whatever that value is,
    // raised or not.
    QVERIFY(m_window->state().RequestsSent() >= 1);
    QCOMPARE(ui.ReqSent->text(), QStringLiteral("Requests Sent: %1").arg(m_window->state().RequestsSent()));
}

void TestSendDispatcher::replayKeys()
{
    MainUi &ui = m_window->ui();
    ui.Waited->setChecked(true);
    // findText returns the canned line's index, which the expected keys must carry.
    const int position = ui.send_type[0]->findText(QStringLiteral("ZEB STATUS"));
    QVERIFY(position >= 0);
    ui.send_type[0]->setCurrentIndex(position);
    // Two waited sends from the same canned line. Argument 5, the key, counts up: KEY<position>.1,
    // then .2.
    m_window->ZEBSendOle_Click();
    m_window->ZEBSendOle_Click();
    const QString prefix = QStringLiteral("KEY%1.").arg(position);
    QCOMPARE(m_gateway->calls.at(0).args.at(5).toString(), prefix + "1");
    QCOMPARE(m_gateway->calls.at(1).args.at(5).toString(), prefix + "2");

    // A request from the custom list carries the canned position.
    ui.send_type[1]->addItem(QStringLiteral("ZEB STATUS VEK"));
    // The custom line's third word supplies CI (VEK), while the key continues the canned line's
    // count at 3.
    ui.send_type[1]->setCurrentIndex(0);
    m_window->ZEBSendOle_Click();
    QCOMPARE(m_gateway->calls.at(2).args.at(5).toString(), prefix + "3");
    QCOMPARE(m_gateway->calls.at(2).args.at(3).toString(), QStringLiteral("VEK"));
}

void TestSendDispatcher::nothingSelectedStillSends()
{
    MainUi &ui = m_window->ui();
    compose(QStringLiteral("ZEB"), QStringLiteral("STATUS"), {}, QStringLiteral("x"));
    // With no canned line selected, the no-wait ZEBSendStatus still goes out, with an empty key in
    // its argument 4.
    ui.send_type[0]->setCurrentIndex(-1);
    m_window->ZEBSendOle_Click();
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendStatus")), 1);
    QCOMPARE(m_gateway->last()->args.at(4).toString(), QString());

    // Waited: the key error stays visible until the call's own announcement, and the send completes.
    ui.Waited->setChecked(true);
    // Status 5 on the waited send, so that with stop on error it also ends the cycle.
    m_gateway->scripts[QStringLiteral("ZEBSendStatusWait")].writeBack = {{0, 5}};
    ui.chkStopOnError->setChecked(true);
    QStringList seen;
    // Every intermediate box text is recorded, because the key error is overwritten later in the
    // same click and would be missed by a final check.
    connect(ui.receive, &QPlainTextEdit::textChanged, this, [&] { seen << ui.receive->toPlainText(); });
    m_window->ZEBSendOle_Click();
    QVERIFY2(seen.contains(QStringLiteral("9 Subscript out of range")), qPrintable(seen.join('|')));
    QCOMPARE(m_gateway->last()->operation, QStringLiteral("ZEBSendStatusWait"));
    // The waited call carries its key in argument 5, which is empty.
    QCOMPARE(m_gateway->last()->args.at(5).toString(), QString());
}

void TestSendDispatcher::unknownKind()
{
    MainUi &ui = m_window->ui();
    // FOO matches no kind: no call is made, but the no-wait send is counted, the label follows,
    // and with RepeatCheck on Timer1 runs while the sweeper stays off.
    compose(QStringLiteral("FOO"), QStringLiteral("BAR"), {}, {});
    ui.RepeatCheck->setChecked(true);
    m_window->ZEBSendOle_Click();
    QVERIFY(m_gateway->calls.isEmpty());
    QCOMPARE(m_window->state().RequestsSent(), 1);
    QCOMPARE(ui.ReqSent->text(), QStringLiteral("Requests Sent: 1"));
    QVERIFY(ui.Timer1->isActive());
    QVERIFY(!ui.SweeperTimer->isActive());

    // With waited on, an unknown kind makes no call and is not counted, so the counter stays at 1.
    ui.Waited->setChecked(true);
    m_window->ZEBSendOle_Click();
    QVERIFY(m_gateway->calls.isEmpty());
    QCOMPARE(m_window->state().RequestsSent(), 1);
}

void TestSendDispatcher::emptyTimeoutPassedThrough()
{
    compose(QStringLiteral("QDX"), QStringLiteral("INFO"), {}, {});
    m_window->ui().Waited->setChecked(true);
    // An empty timeout box is passed as a valid empty string, not as an invalid argument.
    m_window->ui().Timeoutbox->clear();
    m_window->ZEBSendOle_Click();
    const QVariant timeout = m_gateway->last()->args.last();
    QVERIFY(timeout.isValid());
    QCOMPARE(timeout.toString(), QString());
}

void TestSendDispatcher::enterInCiSends()
{
    compose(QStringLiteral("QDX"), QStringLiteral("INFO"), {}, {});
    m_window->ui().Waited->setChecked(true);
    // Return in CI sends once, as a waited QDX call, and leaves CI empty.
    QTest::keyClick(m_window->ui().CI, Qt::Key_Return);
    QCOMPARE(m_gateway->count(QStringLiteral("QDXSendWait")), 1);
    QCOMPARE(m_window->ui().CI->text(), QString());
}

void TestSendDispatcher::endToEndEmbedded_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("head");
    QTest::newRow("QDX") << "QDX INFO"
                         << " QDXReply Complete ";
    QTest::newRow("SRV") << "SRV VARS"
                         << " SRVReply Complete ";
    QTest::newRow("ZEB") << "ZEB VARS"
                         << " ZEBReply Complete ";
    QTest::newRow("STATUS") << "ZEB STATUS"
                            << " ZEBReplyStatus Complete ";
    QTest::newRow("LISTDEV") << "ZEB LISTDEV DISK"
                             << " ZEBReplyListdev Complete ";
    QTest::newRow("PRIVATE") << "ZEB PRIVATE HOV CPU \\*"
                             << " ZEBReplyPrivate Complete ";
    QTest::newRow("SHARE") << "ZEB SHARE HOV SET"
                           << " ZEBReplyShare Complete ";
}

void TestSendDispatcher::endToEndEmbedded()
{
    QFETCH(QString, line);
    QFETCH(QString, head);
    // Without the scripted gateway, replies arrive later through the callback object, so results
    // are polled.
    ScriptedGateway::uninstall();
    MainUi &ui = m_window->ui();
    ui.send_type[0]->setCurrentIndex(ui.send_type[0]->findText(line));
    m_window->ZEBSendOle_Click();
    // A request ID shows the no-wait call was accepted. On failure, the message prints the reply
    // box.
    QVERIFY2(!ui.pnlRequestID->text().isEmpty(), qPrintable(ui.receive->toPlainText()));
    // mid(8) skips the eight characters of the leading hh:mm:ss, so the head starts with its
    // space: " QDXReply Complete ".
    QTRY_VERIFY_WITH_TIMEOUT(ui.receive->toPlainText().mid(8).startsWith(head), 10000);
    QCOMPARE(ui.pnlStatus->text(), QStringLiteral("0"));
    QCOMPARE(m_window->state().RepliesReceived(), 1);
    QVERIFY(!ui.SweeperTimer->isActive());
}

void TestSendDispatcher::endToEndDirectives()
{
    ScriptedGateway::uninstall();
    MainUi &ui = m_window->ui();
    ui.send_type[0]->setCurrentIndex(ui.send_type[0]->findText(QStringLiteral("ZEB VARS")));

    // A status steered from the request text comes back through the callback and turns the panels red.
    ui.REQUEST->setPlainText(QStringLiteral("!status=5,2"));
    m_window->ZEBSendOle_Click();
    // The steered status comes back later through the callback, so it is polled for up to 10000
    // ms.
    QTRY_COMPARE_WITH_TIMEOUT(ui.pnlStatus->text(), QStringLiteral("5"), 10000);
    QCOMPARE(ui.pnlSubstatus->text(), QStringLiteral("2"));

    // A waited request that never gets a reply times out after one second.
    ui.Waited->setChecked(true);
    // A one-second timeout on a waited call. The click returns after the time-out, so the counter
    // and the 3/19 status can be checked at once.
    ui.Timeoutbox->setText(QStringLiteral("1"));
    ui.REQUEST->setPlainText(QStringLiteral("!noreply"));
    m_window->ZEBSendOle_Click();
    QCOMPARE(ui.Timeouts->text(), QStringLiteral("Waited Timeouts: 1"));
    QCOMPARE(ui.pnlStatus->text(), QStringLiteral("3"));
    QCOMPARE(ui.pnlSubstatus->text(), QStringLiteral("19"));

    // A 1 MiB reply is shown whole.
    ui.REQUEST->setPlainText(QStringLiteral("!size=1048576"));
    // The timeout goes back to 60 so the large reply is not cut off by a time-out.
    ui.Timeoutbox->setText(QStringLiteral("60"));
    m_window->ZEBSendOle_Click();
    const QString shown = ui.receive->toPlainText();
    // The marker " Reply = \n" is 10 characters. A missing marker gives -1 + 10 = 9, which the
    // check below rejects.
    const qsizetype replyStart = shown.indexOf(QStringLiteral(" Reply = \n")) + 10;
    QVERIFY(replyStart > 10);
    // The box shows each CR LF of the reply as one line break.
    const QString reply = shown.mid(replyStart);
    // Each CR LF appears as a single '\n'. Adding the count of '\n' back restores one character
    // per break before comparing with 1048576.
    QVERIFY2(reply.size() + reply.count(QLatin1Char('\n')) >= 1048576, qPrintable(QString::number(reply.size())));
}

// Widget application again, since these tests build the real main window.
QTEST_MAIN(TestSendDispatcher)
#include "test_send_dispatcher.moc"
