/*
 * Tests the ZEBSendPrivateWait sample window against a scripted gateway double, which init
 * installs before every test and cleanup removes. Each press of the window's button sends one
 * ZEBSendPrivateWait call. The double records the operation and its arguments, and can write
 * values back into the arguments, return a chosen code, run a hook during the call or raise a
 * gateway error. The tests check the arguments sent, the reply block shown afterwards, that each
 * press starts from fresh values, that one client serves every press, and that errors appear in a
 * message box without ending the program.
 */
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "samples/waitdemo/waitdemo_window.h"
#include "tests/support/sample_window_checks.h"
#include "tests/support/scripted_gateway.h"

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <vector>

using WriteBack = QHash<int, QVariant>;

class TestWaitdemo final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void window();
    void exitClosesTheWindow();
    void callArguments();
    void replyBlock_data();
    void replyBlock();
    void freshValuesOnEveryPress();
    void clientReused();
    void gatewayErrorReported_data();
    void gatewayErrorReported();

private:
    // The double installed for the current test; the tests read its calls and program its scripts.
    std::shared_ptr<ScriptedGateway> m_gateway;
};

using namespace SampleWindowChecks;

namespace {
const QString Operation = QStringLiteral("ZEBSendPrivateWait");

// Argument positions of ZEBSendPrivateWait.
enum Arg {
    ReplyStatus,
    ReplySubStatus,
    ClientContext,
    CI,
    Request,
    QDXName,
    CacheIndex,
    Tag,
    Term,
    Key,
    Vondrel,
    Server,
    Optional,
    Timeout,
    // The number of arguments, 14, which every call must carry.
    ArgCount
};

// Expected numbers are built as qint16 so they match the Short type the window sends, as
// callArguments checks.
QVariant number(int value)
{
    return QVariant::fromValue(qint16(value));
}

// The block shown when nothing is written back: the starting argument values, then the Message
// line, then the request text INFO * as the reply.
const QString UntouchedBlock = QStringLiteral(
    " ZEBSendPrivateWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n CI = JOR\r\n CacheIndex = 0"
    "\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *\r\n Message = \r\nINFO *");
} // namespace

void TestWaitdemo::init()
{
    m_gateway = ScriptedGateway::install();
}

