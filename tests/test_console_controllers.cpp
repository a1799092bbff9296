// The window's controllers without the window: each over a few widgets of its own and a fake of the
// small interfaces the main window implements, so what a controller asks of the window is all it
// gets.
#include "kelvo/console/console_state.h"
#include "kelvo/console/custom_list_rules.h"
#include "kelvo/control/activity_indicator.h"
#include "kelvo/control/console_handlers.h"
#include "kelvo/control/repeat_engine.h"
#include "kelvo/control/sweeper_picture.h"
#include "kelvo/request_list/custom_list.h"
#include "twips/twips_scale.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

// The window's handlers as a record of what the controller asked for.
class FakeConsole final : public ConsoleHandlers
{
public:
    void reportUnhandledError(const GatewayError &error) override { errors.append(error.report()); }
    void send_type_Click(int index) override { calls.append(QStringLiteral("select %1").arg(index)); }
    void selectListLine(int index, int position) override
    {
        calls.append(QStringLiteral("line %1 %2").arg(index).arg(position));
    }
    void ZEBSendOle_Click() override
    {
        calls.append(QStringLiteral("send"));
        if (sendRaises)
            throw GatewayError(GatewayErrors::ObjectMissing, QStringLiteral("Object variable not set"));
    }
    bool sendInProgress() const override { return busy; }

    QStringList calls;
    QStringList errors;
    bool busy = false;
    bool sendRaises = false;
};

class FakeGeometry final : public ConsoleGeometry
{
public:
    bool maximized() const override { return isMaximized; }
    qint32 outerWidthTwips() const override { return outer; }
    qint32 innerWidthTwips() const override { return inner; }
    void setOuterWidthTwips(qint32 width) override { widths.append(width); }
    const TwipsScale &twips() const override { return scale; }

    bool isMaximized = false;
    qint32 outer = 6390;
    qint32 inner = 6300;
    QList<qint32> widths;
    TwipsScale scale{1.0 / 15.0, 1.0 / 15.0}; // 15 twips a pixel
};

// The repeat engine's controls on a frame of their own.
struct RepeatControls
{
    QWidget frame;
    RepeatEngine::Controls controls;

    RepeatControls()
    {
        controls.RepeatCheck = new QCheckBox(&frame);
        controls.RepeatOne = new QRadioButton(&frame);
        controls.RepeatAll = new QRadioButton(&frame);
        controls.StopRepeat = new QPushButton(&frame);
        controls.timer1delay = new QLineEdit(QStringLiteral("1000"), &frame);
        controls.Timer1 = new QTimer(&frame);
        controls.Timer1->setSingleShot(true);
        controls.CustomRequestCk = new QCheckBox(&frame);
        for (QComboBox *&list : controls.send_type) {
            list = new QComboBox(&frame);
            list->setEditable(true);
        }
        controls.send_type[0]->addItems(
            {QStringLiteral("QDX INFO"), QStringLiteral("ZEB VARS"), QStringLiteral("SRV VARS")});
        controls.RepeatOne->setChecked(true);
    }
};

// The custom list's controls on a frame of their own, the session buttons disabled as at start-up.
struct CustomControls
{
    QWidget frame;
    CustomRequestList::Controls controls;

    CustomControls()
    {
        for (QComboBox *&list : controls.send_type) {
            list = new QComboBox(&frame);
            list->setEditable(true);
        }
        for (QToolButton *&button : controls.Maint_Btn)
            button = new QToolButton(&frame);
        controls.Custom_Btn = new QPushButton(QStringLiteral(">>"), &frame);
        controls.CustomRequestCk = new QCheckBox(&frame);
        controls.fraCustomRequests = new QGroupBox(&frame);
        for (QPushButton **button :
             {&controls.ConnectBtn, &controls.DisconnectBtn, &controls.cmdQDXStatus, &controls.cmdCancel}) {
            *button = new QPushButton(&frame);
            (*button)->setEnabled(false);
        }
    }
};

} // namespace

class TestConsoleControllers final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void indicatorDrawsOnItsPicture();
    void indicatorErrorsGoToTheWindow();
    void repeatTickSelectsAndSends();
    void repeatTickWaitsForASendUnderWay();
    void repeatSwitchDrivesItsControls();
    void repeatSendErrorGoesToTheWindow();
    void customButtonSizesTheWindow();
    void customAddSelectsThroughTheWindow();
};

