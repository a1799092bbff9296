/*
 * Tests the sample window that sends ZEBSendPrivate without waiting and shows the reply block that
 * later reaches its callback object. Each test installs a scripted gateway double in init and
 * uninstalls it in cleanup. press(window) triggers a send, and the double records each call with
 * its operation, arguments and callback. deliver() then invokes ZEBReplyPrivate on that callback
 * by name, and the tests compare the receive box with the expected block. Scripts on the double
 * set a send's return code, raise an error or run code during the send, and some tests replace the
 * client factory to count client creations or make them fail.
 */
#include "gateway/api/reply_invoker.h"
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "samples/example/example_callback.h"
#include "samples/example/example_window.h"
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

class TestExample final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void window();
    void exitClosesTheWindow();
    void sendArguments();
    void nonzeroSendCodeLeavesTheBoxEmpty();
    void callbackAndClientReused();
    void replyBlock_data();
    void replyBlock();
    void twoPressesBeforeTheFirstReply();
    void replyDuringTheSend();
    void gatewayErrorReported_data();
    void gatewayErrorReported();

private:
    // The double for the current test. gatewayErrorReported installs a fresh one after the
    // creation failure.
    std::shared_ptr<ScriptedGateway> m_gateway;
};

using namespace SampleWindowChecks;

