// The console's main window at work: its size rule, keyboard and focus, and the procedures its
// controllers share.
#include "gateway/client/gateway_factory.h"
#include "gateway/core/gateway_error.h"
#include "kelvo/console/console_state.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/main_window.h"
#include "tests/support/console_window.h"
#include "tests/support/scripted_gateway.h"
#include "tests/support/widest_counters.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <memory>

class TestMainWindowHandlers final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Each test gets a new scripted gateway and a new window built after it, so no state carries
    // over between tests.
    void init();
    void cleanup();

    void shrinkingSnapsBack();
    void shrinkingOneSideKeepsTheOther();
    void minimizedWindowIsLeftAlone();

    void enterInCiSends_data();
    void enterInCiSends();
    void otherKeysReachCi();
    void sendButtonRunsSendHandler();
    void focusSelectsAll_data();
    void focusSelectsAll();
    void clickIntoFieldKeepsSelection();

    void decodeReplyStatusStopsIndicator();
    void activityIndicator();
    void doRepeatCheck_data();
    void doRepeatCheck();
    void elapsedTimeIsTheSystemTick();
    void clientContextNamesThisRun();
    void gatewayClientIsMadeOnce();
    void gatewayClientMissingIsAnError();
    void escapedErrorsAreShownAndTheWindowStays();
    void bannerShownAtStartAndClosedWithTheWindow();

    void exitEndsTheProgram();

private:
    // Kept for the test's length; cleanup removes it after the window is gone.
    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
    MainUi &ui() { return m_window->ui(); }
};

void TestMainWindowHandlers::init()
{
    // Sends from these tests reach a scripted gateway, never a real one.
    m_gateway = ScriptedGateway::install();
    m_window = std::make_unique<MainWindow>(quietOptions());
}

void TestMainWindowHandlers::cleanup()
{
    // The window goes first, before the gateway it may send through is uninstalled.
    m_window.reset();
    ScriptedGateway::uninstall();
}

// ---- window size ------------------------------------------------------------------------------------

void TestMainWindowHandlers::shrinkingSnapsBack()
{
    MainWindow &w = *m_window;
    const QSize startUp = w.size();
    // Lift the fixed border, as a window manager that ignores it would, and shrink.
    w.setMinimumSize(0, 0);
    w.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    w.resize(startUp.width() / 2, startUp.height() / 3);
    // QTRY because the snap back may arrive through later resize events.
    QTRY_COMPARE(w.size(), startUp);
    // The start-up size is the state's minimum, so the snapped-back size reads as exactly the
    // minimum in twips.
    QCOMPARE(w.outerWidthTwips(), int(w.state().MinWidth()));
    QCOMPARE(w.outerHeightTwips(), int(w.state().MinHeight()));
}

void TestMainWindowHandlers::shrinkingOneSideKeepsTheOther()
{
    MainWindow &w = *m_window;
    const QSize startUp = w.size();
    w.setOuterWidthTwips(MainWindow::RightColumnLeftTwips + 3585); // widened as ">>" does
    const int wide = w.width();
    QVERIFY(wide > startUp.width());
    // The widened window must show the custom-requests frame whole within its central widget.
    QVERIFY(w.centralWidget()->rect().contains(QRect(ui().fraCustomRequests->pos(), ui().fraCustomRequests->size())));
    w.setMinimumSize(0, 0);
    w.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Width kept, height halved: only the height may snap back.
    w.resize(wide, startUp.height() / 2);
    QTRY_COMPARE(w.height(), startUp.height());
    QCOMPARE(w.width(), wide);
}