void TestWaitdemo::cleanup()
{
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

// verifyChrome fails from inside a helper, which does not end this test, so the failure state is
// checked before going on.
void TestWaitdemo::window()
{
    WaitdemoWindow window;
    SampleWindowChecks::verifyChrome(window, QStringLiteral("ZEBSendPrivateWait Example"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(m_gateway->calls.isEmpty());
}

// Triggering this menu action must hide the window.
void TestWaitdemo::exitClosesTheWindow()
{
    WaitdemoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.findChild<QAction *>(QStringLiteral("MenuL2_File_0"))->trigger();
    QVERIFY(!window.isVisible());
}

// A single press sends every argument with fixed starting values. The type checks catch an empty
// text replaced by an empty variant, or a number sent as text.
void TestWaitdemo::callArguments()
{
    WaitdemoWindow window;
    press(window);

    QCOMPARE(m_gateway->calls.size(), 1);
    QCOMPARE(m_gateway->calls.first().operation, Operation);
    const QVariantList &args = m_gateway->calls.first().args;
    QCOMPARE(args.size(), int(ArgCount));
    QCOMPARE(args.at(ReplyStatus), number(0));
    QCOMPARE(args.at(ReplySubStatus), number(0));
    QCOMPARE(args.at(ClientContext), QVariant(QStringLiteral("test_waitdemo"))); // the executable's name
    QCOMPARE(args.at(CI), QVariant(QStringLiteral("JOR")));
    QCOMPARE(args.at(Request), QVariant(QStringLiteral("INFO *")));
    QCOMPARE(args.at(QDXName).typeId(), QMetaType::QString); // an empty text, not an empty variant
    QCOMPARE(args.at(QDXName).toString(), QString());
    QCOMPARE(args.at(CacheIndex).typeId(), QMetaType::Short); // the number 0, not the text
    QCOMPARE(args.at(CacheIndex), number(0));
    QCOMPARE(args.at(Tag), QVariant(QStringLiteral("Tag")));
    QCOMPARE(args.at(Term), QVariant(QStringLiteral("@@TERM")));
    QCOMPARE(args.at(Key), QVariant(QStringLiteral("KEY.1")));
    QCOMPARE(args.at(Vondrel), QVariant(QStringLiteral("*")));
    QCOMPARE(args.at(Server), QVariant(QStringLiteral("*")));
    QVERIFY(!args.at(Optional).isValid());
    QCOMPARE(args.at(Timeout).typeId(), QMetaType::Short);
    QCOMPARE(args.at(Timeout), number(0));
}

// writeBack maps argument positions to the values the double stores into the call, result is the
// code it returns, and expected is the whole block the window shows afterwards.
void TestWaitdemo::replyBlock_data()
{
    QTest::addColumn<WriteBack>("writeBack");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("expected");

    QTest::newRow("arguments left alone") << WriteBack{} << 0 << UntouchedBlock;
    // A negative return code gives the same block as success, so only the written-back arguments
    // decide the text.
    QTest::newRow("return code is not examined") << WriteBack{} << -2 << UntouchedBlock;
    QTest::newRow("time-out 3/19")
        << WriteBack{{ReplyStatus, number(3)}, {ReplySubStatus, number(19)}} << 3
        << QStringLiteral(" ZEBSendPrivateWait Complete \r\n ReplyStatus= 3\r\n ReplySubStatus = 19\r\n CI = JOR"
                          "\r\n CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *"
                          "\r\n Message = \r\nINFO *");
    // The Request argument carries the reply text, which appears below the Message line with its
    // line breaks kept.
    QTest::newRow("reply with line breaks")
        << WriteBack{{Request, QStringLiteral("VOL A\r\nFILE B\r\n\r\n  3 files")}} << 0
        << QStringLiteral(" ZEBSendPrivateWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n CI = JOR"
                          "\r\n CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *"
                          "\r\n Message = \r\nVOL A\r\nFILE B\r\n\r\n  3 files");
    QTest::newRow("everything written back, negative status")
        << WriteBack{{ReplyStatus, number(-1)},       {ReplySubStatus, number(7)},
                     {CI, QStringLiteral("JOR2")},    {Request, QString()},
                     {CacheIndex, number(12)},        {Tag, QStringLiteral("T1")},
                     {Term, QStringLiteral("TERM2")}, {Vondrel, QStringLiteral("V3")},
                     {Server, QStringLiteral("S4")}}
        << -1
        << QStringLiteral(" ZEBSendPrivateWait Complete \r\n ReplyStatus= -1\r\n ReplySubStatus = 7\r\n CI = JOR2"
                          "\r\n CacheIndex = 12\r\n Tag = T1\r\n Term = TERM2\r\n Vondrel = V3\r\n Server = S4"
                          "\r\n Message = \r\n");
    // Numbers print in plain decimal, an int variant included, and an empty variant or empty text
    // prints nothing after the equals sign.
    QTest::newRow("numbers in plain decimal, empty variants as nothing")
        << WriteBack{{CacheIndex, number(-12)},
                     {Tag, QVariant()},
                     {Term, 255},
                     {Vondrel, QString()},
                     {Server, QVariant()}}
        << 0
        << QStringLiteral(" ZEBSendPrivateWait Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n CI = JOR"
                          "\r\n CacheIndex = -12\r\n Tag = \r\n Term = 255\r\n Vondrel = \r\n Server = "
                          "\r\n Message = \r\nINFO *");
}

void TestWaitdemo::replyBlock()
{
    QFETCH(WriteBack, writeBack);
    QFETCH(int, result);
    QFETCH(QString, expected);

    auto &script = m_gateway->scripts[Operation];
    script.writeBack = writeBack;
    script.result = result;
    // Nothing is shown while the call is waiting.
    QString shownDuringCall = QStringLiteral("<not called>");
    WaitdemoWindow window;
    // The hook runs inside the call, so it sees the receive area as it is while the call waits.
    script.during = [&window, &shownDuringCall] { shownDuringCall = receive(window)->toPlainText(); };

    // The prefilled text must be gone afterwards, since the whole shown text is compared.
    receive(window)->setPlainText(QStringLiteral("replaced, not appended to"));
    press(window);
    QCOMPARE(shownDuringCall, QString());
    QCOMPARE(shownWithoutTime(window), lines(expected));
}

void TestWaitdemo::freshValuesOnEveryPress()
{
    // The first reply rewrites every argument; none of it may reach the second request.
    m_gateway->scripts[Operation].writeBack = WriteBack{{ReplyStatus, number(5)},
                                                        {ReplySubStatus, number(6)},
                                                        {ClientContext, QStringLiteral("ctx")},
                                                        {CI, QStringLiteral("XYZ")},
                                                        {Request, QStringLiteral("first reply")},
                                                        {QDXName, QStringLiteral("other")},
                                                        {CacheIndex, number(9)},
                                                        {Tag, QStringLiteral("T")},
                                                        {Term, QStringLiteral("U")},
                                                        {Key, QStringLiteral("KEY.9")},
                                                        {Vondrel, QStringLiteral("V")},
                                                        {Server, QStringLiteral("S")},
                                                        {Optional, QStringLiteral("O")},
                                                        {Timeout, number(30)}};

    WaitdemoWindow window;
    press(window);
    // After the first press the shown text ends with the written-back reply, placed after the
    // Message line.
    QVERIFY(shownWithoutTime(window).endsWith(QStringLiteral(" Message = \nfirst reply")));

    // With the script removed, the second call writes nothing back. It must still carry the same
    // starting arguments as the first and show the untouched block.
    m_gateway->scripts.remove(Operation);
    press(window);
    QCOMPARE(m_gateway->calls.size(), 2);
    QCOMPARE(m_gateway->calls.at(1).args, m_gateway->calls.at(0).args);
    QCOMPARE(shownWithoutTime(window), lines(UntouchedBlock));
}

void TestWaitdemo::clientReused()
{
    // Every client the factory makes is a double of its own, so the test sees how many were made.
    std::vector<ScriptedGateway *> made;
    // The maker hands ownership of each client to the factory and keeps only a raw pointer for
    // counting.
    GatewayFactory::setClientMaker([&made]() -> std::unique_ptr<GatewayClient> {
        auto client = std::make_unique<ScriptedGateway>();
        made.push_back(client.get());
        return client;
    });

    WaitdemoWindow window;
    for (int i = 0; i < 3; ++i)
        press(window);
    // Three presses make exactly one client, and that client receives all three calls.
    QCOMPARE(made.size(), size_t(1));
    QCOMPARE(made.front()->count(Operation), 3);
}

void TestWaitdemo::gatewayErrorReported_data()
{
    QTest::addColumn<bool>("failCreation");
    QTest::addColumn<QString>("report");
    // The report is the error number followed by the error's text.
    QTest::newRow("creating the client") << true << QStringLiteral("429 Cannot create the gateway client");
    QTest::newRow("waiting") << false << QStringLiteral("1001 Invalid timeout");
}

void TestWaitdemo::gatewayErrorReported()
{
    QFETCH(bool, failCreation);
    QFETCH(QString, report);

    // Either the factory throws while creating the client, or the created client raises
    // InvalidTimeout during the call.
    if (failCreation) {
        GatewayFactory::setClientMaker([]() -> std::unique_ptr<GatewayClient> {
            throw GatewayError(429, QStringLiteral("Cannot create the gateway client"));
        });
    } else {
        auto &script = m_gateway->scripts[Operation];
        script.raiseNumber = GatewayErrors::InvalidTimeout;
        script.raiseText = QStringLiteral("Invalid timeout");
    }

    WaitdemoWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    receive(window)->setPlainText(QStringLiteral("an earlier reply"));
    press(window);

    // The box is a window child named ErrorBox. It must still be visible after press returns, with
    // the window left open.
    auto *box = window.findChild<QMessageBox *>(QStringLiteral("ErrorBox"));
    QVERIFY(box);
    QCOMPARE(box->text(), report);
    QVERIFY(box->isVisible());
    QVERIFY(window.isVisible());
    QCOMPARE(receive(window)->toPlainText(), QString()); // no block for a call that never completed
    // Deleting the box lets the last check tell whether the next press opens a new one.
    delete box;

    // The program goes on: once the library works again, the next press sends and shows the reply.
    if (failCreation)
        m_gateway = ScriptedGateway::install();
    else
        m_gateway->scripts.clear();
    // A fresh double, or a script list with no raised error, lets this call succeed.
    press(window);
    QCOMPARE(shownWithoutTime(window), lines(UntouchedBlock));
    QVERIFY(!window.findChild<QMessageBox *>(QStringLiteral("ErrorBox")));
}

// QTEST_MAIN supplies the application the window and message box need.
QTEST_MAIN(TestWaitdemo)
#include "test_waitdemo.moc"