namespace {
// Builds the eleven reply arguments in the order ZEBReplyPrivate takes them, with status and
// subStatus as qint16. The reply block prints them in another order, with RequestID before CI, and
// the tenth argument, clientContext, does not appear in it.
QVariantList replyArguments(qint16 status, qint16 subStatus, const QString &ci, const QString &reply,
                            const QString &cacheIndex, const QString &tag, const QString &term, const QString &vondrel,
                            const QString &server, const QString &clientContext, const QString &requestId)
{
    return {QVariant::fromValue(status),
            QVariant::fromValue(subStatus),
            ci,
            reply,
            cacheIndex,
            tag,
            term,
            vondrel,
            server,
            clientContext,
            requestId};
}

// Delivers a reply the way the library does: by method name on the callback object.
void deliver(QObject *callback, QVariantList args)
{
    // Starts at -1 so the compare catches a call that is delivered but leaves the result unset.
    // The delivery must also report Delivered.
    qint16 result = -1;
    QCOMPARE(ReplyInvoker::invoke(callback, "ZEBReplyPrivate", args, &result), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(result, qint16(0));
}

} // namespace

void TestExample::init()
{
    // A handle to the installed double, used to read the recorded calls and to set scripts.
    m_gateway = ScriptedGateway::install();
}

void TestExample::cleanup()
{
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestExample::window()
{
    ExampleWindow window;
    // A failed check inside a helper returns only from the helper, so the test stops here itself
    // instead of going on to check a window that failed.
    SampleWindowChecks::verifyChrome(window, QStringLiteral("Nowait ZEBSendPrivate Example"));
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!(window.windowFlags() & Qt::WindowMinimizeButtonHint));

    // Nothing is created or sent before the first press.
    QVERIFY(!window.findChild<CallBackClass *>());
    QVERIFY(m_gateway->calls.isEmpty());
}

void TestExample::exitClosesTheWindow()
{
    ExampleWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The first entry of the File menu, found by its object name, must close the window.
    window.findChild<QAction *>(QStringLiteral("MenuL2_File_0"))->trigger();
    QVERIFY(!window.isVisible());
}

void TestExample::sendArguments()
{
    ExampleWindow window;
    // Text from before, which the press must clear.
    receive(window)->setPlainText(QStringLiteral("an earlier reply"));
    press(window);

    QCOMPARE(m_gateway->calls.size(), 1);
    const ScriptedGateway::Call &call = m_gateway->calls.first();
    QCOMPARE(call.operation, QStringLiteral("ZEBSendPrivate"));
    const QVariantList &args = call.args;
    // Thirteen arguments; the first is not checked here.
    QCOMPARE(args.size(), 13);
    QVERIFY(qobject_cast<CallBackClass *>(call.callback));
    // The callback is parented to the window, so Qt deletes it along with the window.
    QCOMPARE(call.callback->parent(), &window);
    QCOMPARE(args.at(1), QVariant(QStringLiteral("test_example"))); // the executable's name
    QCOMPARE(args.at(2), QVariant(QStringLiteral("JOR")));
    QCOMPARE(args.at(3), QVariant(QStringLiteral("INFO *")));
    QCOMPARE(args.at(4).typeId(), QMetaType::QString); // an empty text, not an empty variant
    QCOMPARE(args.at(4).toString(), QString());
    QCOMPARE(args.at(5).typeId(), QMetaType::Short); // the number 0, not the text
    QCOMPARE(args.at(5).value<qint16>(), qint16(0));
    QCOMPARE(args.at(6), QVariant(QStringLiteral("Tag")));
    QCOMPARE(args.at(7), QVariant(QStringLiteral("@@TERM")));
    QCOMPARE(args.at(8), QVariant(QStringLiteral("KEY.1")));
    QCOMPARE(args.at(9), QVariant(QStringLiteral("*")));
    QCOMPARE(args.at(10), QVariant(QStringLiteral("*")));
    QVERIFY(!args.at(11).isValid()); // the optional argument, left out
    QVERIFY(!args.at(12).isValid()); // RequestID, left out

    // The box is cleared and stays empty until a reply arrives.
    QCOMPARE(receive(window)->toPlainText(), QString());
}

void TestExample::nonzeroSendCodeLeavesTheBoxEmpty()
{
    // The send returns -3. The box stays empty and no message box opens, unlike the raised errors
    // in gatewayErrorReported.
    m_gateway->scripts[QStringLiteral("ZEBSendPrivate")].result = -3;
    ExampleWindow window;
    press(window);
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendPrivate")), 1);
    QCOMPARE(receive(window)->toPlainText(), QString());
    QVERIFY(!window.findChild<QMessageBox *>());
}

void TestExample::callbackAndClientReused()
{
    // Every client the factory makes is a double of its own, so the test sees how many were made.
    std::vector<ScriptedGateway *> made;
    // Replaces the factory so each client it makes is recorded. Three presses must make one client
    // and hand the same callback to all three sends, with one CallBackClass under the window.
    GatewayFactory::setClientMaker([&made]() -> std::unique_ptr<GatewayClient> {
        auto client = std::make_unique<ScriptedGateway>();
        made.push_back(client.get());
        return client;
    });

    ExampleWindow window;
    for (int i = 0; i < 3; ++i)
        press(window);

    QCOMPARE(made.size(), size_t(1));
    const QList<ScriptedGateway::Call> &calls = made.front()->calls;
    QCOMPARE(calls.size(), 3);
    QVERIFY(calls.at(0).callback);
    QCOMPARE(calls.at(1).callback, calls.at(0).callback);
    QCOMPARE(calls.at(2).callback, calls.at(0).callback);
    QCOMPARE(window.findChildren<CallBackClass *>().size(), 1);
}

void TestExample::replyBlock_data()
{
    QTest::addColumn<QVariantList>("reply");
    // The expected blocks use CR LF, with no space before = after ReplyStatus but one elsewhere,
    // and the reply text on its own line after Reply =. The shown time is stripped before
    // comparing.
    QTest::addColumn<QString>("expected");

    QTest::newRow("normal reply")
        << replyArguments(0, 0, QStringLiteral("JOR"), QStringLiteral("JOR INFO: 3 files"), QStringLiteral("0"),
                          QStringLiteral("Tag"), QStringLiteral("@@TERM"), QStringLiteral("*"), QStringLiteral("*"),
                          QStringLiteral("test_example"), QStringLiteral("RQ-42"))
        << QStringLiteral(" ZEBReplyPrivate Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n"
                          " RequestID = RQ-42\r\n CI = JOR\r\n CacheIndex = 0\r\n Tag = Tag\r\n Term = @@TERM\r\n"
                          " Vondrel = *\r\n Server = *\r\n Reply = \r\nJOR INFO: 3 files");
    // Empty texts leave every field empty, so the block ends with Reply = and its line break.
    QTest::newRow("all texts empty")
        << replyArguments(0, 0, {}, {}, {}, {}, {}, {}, {}, {}, {})
        << QStringLiteral(" ZEBReplyPrivate Complete \r\n ReplyStatus= 0\r\n ReplySubStatus = 0\r\n RequestID = "
                          "\r\n CI = \r\n CacheIndex = \r\n Tag = \r\n Term = \r\n Vondrel = \r\n Server = "
                          "\r\n Reply = \r\n");
    QTest::newRow("status -1, substatus 7")
        << replyArguments(-1, 7, QStringLiteral("JOR"), QStringLiteral("no such file"), QStringLiteral("12"),
                          QStringLiteral("T1"), QStringLiteral("TERM2"), QStringLiteral("V3"), QStringLiteral("S4"),
                          QStringLiteral("other"), QStringLiteral("7"))
        << QStringLiteral(" ZEBReplyPrivate Complete \r\n ReplyStatus= -1\r\n ReplySubStatus = 7\r\n"
                          " RequestID = 7\r\n CI = JOR\r\n CacheIndex = 12\r\n Tag = T1\r\n Term = TERM2\r\n"
                          " Vondrel = V3\r\n Server = S4\r\n Reply = \r\nno such file");
    // The qint16 limits are printed as they are, and line breaks inside the reply are kept.
    QTest::newRow("reply with line breaks and extreme numbers")
        << replyArguments(-32768, 32767, QStringLiteral("JOR"), QStringLiteral("a\r\nb\r\n\r\nd"), {}, {}, {}, {}, {},
                          {}, {})
        << QStringLiteral(" ZEBReplyPrivate Complete \r\n ReplyStatus= -32768\r\n ReplySubStatus = 32767\r\n"
                          " RequestID = \r\n CI = JOR\r\n CacheIndex = \r\n Tag = \r\n Term = \r\n Vondrel = "
                          "\r\n Server = \r\n Reply = \r\na\r\nb\r\n\r\nd");
}

void TestExample::replyBlock()
{
    QFETCH(QVariantList, reply);
    QFETCH(QString, expected);

    ExampleWindow window;
    press(window);
    // The press creates the callback that the reply is delivered to.
    QVERIFY(m_gateway->last());
    // Preset text shows that a reply replaces the box's content instead of adding to it.
    receive(window)->setPlainText(QStringLiteral("replaced, not appended to"));
    deliver(m_gateway->last()->callback, reply);
    QCOMPARE(shownWithoutTime(window), lines(expected));
}

// Two presses come before any reply. Each press clears the box, both send the same arguments
// through one callback, and the replies then arrive in order, each replacing the block.
void TestExample::twoPressesBeforeTheFirstReply()
{
    ExampleWindow window;
    receive(window)->setPlainText(QStringLiteral("old"));
    press(window);
    QCOMPARE(receive(window)->toPlainText(), QString());
    receive(window)->setPlainText(QStringLiteral("old again"));
    press(window);
    QCOMPARE(receive(window)->toPlainText(), QString());

    QCOMPARE(m_gateway->calls.size(), 2);
    QCOMPARE(m_gateway->calls.at(1).args, m_gateway->calls.at(0).args);
    QObject *callback = m_gateway->calls.at(0).callback;
    QCOMPARE(m_gateway->calls.at(1).callback, callback);

    // The reply to the first request still fills the box, then the second replaces it.
    deliver(callback, replyArguments(0, 0, QStringLiteral("JOR"), QStringLiteral("first"), {}, {}, {}, {}, {}, {},
                                     QStringLiteral("1")));
    // shownWithoutTime gives lines ending in LF, hence the \n in these checks.
    QVERIFY(shownWithoutTime(window).contains(QStringLiteral(" RequestID = 1\n")));
    QVERIFY(shownWithoutTime(window).endsWith(QStringLiteral(" Reply = \nfirst")));
    deliver(callback, replyArguments(0, 0, QStringLiteral("JOR"), QStringLiteral("second"), {}, {}, {}, {}, {}, {},
                                     QStringLiteral("2")));
    QVERIFY(shownWithoutTime(window).contains(QStringLiteral(" RequestID = 2\n")));
    QVERIFY(shownWithoutTime(window).endsWith(QStringLiteral(" Reply = \nsecond")));
    QVERIFY(!receive(window)->toPlainText().contains(QStringLiteral("first")));
}

void TestExample::replyDuringTheSend()
{
    // A library may answer before the send has returned; the reply must survive the send's return.
    ExampleWindow window;
    // The during hook runs inside the send, before it returns, and delivers a reply at that point.
    // The check below holds only if the press clears the box before sending, not after.
    auto &script = m_gateway->scripts[QStringLiteral("ZEBSendPrivate")];
    script.during = [this] {
        deliver(m_gateway->last()->callback, replyArguments(0, 0, QStringLiteral("JOR"), QStringLiteral("quick"), {},
                                                            {}, {}, {}, {}, {}, QStringLiteral("9")));
    };
    press(window);
    QVERIFY(shownWithoutTime(window).endsWith(QStringLiteral(" Reply = \nquick")));
}

void TestExample::gatewayErrorReported_data()
{
    // One row fails while creating the client, the other while sending. Either way the report
    // reads as the error number, a space and the error text.
    QTest::addColumn<bool>("failCreation");
    QTest::addColumn<QString>("report");
    QTest::newRow("creating the client") << true << QStringLiteral("429 Cannot create the gateway client");
    QTest::newRow("sending") << false << QStringLiteral("91 Object variable not set");
}

void TestExample::gatewayErrorReported()
{
    QFETCH(bool, failCreation);
    QFETCH(QString, report);

    if (failCreation) {
        GatewayFactory::setClientMaker([]() -> std::unique_ptr<GatewayClient> {
            throw GatewayError(429, QStringLiteral("Cannot create the gateway client"));
        });
    } else {
        auto &script = m_gateway->scripts[QStringLiteral("ZEBSendPrivate")];
        script.raiseNumber = 91;
        script.raiseText = QStringLiteral("Object variable not set");
    }

    ExampleWindow window;
    // Shown so that the error box can be visible and the window's own visibility can be checked
    // afterwards.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    press(window);

    auto *box = window.findChild<QMessageBox *>(QStringLiteral("ErrorBox"));
    QVERIFY(box);
    QCOMPARE(box->text(), report);
    QVERIFY(box->isVisible());
    QVERIFY(window.isVisible());
    // Deleted so the check at the end cannot find this box again.
    delete box;

    // The program goes on: once the library works again, the next press sends.
    if (failCreation)
        m_gateway = ScriptedGateway::install();
    else
        m_gateway->scripts.clear();
    // Counted from here so the check does not depend on whether the failed press was recorded.
    const int sentBefore = m_gateway->count(QStringLiteral("ZEBSendPrivate"));
    press(window);
    QCOMPARE(m_gateway->count(QStringLiteral("ZEBSendPrivate")), sentBefore + 1);
    QVERIFY(!window.findChild<QMessageBox *>(QStringLiteral("ErrorBox")));
}

// Builds the application object and runs the slots; the moc include serves the Q_OBJECT class
// defined in this .cpp file.
QTEST_MAIN(TestExample)
#include "test_example.moc"