void TestMainWindowHandlers::minimizedWindowIsLeftAlone()
{
    // The rule itself leaves a minimized size alone (ConsoleState::minimumSizeRule); here the window must
    // stay minimized and keep its size, and be held to the minimum once it is restored.
    MainWindow &w = *m_window;
    const QSize startUp = w.size();
    w.showMinimized();
    QTRY_VERIFY(w.isMinimized());
    // Lets pending state and resize events land before the window is checked.
    QCoreApplication::processEvents();
    QVERIFY(w.isMinimized());
    QCOMPARE(w.size(), startUp);
    w.setMinimumSize(0, 0);
    w.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    // Shrunk while minimized; the rule must leave this alone until the window is shown again.
    w.resize(startUp / 2);
    QCoreApplication::processEvents();
    QVERIFY(w.isMinimized());
    w.showNormal();
    QTRY_VERIFY(!w.isMinimized());
    // Once restored, the window is held to its start-up size again.
    QTRY_COMPARE(w.size(), startUp);
}

// ---- keyboard and focus -----------------------------------------------------------------------------

void TestMainWindowHandlers::enterInCiSends_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << int(Qt::Key_Enter);
}

void TestMainWindowHandlers::enterInCiSends()
{
    QFETCH(int, key);
    // Counts sends through the window's signal rather than through the gateway.
    QSignalSpy sent(m_window.get(), &MainWindow::sendInvoked);
    ui().CI->setText(QStringLiteral("HOV"));
    QTest::keyClick(ui().CI, Qt::Key(key));
    QCOMPARE(sent.count(), 1);
    // Enter sends without changing the CI text.
    QCOMPARE(ui().CI->text(), QStringLiteral("HOV"));
}

void TestMainWindowHandlers::otherKeysReachCi()
{
    QSignalSpy sent(m_window.get(), &MainWindow::sendInvoked);
    ui().CI->clear();
    QTest::keyClicks(ui().CI, QStringLiteral("mirt"));
    QTest::keyClick(ui().ZEBCommand, Qt::Key_Return); // Enter elsewhere sends nothing
    QCOMPARE(ui().CI->text(), QStringLiteral("mirt"));
    QCOMPARE(sent.count(), 0);
}

void TestMainWindowHandlers::sendButtonRunsSendHandler()
{
    QSignalSpy sent(m_window.get(), &MainWindow::sendInvoked);
    // The send button emits the same signal as Enter in CI.
    QTest::mouseClick(ui().ZEBSendOle, Qt::LeftButton);
    QCOMPARE(sent.count(), 1);
}

void TestMainWindowHandlers::focusSelectsAll_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("reason");
    // field is the object name of the box; reason is passed to setFocus.
    QTest::newRow("ZEBCommand, by code") << "ZEBCommand" << int(Qt::OtherFocusReason);
    QTest::newRow("CI, by code") << "CI" << int(Qt::OtherFocusReason);
    QTest::newRow("CI, by Tab") << "CI" << int(Qt::TabFocusReason);
    QTest::newRow("ZEBCommand, window activated") << "ZEBCommand" << int(Qt::ActiveWindowFocusReason);
}

void TestMainWindowHandlers::focusSelectsAll()
{
    QFETCH(QString, field);
    QFETCH(int, reason);
    m_window->activateWindow();
    // Focus reasons are only delivered to a window that is active.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    auto *edit = m_window->findChild<QLineEdit *>(field);
    edit->setText(QStringLiteral("SOME TEXT"));
    // Cleared first, so any selection found later comes from gaining the focus.
    edit->deselect();
    // Focus moves elsewhere first, so the setFocus below is a real change of focus.
    ui().QDXName->setFocus();
    QTRY_VERIFY(ui().QDXName->hasFocus());
    edit->setFocus(Qt::FocusReason(reason));
    QTRY_VERIFY(edit->hasFocus());
    QCOMPARE(edit->selectionStart(), 0);
    QCOMPARE(edit->selectedText(), QStringLiteral("SOME TEXT"));

    // Other boxes keep Qt's own behaviour: no selection for a focus given by code.
    ui().Vondrel->setText(QStringLiteral("VON"));
    ui().Vondrel->deselect();
    ui().Vondrel->setFocus(Qt::OtherFocusReason);
    QTRY_VERIFY(ui().Vondrel->hasFocus());
    QVERIFY(!ui().Vondrel->hasSelectedText());
}