void TestConsoleControllers::indicatorDrawsOnItsPicture()
{
    FakeConsole console;
    SweeperPicture picture;
    picture.resize(40, 40);
    SweeperState state;
    ActivityIndicator indicator(picture, state, console, []() { return qint32(5000); });

    indicator.start();
    QVERIFY(picture.isVisible());
    QVERIFY(picture.timer()->isActive());
    // The picture's own timer draws the frames into the state it was given.
    QTRY_VERIFY_WITH_TIMEOUT(state.FrameIndex >= 2, 10000);
    QImage blank(picture.canvas().size(), picture.canvas().format());
    blank.fill(Qt::white);
    QVERIFY(picture.canvas() != blank);
    QCOMPARE(state.SweepStartTick, 5000);

    // A click freezes the last frame; stop hides the picture.
    QTest::mouseClick(&picture, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!picture.timer()->isActive());
    QVERIFY(picture.isVisible());
    indicator.stop();
    QVERIFY(picture.isHidden());
    QVERIFY(console.errors.isEmpty());
}

void TestConsoleControllers::indicatorErrorsGoToTheWindow()
{
    FakeConsole console;
    SweeperPicture picture;
    picture.resize(40, 40);
    SweeperState state;
    ActivityIndicator indicator(picture, state, console, []() -> qint32 {
        throw GatewayError(GatewayErrors::Overflow, QStringLiteral("Overflow"));
    });

    indicator.start();
    // A tick whose clock raises reaches the window's error box and the timer keeps running.
    QTRY_VERIFY_WITH_TIMEOUT(!console.errors.isEmpty(), 10000);
    QCOMPARE(console.errors.first(), QStringLiteral("6 Overflow"));
    QVERIFY(picture.timer()->isActive());
    indicator.stop();
}

void TestConsoleControllers::repeatTickSelectsAndSends()
{
    FakeConsole console;
    RepeatControls ui;
    RepeatEngine engine(ui.controls, console);
    ui.controls.RepeatCheck->setChecked(true);
    ui.controls.RepeatAll->setChecked(true);
    ui.controls.send_type[0]->setCurrentIndex(2);
    ui.controls.Timer1->start();

    engine.Timer1_Timer();

    // "All" wraps round to the first line, runs the canned list's handler once more, then sends.
    QCOMPARE(ui.controls.send_type[0]->currentIndex(), 0);
    QCOMPARE(console.calls, (QStringList{QStringLiteral("select 0"), QStringLiteral("send")}));
    QVERIFY(!ui.controls.Timer1->isActive());

    // "One" sends the same request again.
    console.calls.clear();
    ui.controls.RepeatOne->setChecked(true);
    engine.Timer1_Timer();
    QCOMPARE(ui.controls.send_type[0]->currentIndex(), 0);
    QCOMPARE(console.calls, QStringList{QStringLiteral("send")});
}

void TestConsoleControllers::repeatTickWaitsForASendUnderWay()
{
    FakeConsole console;
    console.busy = true;
    RepeatControls ui;
    RepeatEngine engine(ui.controls, console);
    ui.controls.RepeatCheck->setChecked(true);
    ui.controls.RepeatAll->setChecked(true);
    ui.controls.send_type[0]->setCurrentIndex(0);

    engine.Timer1_Timer();

    QVERIFY(console.calls.isEmpty());
    QCOMPARE(ui.controls.send_type[0]->currentIndex(), 0);
    QVERIFY(ui.controls.Timer1->isActive());
    ui.controls.Timer1->stop();
}

void TestConsoleControllers::repeatSwitchDrivesItsControls()
{
    FakeConsole console;
    RepeatControls ui;
    RepeatEngine engine(ui.controls, console);
    QVERIFY(!ui.controls.RepeatOne->isEnabled());
    QVERIFY(!ui.controls.RepeatAll->isEnabled());

    ui.controls.RepeatCheck->setChecked(true);
    QVERIFY(ui.controls.StopRepeat->isEnabled());
    QVERIFY(ui.controls.RepeatOne->isEnabled());
    ui.controls.timer1delay->setText(QStringLiteral("250"));
    engine.DoRepeatCheck();
    QVERIFY(ui.controls.Timer1->isActive());
    QCOMPARE(ui.controls.Timer1->interval(), 250);

    ui.controls.StopRepeat->click();
    QVERIFY(!ui.controls.RepeatCheck->isChecked());
    QVERIFY(!ui.controls.Timer1->isActive());
    QVERIFY(!ui.controls.StopRepeat->isEnabled());
    QVERIFY(!ui.controls.RepeatAll->isEnabled());

    // A delay that is no number is the caller's to report.
    ui.controls.RepeatCheck->setChecked(true);
    ui.controls.timer1delay->setText(QStringLiteral("abc"));
    QVERIFY_THROWS_EXCEPTION(GatewayError, engine.DoRepeatCheck());
    QVERIFY(console.errors.isEmpty());
}

void TestConsoleControllers::repeatSendErrorGoesToTheWindow()
{
    FakeConsole console;
    console.sendRaises = true;
    RepeatControls ui;
    RepeatEngine engine(ui.controls, console);
    ui.controls.RepeatCheck->setChecked(true);
    ui.controls.timer1delay->setText(QStringLiteral("1"));
    engine.DoRepeatCheck();

    // The timer's own tick: what the send raises ends at the window's error box.
    QTRY_VERIFY_WITH_TIMEOUT(!console.errors.isEmpty(), 10000);
    QCOMPARE(console.errors, QStringList{QStringLiteral("91 Object variable not set")});
    QCOMPARE(console.calls, QStringList{QStringLiteral("send")});
}

void TestConsoleControllers::customButtonSizesTheWindow()
{
    FakeConsole console;
    FakeGeometry geometry;
    ConsoleState state;
    state.recordStartUp(0, 6390, 0);
    CustomControls ui;
    const CustomRequestList::Controls &controls = ui.controls;
    controls.fraCustomRequests->setGeometry(430, 10, 239, 100);
    CustomRequestList list(controls, state, console, geometry);

    controls.Custom_Btn->click();
    QCOMPARE(controls.Custom_Btn->text(), QStringLiteral("<<"));
    const qint32 wide = CustomListRules::widenedWidth(6390, 6300, 430 * 15, 239 * 15);
    QCOMPARE(geometry.widths, QList<qint32>{wide});
    for (QPushButton *button : {controls.ConnectBtn, controls.DisconnectBtn, controls.cmdQDXStatus, controls.cmdCancel})
        QVERIFY(button->isEnabled());

    controls.Custom_Btn->click();
    QCOMPARE(controls.Custom_Btn->text(), QStringLiteral(">>"));
    QCOMPARE(geometry.widths, (QList<qint32>{wide, 6390}));
    QVERIFY(!controls.ConnectBtn->isEnabled());

    // A maximized window is left as it is.
    geometry.isMaximized = true;
    controls.Custom_Btn->click();
    QCOMPARE(controls.Custom_Btn->text(), QStringLiteral(">>"));
    QCOMPARE(geometry.widths.size(), 2);

    // The switch runs the selection handler of the list now in use.
    controls.CustomRequestCk->setChecked(true);
    controls.CustomRequestCk->setChecked(false);
    QCOMPARE(console.calls, (QStringList{QStringLiteral("select 1"), QStringLiteral("select 0")}));
    QVERIFY(console.errors.isEmpty());
}

void TestConsoleControllers::customAddSelectsThroughTheWindow()
{
    FakeConsole console;
    FakeGeometry geometry;
    ConsoleState state;
    CustomControls ui;
    const CustomRequestList::Controls &controls = ui.controls;
    controls.send_type[0]->addItems({QStringLiteral("QDX INFO"), QStringLiteral("ZEB VARS")});
    controls.send_type[0]->setCurrentIndex(0);
    CustomRequestList list(controls, state, console, geometry);

    controls.Maint_Btn[size_t(MaintAction::Add)]->click();

    // The line is copied; the next canned line and the new entry are selected through the window.
    QCOMPARE(controls.send_type[1]->count(), 1);
    QCOMPARE(controls.send_type[1]->itemText(0), QStringLiteral("QDX INFO"));
    QCOMPARE(console.calls, (QStringList{QStringLiteral("line 0 1"), QStringLiteral("line 1 0")}));

    // Enter in the custom list's field adds what it holds as a new last entry.
    controls.send_type[1]->setEditText(QStringLiteral("SRV VARS"));
    QTest::keyClick(controls.send_type[1]->lineEdit(), Qt::Key_Return);
    QCOMPARE(controls.send_type[1]->count(), 2);
    QCOMPARE(controls.send_type[1]->itemText(1), QStringLiteral("SRV VARS"));
    QVERIFY(console.errors.isEmpty());
}

QTEST_MAIN(TestConsoleControllers)
#include "test_console_controllers.moc"