void TestMainWindowHandlers::clickIntoFieldKeepsSelection()
{
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    for (QLineEdit *edit : {ui().CI, ui().ZEBCommand}) {
        edit->setText(QStringLiteral("HOV"));
        ui().QDXName->setFocus();
        QTRY_VERIFY(ui().QDXName->hasFocus());
        // A click 4 pixels from the right edge, halfway down, would leave the cursor at the end
        // with nothing selected if the click were handled as usual.
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 4, edit->height() / 2));
        QTRY_VERIFY(edit->hasFocus());
        QCOMPARE(edit->selectedText(), QStringLiteral("HOV"));
        // A second click in a box that already has the focus places the cursor as usual.
        QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 4, edit->height() / 2));
        // The box already had the focus, so this click clears the selection.
        QVERIFY(!edit->hasSelectedText());
    }
}

// ---- procedures -------------------------------------------------------------------------------------

void TestMainWindowHandlers::decodeReplyStatusStopsIndicator()
{
    MainWindow &w = *m_window;
    w.startActivityIndicator();
    QVERIFY(ui().SweeperPic->isVisible());
    const qint16 status = 3;
    const qint16 substatus = 19;
    // This status pair returns true, shows the status, paints the substatus panel red and counts
    // both a reply and a waited timeout.
    QVERIFY(w.DecodeReplyStatus(status, substatus));
    QVERIFY(!ui().SweeperPic->isVisible());
    QVERIFY(!ui().SweeperTimer->isActive());
    QCOMPARE(ui().pnlStatus->text(), QStringLiteral("3"));
    QCOMPARE(ui().pnlSubstatus->palette().color(QPalette::Window), QColor(255, 0, 0));
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 1"));
    QCOMPARE(ui().Timeouts->text(), QStringLiteral("Waited Timeouts: 1"));

    // Success still stops the indicator.
    w.startActivityIndicator();
    // Status 0 returns false and counts a reply but no timeout.
    QVERIFY(!w.DecodeReplyStatus(0, 5));
    QVERIFY(!ui().SweeperPic->isVisible());
    QCOMPARE(ui().RepliesRcvd->text(), QStringLiteral("Replies Received: 2"));
    QCOMPARE(ui().Timeouts->text(), QStringLiteral("Waited Timeouts: 1"));

    qint32 counter = 1000001;
    // BumpCounterByOne turns 1000001 into 1 rather than 1000002.
    MainWindow::BumpCounterByOne(counter);
    QCOMPARE(counter, 1);
    // With requests sent raised to 1000001, one more send reads back as 1 too.
    raiseCounters(w.state(), 1000001, w.state().RepliesReceived(), w.state().WaitedTimeouts());
    w.state().noteRequestSent();
    w.DisplayStats();
    QCOMPARE(ui().ReqSent->text(), QStringLiteral("Requests Sent: 1"));
}

void TestMainWindowHandlers::activityIndicator()
{
    MainWindow &w = *m_window;
    w.startActivityIndicator();
    QVERIFY(ui().SweeperPic->isVisible());
    QVERIFY(ui().SweeperPic->isEnabled());
    QVERIFY(ui().SweeperTimer->isActive());
    // It lies over the request box, not under it.
    const QObjectList stack = ui().fraStandardRequests->children();
    // Later children are drawn over earlier ones, so a higher index puts the picture over the
    // request box.
    QVERIFY(stack.indexOf(ui().SweeperPic) > stack.indexOf(ui().REQUEST));
    w.stopActivityIndicator();
    QVERIFY(!ui().SweeperPic->isVisible());
    QVERIFY(!ui().SweeperTimer->isActive());
}

void TestMainWindowHandlers::doRepeatCheck_data()
{
    QTest::addColumn<bool>("repeat");
    QTest::addColumn<QString>("delay");
    QTest::addColumn<bool>("armed");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("error");
    // The delay text is read only when repeat is on.
    QTest::newRow("repeat off") << false << "1000" << false << 1000 << 0;
    QTest::newRow("repeat on") << true << "250" << true << 250 << 0;
    QTest::newRow("blanks around") << true << " 40 " << true << 40 << 0;
    // A zero delay sets the interval to 0 but leaves the timer stopped.
    QTest::newRow("zero arms nothing") << true << "0" << false << 0 << 0;
    // Each error row leaves the timer stopped at an interval of 1000.
    QTest::newRow("letters") << true << "abc" << false << 1000 << GatewayErrors::TypeMismatch;
    QTest::newRow("too large") << true << "40000" << false << 1000 << GatewayErrors::Overflow;
}

void TestMainWindowHandlers::doRepeatCheck()
{
    QFETCH(bool, repeat);
    QFETCH(QString, delay);
    QFETCH(bool, armed);
    QFETCH(int, interval);
    QFETCH(int, error);
    ui().RepeatCheck->setChecked(repeat);
    ui().timer1delay->setText(delay);
    int raised = 0;
    try {
        m_window->DoRepeatCheck();
    } catch (const GatewayError &e) {
        // Stays 0 when DoRepeatCheck throws nothing.
        raised = e.number();
    }
    QCOMPARE(raised, error);
    QCOMPARE(ui().Timer1->isActive(), armed);
    QCOMPARE(ui().Timer1->interval(), interval);
}

void TestMainWindowHandlers::elapsedTimeIsTheSystemTick()
{
    // The tick counts milliseconds since boot; compare with Qt's monotonic clock, wrapping as 32 bits.
    QElapsedTimer clock;
    clock.start();
    // Milliseconds since the monotonic reference, cut to 32 bits and read as signed, the same way
    // the tick is read.
    const qint32 reference = qint32(quint32(quint64(clock.msecsSinceReference())));
    const qint32 tick = MainWindow::GetElapsedTime();
    // The difference is taken in unsigned 32-bit arithmetic and read back as signed, so a wrap
    // between the two readings still gives a small number.
    QVERIFY2(qAbs(qint32(quint32(tick) - quint32(reference))) < 1000,
             qPrintable(QStringLiteral("%1 vs %2").arg(tick).arg(reference)));
    const qint32 later = MainWindow::GetElapsedTime();
    // The second reading must not come before the first, also across a wrap.
    QVERIFY(qint32(quint32(later) - quint32(tick)) >= 0);
}

void TestMainWindowHandlers::clientContextNamesThisRun()
{
    // Program base name, a dot, then the tick the state noted at start-up.
    const QString expected = QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName() + QLatin1Char('.')
                             + QString::number(m_window->state().StartTick());
    QCOMPARE(m_window->clientContext(), expected);
    QVERIFY(m_window->clientContext().startsWith(QStringLiteral("test_main_window_handlers.")));
}

void TestMainWindowHandlers::gatewayClientIsMadeOnce()
{
    int made = 0;
    const auto scripted = ScriptedGateway::install();
    // The maker counts how many clients are made; scripted stays alive inside it for the whole
    // test.
    GatewayFactory::setClientMaker([&made, scripted]() {
        ++made;
        return std::unique_ptr<GatewayClient>(new ScriptedGateway);
    });
    // No client exists before the first request for one.
    QVERIFY(!m_window->state().QDXObj());
    GatewayClient &first = m_window->gatewayClient();
    GatewayClient &second = m_window->gatewayClient();
    QCOMPARE(&first, &second);
    QCOMPARE(made, 1);
    // The state holds the same client that gatewayClient returns.
    QCOMPARE(m_window->state().QDXObj(), &first);
}

void TestMainWindowHandlers::gatewayClientMissingIsAnError()
{
    // A maker that returns no client.
    GatewayFactory::setClientMaker([]() { return std::unique_ptr<GatewayClient>(); });
    int number = 0;
    try {
        m_window->gatewayClient();
    } catch (const GatewayError &error) {
        number = error.number();
    }
    QCOMPARE(number, GatewayErrors::ObjectMissing);
}

void TestMainWindowHandlers::escapedErrorsAreShownAndTheWindowStays()
{
    QSignalSpy reported(m_window.get(), &MainWindow::unhandledErrorReported);
    // guarded catches the error, reports its number and text through the signal, and shows a
    // message box while the window stays open.
    m_window->guarded([]() { throw GatewayError(GatewayErrors::TypeMismatch, QStringLiteral("Type mismatch")); });
    QCOMPARE(reported.count(), 1);
    QCOMPARE(reported.at(0).at(0).toInt(), GatewayErrors::TypeMismatch);
    QCOMPARE(reported.at(0).at(1).toString(), QStringLiteral("Type mismatch"));
    auto *box = m_window->findChild<QMessageBox *>(QStringLiteral("unhandledErrorBox"));
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QVERIFY(box->text().contains(QStringLiteral("13")));
    QVERIFY(box->text().contains(QStringLiteral("Type mismatch")));
    QVERIFY(m_window->isVisible());
    // Closed, so the next report starts with no box on screen.
    box->accept();

    // Any other std exception is reported too, with its what() text.
    m_window->guarded([]() { throw std::runtime_error("out of range"); });
    QCOMPARE(reported.count(), 2);
    QCOMPARE(reported.at(1).at(1).toString(), QStringLiteral("out of range"));

    // A handler wired to a control is guarded too: a bad delay in DoRepeatCheck reaches the box.
    ui().RepeatCheck->setChecked(true);
    ui().timer1delay->setText(QStringLiteral("x"));
    m_window->guarded([this]() { m_window->DoRepeatCheck(); });
    QCOMPARE(reported.count(), 3);
    QCOMPARE(reported.at(2).at(0).toInt(), GatewayErrors::TypeMismatch);
    QVERIFY(m_window->isVisible());
}

void TestMainWindowHandlers::bannerShownAtStartAndClosedWithTheWindow()
{
    MainWindow::Options options;
    options.showBanner = true;
    auto window = std::make_unique<MainWindow>(options);
    // QPointer becomes null once the banner is deleted, which the last check below relies on.
    QPointer<AboutWindow> banner = window->banner();
    QVERIFY(banner);
    QVERIFY(banner->isVisible());
    QVERIFY(banner->ui().tmrUnload->isActive());
    QVERIFY(window->isVisible());
    // Start-up did not wait for the banner.
    QCOMPARE(window->ui().send_type[0]->currentText(), QStringLiteral("QDX INFO"));
    window->close();
    QVERIFY(!window->isVisible());
    // QTRY, since deleting the banner may wait for the event loop.
    QTRY_VERIFY(banner.isNull());
}

void TestMainWindowHandlers::exitEndsTheProgram()
{
    // Run last: it drives the application's event loop to its end.
    QPointer<QWidget> other = new QWidget;
    other->setAttribute(Qt::WA_DeleteOnClose);
    other->show();
    // Triggers the first File menu action once exec below has started the event loop.
    QTimer::singleShot(0, m_window.get(), [this]() { ui().MenuL2_File[0]->trigger(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Ends the loop with 99 after 20 seconds, so a hang fails the code check instead of blocking
    // the run.
    connect(&watchdog, &QTimer::timeout, qApp, []() { QCoreApplication::exit(99); });
    watchdog.start(20000);
    const int code = QCoreApplication::exec();
    watchdog.stop();
    QCOMPARE(code, 0);
    QVERIFY(!m_window->isVisible());
    // Either deleted by its close or at least hidden.
    QVERIFY(other.isNull() || !other->isVisible());
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY2(!top->isVisible(), qPrintable(top->objectName()));
    // Exit also stops both of the window's timers.
    QVERIFY(!ui().Timer1->isActive());
    QVERIFY(!ui().SweeperTimer->isActive());
}

// Widgets are built, so a QApplication is needed.
QTEST_MAIN(TestMainWindowHandlers)
#include "test_main_window_handlers.moc"
