// The custom request list in the console's window: its buttons, Enter in its field and its switch.
#include "kelvo/main_window.h"
#include "kelvo/request_list/custom_list.h"
#include "tests/support/scripted_gateway.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

// Reads every item's text in row order, so whole lists can be compared in one check.
QStringList entries(const QComboBox *list)
{
    QStringList result;
    for (int row = 0; row < list->count(); ++row)
        result << list->itemText(row);
    return result;
}

// The QSignalBlocker stops the combo box from emitting while items and selection are replaced, so
// setting up a case runs no list handler.
void setEntries(QComboBox *list, const QStringList &lines, int selected)
{
    const QSignalBlocker blocker(list);
    list->clear();
    list->addItems(lines);
    list->setCurrentIndex(selected);
}

// Sample lines of a kind word followed by a command word. After a selection, the checks below
// expect the command field to show that second word.
const QString A = QStringLiteral("QDX INFO");
const QString B = QStringLiteral("ZEB LISTDEV DISK");
const QString C = QStringLiteral("SRV VARS");

} // namespace

// Drives a real MainWindow over a scripted gateway by clicking buttons and sending keys. It counts
// requestLineSelected emissions to see which list's handler ran and how often.
class TestCustomList final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void buttonsCarryTheirPictures();
    void widenAndNarrow();
    void widenWhileMaximizedDoesNothing();
    void addWalksTheCannedList();
    void addAtTheLastCannedLine();
    void addWithTypedCannedText_data();
    void addWithTypedCannedText();
    void addAfterExistingEntries();
    void remove_data();
    void remove();
    void clear_data();
    void clear();
    void move_data();
    void move();
    void enter_data();
    void enter();
    void enterTwiceAddsTwoEntries();
    void leavingTheFieldKeepsTheSelection();
    void enterInCannedAddsNothing_data();
    void enterInCannedAddsNothing();
    void otherKeysReachTheField();
    void useCustomListSwitch();

private:
    // send_type index 0 is the canned list and index 1 the custom list. The spy's first argument
    // reports the same index.
    QComboBox *canned() const { return m_window->ui().send_type[0]; }
    QComboBox *custom() const { return m_window->ui().send_type[1]; }
    // Maint_Btn is indexed by the MaintAction value, so each action clicks its own tool button.
    void clickMaint(MaintAction action) { QTest::mouseClick(m_window->ui().Maint_Btn[size_t(action)], Qt::LeftButton); }

    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
    // Each recorded emission's first argument is the index of the list whose line was selected.
    std::unique_ptr<QSignalSpy> m_runs;
};

// ---- window -----------------------------------------------------------------------------------------

void TestCustomList::init()
{
    // The gateway is installed before the window is built. cleanup tears things down in the
    // reverse order.
    m_gateway = ScriptedGateway::install();
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
    // A fresh spy for every test, so each slot's counts start at zero.
    m_runs = std::make_unique<QSignalSpy>(m_window.get(), &MainWindow::requestLineSelected);
}

void TestCustomList::cleanup()
{
    // The spy goes first because it watches the window. The gateway is uninstalled only after the
    // window is destroyed.
    m_runs.reset();
    m_window.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestCustomList::buttonsCarryTheirPictures()
{
    MainUi &ui = m_window->ui();
    // Each button's object name suffix, tooltip and accessible name all come from its own index.
    for (int index = 0; index < MaintActionCount; ++index) {
        QToolButton *button = ui.Maint_Btn[size_t(index)];
        QCOMPARE(button->objectName(), QStringLiteral("Maint_Btn_%1").arg(index));
        QVERIFY(!button->icon().isNull());
        // The button has an icon and no caption, so its name is carried by the tooltip and the
        // accessible name.
        QVERIFY(button->text().isEmpty());
        QCOMPARE(button->toolTip(), maintButtonName(index));
        QCOMPARE(button->accessibleName(), maintButtonName(index));
        // The picture fits inside the square button.
        QVERIFY(button->iconSize().width() < button->width());
        QVERIFY(button->iconSize().height() < button->height());
        // The icon must fill at least two thirds of the button's width yet stay inside it. For a
        // 30-pixel button that means 20 to 29 pixels.
        QVERIFY(button->iconSize().width() >= button->width() * 2 / 3);
    }
    // The lists never insert the edit text on their own.
    QCOMPARE(canned()->insertPolicy(), QComboBox::NoInsert);
    // With NoInsert the combo boxes never add their edit text themselves. The window's own
    // handling decides what Enter does.
    QCOMPARE(custom()->insertPolicy(), QComboBox::NoInsert);
}

void TestCustomList::widenAndNarrow()
{
    MainUi &ui = m_window->ui();
    // These session buttons are disabled in the narrow window and enabled only while it is
    // widened.
    const QList<QPushButton *> session{ui.ConnectBtn, ui.DisconnectBtn, ui.cmdQDXStatus, ui.cmdCancel};
    const qint32 minWidth = m_window->state().MinWidth();
    const int height = m_window->height();
    QCOMPARE(ui.Custom_Btn->text(), QStringLiteral(">>"));
    // At start the outer width in twips equals the recorded minimum width. The custom frames begin
    // at or past the inner area's right edge, so they are out of view.
    QCOMPARE(m_window->outerWidthTwips(), minWidth);
    // The right-hand frames lie beyond the normal window.
    QVERIFY(ui.fraCustomRequests->x() >= m_window->centralWidget()->width());
    for (QPushButton *button : session)
        QVERIFY(!button->isEnabled());

    // The >> click widens the window and flips the caption to <<.
    QTest::mouseClick(ui.Custom_Btn, Qt::LeftButton);
    QCOMPARE(ui.Custom_Btn->text(), QStringLiteral("<<"));
    for (QPushButton *button : session)
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    // The inner area now ends at the right edge of the frames, and the minimum-size rule keeps it so.
    const QRect frame = ui.fraCustomRequests->geometry();
    // QTRY_COMPARE waits because the resize may land only after further events.
    QTRY_COMPARE(m_window->centralWidget()->width(), frame.x() + frame.width());
    // The current widths and the frame's position are fed back into widenedWidth, converted to
    // twips. The result must equal the current width, so the window already sits at the rule's
    // result.
    QCOMPARE(m_window->outerWidthTwips(),
             CustomListRules::widenedWidth(m_window->outerWidthTwips(), m_window->innerWidthTwips(),
                                           m_window->twips().fromPixelsX(frame.x()),
                                           m_window->twips().fromPixelsX(frame.width())));
    QVERIFY(m_window->outerWidthTwips() > minWidth);
    // The session and control frames stay flush with the widened inner area's right edge.
    for (QGroupBox *right : {ui.fraSession, ui.fraControl})
        QCOMPARE(right->x() + right->width(), m_window->centralWidget()->width());
    // Events are flushed and the width is checked again, so the minimum-size rule run by those
    // events keeps the widened width.
    QCoreApplication::processEvents();
    QCOMPARE(m_window->centralWidget()->width(), frame.x() + frame.width());
    QCOMPARE(m_window->height(), height);

    // The << click narrows back to the minimum width and disables the session buttons again. The
    // height does not change in either direction.
    QTest::mouseClick(ui.Custom_Btn, Qt::LeftButton);
    QCOMPARE(ui.Custom_Btn->text(), QStringLiteral(">>"));
    for (QPushButton *button : session)
        QVERIFY(!button->isEnabled());
    QTRY_COMPARE(m_window->outerWidthTwips(), minWidth);
    QCoreApplication::processEvents();
    QCOMPARE(m_window->outerWidthTwips(), minWidth);
    QCOMPARE(m_window->height(), height);

    // Nothing here selects a line.
    QCOMPARE(m_runs->count(), 0);
}

void TestCustomList::widenWhileMaximizedDoesNothing()
{
    MainUi &ui = m_window->ui();
    // Each case maximizes the window: first from the narrow state, then after widening it.
    for (const bool widenedFirst : {false, true}) {
        if (widenedFirst) {
            // The window is restored before the widening click, because a click while maximized
            // changes nothing.
            m_window->setWindowState(Qt::WindowNoState);
            QTest::mouseClick(ui.Custom_Btn, Qt::LeftButton);
            QCOMPARE(ui.Custom_Btn->text(), QStringLiteral("<<"));
        }
        m_window->setWindowState(Qt::WindowMaximized);
        QVERIFY(m_window->isMaximized());
        QCoreApplication::processEvents();
        const QSize size = m_window->size();
        const QString caption = ui.Custom_Btn->text();
        const bool enabled = ui.ConnectBtn->isEnabled();

        // While maximized, the click leaves the caption, the size and the session buttons as they
        // were.
        QTest::mouseClick(ui.Custom_Btn, Qt::LeftButton);
        QCoreApplication::processEvents();
        QCOMPARE(ui.Custom_Btn->text(), caption);
        QCOMPARE(m_window->size(), size);
        for (QPushButton *button : {ui.ConnectBtn, ui.DisconnectBtn, ui.cmdQDXStatus, ui.cmdCancel})
            QCOMPARE(button->isEnabled(), enabled);
    }
}

void TestCustomList::addWalksTheCannedList()
{
    MainUi &ui = m_window->ui();
    // The test starts on the canned line QDX INFO and keeps the whole canned list to compare
    // against.
    const int start = canned()->currentIndex();
    QCOMPARE(canned()->currentText(), QStringLiteral("QDX INFO"));
    const QStringList canon = entries(canned());

    for (int step = 1; step <= 3; ++step) {
        m_runs->clear();
        // Each Add appends the current canned line to the custom list and moves the canned
        // selection down one.
        clickMaint(MaintAction::Add);
        // The canned list moves on, then the new entry is selected, each handler running once.
        QCOMPARE(m_runs->count(), 2);
        // The canned list's handler runs first, for the advanced line, and then the custom list's,
        // for the new entry.
        QCOMPARE(m_runs->at(0).at(0).toInt(), 0);
        QCOMPARE(m_runs->at(1).at(0).toInt(), 1);
        // After step n the custom list holds the n canned lines from start on. After step 2, for
        // example, it holds canned lines start and start + 1.
        QCOMPARE(entries(custom()), canon.mid(start, step));
        QCOMPARE(canned()->currentIndex(), start + step);
        QCOMPARE(custom()->currentIndex(), step - 1);
        QCOMPARE(custom()->currentText(), canon.at(start + step - 1));
    }
    // The request fields show the added line, "QDX VERSION", not the next canned one.
    QCOMPARE(canon.at(start + 2), QStringLiteral("QDX VERSION"));
    // The kind and command come from QDX VERSION at start + 2, the last line added, while the
    // canned list already shows start + 3.
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("QDX"));
    // The command field shows the added line's second word, so the custom selection was handled
    // last.
    QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("VERSION"));
    QCOMPARE(canned()->currentText(), canon.at(start + 3));
    // Flushing events brings no third emission, so no handler was queued.
    QCoreApplication::processEvents();
    QCOMPARE(m_runs->count(), 2);
}

void TestCustomList::addAtTheLastCannedLine()
{
    // With the last canned line selected, there is no next line for Add to move to.
    const int last = canned()->count() - 1;
    m_window->selectListLine(0, last);
    const QString line = canned()->itemText(last);
    const QString command = m_window->ui().ZEBCommand->text();
    m_runs->clear();

    clickMaint(MaintAction::Add);
    // The line is still appended and shown, but it is left unselected at -1. The canned selection
    // stays put and no handler runs, so the command field keeps its text.
    QCOMPARE(entries(custom()), QStringList{line});
    QCOMPARE(custom()->currentText(), line);
    QCOMPARE(custom()->currentIndex(), -1);
    QCOMPARE(canned()->currentIndex(), last);
    QCOMPARE(m_runs->count(), 0);
    QCOMPARE(m_window->ui().ZEBCommand->text(), command);
}

void TestCustomList::addWithTypedCannedText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("no canned line") << "ZEB PRIVATE MINE CPU 9";
    QTest::newRow("another canned line") << "ZEB VARS";
    QTest::newRow("emptied") << "";
}

void TestCustomList::addWithTypedCannedText()
{
    QFETCH(QString, typed);
    // B is selected in the custom list before the canned edit text is replaced.
    setEntries(custom(), {A, B}, 1);
    const int cannedBefore = canned()->currentIndex();
    // Add copies the canned edit text, not the selected canned item.
    canned()->setEditText(typed);

    clickMaint(MaintAction::Add);
    // The text is appended as it is, even when it is empty or names another canned line, and the
    // custom selection stays on index 1.
    QCOMPARE(entries(custom()), (QStringList{A, B, typed}));
    QCOMPARE(custom()->currentText(), typed);
    QCOMPARE(custom()->currentIndex(), 1);
    QCOMPARE(canned()->currentIndex(), cannedBefore);
    // The canned list neither advances nor restores its item's text, so no handler runs.
    QCOMPARE(canned()->currentText(), typed);
    QCOMPARE(m_runs->count(), 0);
}

void TestCustomList::addAfterExistingEntries()
{
    setEntries(custom(), {A, B}, 0);
    m_window->selectListLine(0, 10);
    const QString line = canned()->itemText(10);
    m_runs->clear();

    clickMaint(MaintAction::Add);
    // The new line goes after the existing entries, not in sorted order. It is selected at index 2
    // while the canned list advances to 11.
    QCOMPARE(entries(custom()), (QStringList{A, B, line}));
    QCOMPARE(custom()->currentIndex(), 2);
    QCOMPARE(canned()->currentIndex(), 11);
    QCOMPARE(m_runs->count(), 2);
}

void TestCustomList::remove_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("typed"); // empty: the selected entry's text is shown
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("selectedAfter");
    QTest::addColumn<int>("runs");

    const QStringList abc{A, B, C};
    // With no selection, Remove changes nothing and runs no handler.
    QTest::newRow("nothing selected") << abc << -1 << QString() << abc << -1 << 0;
    // Removing the only entry leaves an empty list with no selection, so no handler runs.
    QTest::newRow("the only entry") << QStringList{A} << 0 << QString() << QStringList() << -1 << 0;
    // After a removal the first remaining entry is selected and its handler runs once. Removing B
    // from A, B, C leaves A, C with index 0.
    QTest::newRow("first") << abc << 0 << QString() << QStringList{B, C} << 0 << 1;
    QTest::newRow("middle") << abc << 1 << QString() << QStringList{A, C} << 0 << 1;
    QTest::newRow("last") << abc << 2 << QString() << QStringList{A, B} << 0 << 1;
    // Of two equal lines, the one at the selected index 1 is removed.
    QTest::newRow("one of two equal") << QStringList{A, A} << 1 << QString() << QStringList{A} << 0 << 1;
    // When the edit text differs from the selected entry, Remove does nothing even though an entry
    // is selected.
    QTest::newRow("text typed over the selection") << abc << 1 << "ZEB VARS" << abc << 1 << 0;
}

void TestCustomList::remove()
{
    QFETCH(QStringList, before);
    QFETCH(int, selected);
    QFETCH(QString, typed);
    QFETCH(QStringList, after);
    QFETCH(int, selectedAfter);
    QFETCH(int, runs);

    setEntries(custom(), before, selected);
    // Only the row that types over the selection sets edit text. In the other rows the selected
    // entry's text is shown.
    if (!typed.isEmpty())
        custom()->setEditText(typed);
    clickMaint(MaintAction::Remove);
    QCOMPARE(entries(custom()), after);
    QCOMPARE(custom()->currentIndex(), selectedAfter);
    QCOMPARE(m_runs->count(), runs);
    if (runs > 0) {
        // The handler that ran is the custom list's, index 1.
        QCOMPARE(m_runs->at(0).at(0).toInt(), 1);
        // The first entry now fills the request fields.
        QCOMPARE(custom()->currentText(), after.first());
        // The command field holds the second space-separated word, for example LISTDEV for ZEB
        // LISTDEV DISK.
        QCOMPARE(m_window->ui().ZEBCommand->text(), after.first().section(QLatin1Char(' '), 1, 1));
    }
    if (after.isEmpty())
        QCOMPARE(custom()->currentText(), QString());
    // Flushing events brings no queued emission.
    QCoreApplication::processEvents();
    QCOMPARE(m_runs->count(), runs);
}

void TestCustomList::clear_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("selected");
    QTest::newRow("three, one selected") << QStringList{A, B, C} << 1;
    QTest::newRow("nothing selected") << QStringList{A, B} << -1;
    QTest::newRow("already empty") << QStringList() << -1;
}

void TestCustomList::clear()
{
    QFETCH(QStringList, before);
    QFETCH(int, selected);
    setEntries(custom(), before, selected);
    // Clear runs no handler, so the command field should keep this text.
    const QString command = m_window->ui().ZEBCommand->text();

    clickMaint(MaintAction::Clear);
    QCOMPARE(custom()->count(), 0);
    QCOMPARE(custom()->currentIndex(), -1);
    QCOMPARE(custom()->currentText(), QString());
    QCOMPARE(m_runs->count(), 0);
    QCOMPARE(m_window->ui().ZEBCommand->text(), command);
    // The canned list keeps its 34 lines; only the custom list is emptied.
    QCOMPARE(canned()->count(), 34);
}

void TestCustomList::move_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("selected");
    QTest::addColumn<int>("action");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<int>("selectedAfter");

    // MaintAction values travel as int columns and are cast back when the button is clicked.
    const int up = int(MaintAction::MoveUp);
    const int down = int(MaintAction::MoveDown);
    const QStringList abc{A, B, C};
    // Move swaps the selected entry with its neighbour and the selection follows it. Down on index
    // 0 of A, B, C gives B, A, C with index 1.
    QTest::newRow("down on the first of three") << abc << 0 << down << QStringList{B, A, C} << 1;
    QTest::newRow("down in the middle") << abc << 1 << down << QStringList{A, C, B} << 2;
    // At either end, or with nothing selected, the list and the index stay as they were.
    QTest::newRow("down on the last") << abc << 2 << down << abc << 2;
    QTest::newRow("up on the first") << abc << 0 << up << abc << 0;
    QTest::newRow("up in the middle") << abc << 1 << up << QStringList{B, A, C} << 0;
    QTest::newRow("up on the last") << abc << 2 << up << QStringList{A, C, B} << 1;
    QTest::newRow("down, nothing selected") << abc << -1 << down << abc << -1;
    QTest::newRow("up, nothing selected") << abc << -1 << up << abc << -1;
    QTest::newRow("down on the only entry") << QStringList{A} << 0 << down << QStringList{A} << 0;
    QTest::newRow("down on the first of two") << QStringList{A, B} << 0 << down << QStringList{B, A} << 1;
    QTest::newRow("up on the second of two") << QStringList{A, B} << 1 << up << QStringList{B, A} << 0;
    // The entry at the selected index moves, not the first equal line: the A at index 1 moves
    // below B.
    QTest::newRow("down among equal lines") << QStringList{A, A, B} << 1 << down << QStringList{A, B, A} << 2;
}

void TestCustomList::move()
{
    QFETCH(QStringList, before);
    QFETCH(int, selected);
    QFETCH(int, action);
    QFETCH(QStringList, after);
    QFETCH(int, selectedAfter);

    MainUi &ui = m_window->ui();
    setEntries(custom(), before, selected);
    // The typed command shows whether a handler refilled the request fields.
    ui.ZEBCommand->setText(QStringLiteral("typed"));
    clickMaint(MaintAction(action));

    QCOMPARE(entries(custom()), after);
    QCOMPARE(custom()->currentIndex(), selectedAfter);
    // A move is seen as the list changing, and each such row expects exactly one handler run.
    const bool moved = after != before;
    QCOMPARE(m_runs->count(), moved ? 1 : 0);
    if (moved) {
        // The moved line is selected and fills the request fields.
        QCOMPARE(custom()->currentText(), before.at(selected));
        QCOMPARE(ui.ZEBCommand->text(), before.at(selected).section(QLatin1Char(' '), 1, 1));
    } else {
        // Without a move the typed text survives, so no handler filled the fields.
        QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("typed"));
    }
    QCoreApplication::processEvents();
    QCOMPARE(m_runs->count(), moved ? 1 : 0);
}

void TestCustomList::enter_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("text");    // what the edit field shows at Enter
    QTest::addColumn<bool>("toComboBox"); // the key sent to the combo box rather than its edit field
    QTest::addColumn<int>("key");

    // Each row expects Enter to append the edit text as a new last entry, even when it is empty or
    // repeats an entry in any case, while the earlier selection is kept.
    QTest::newRow("empty text, empty list") << QStringList() << -1 << "" << false << int(Qt::Key_Return);
    QTest::newRow("text, empty list") << QStringList() << -1 << "ZEB STATUS" << false << int(Qt::Key_Return);
    QTest::newRow("keypad Enter") << QStringList() << -1 << "ZEB STATUS" << false << int(Qt::Key_Enter);
    QTest::newRow("new text, entry selected") << QStringList{A, B} << 0 << "SRV VARS" << false << int(Qt::Key_Return);
    QTest::newRow("duplicate of the selected entry") << QStringList{A, B} << 0 << A << false << int(Qt::Key_Return);
    QTest::newRow("duplicate of another entry") << QStringList{A, B} << 0 << B << false << int(Qt::Key_Return);
    QTest::newRow("duplicate, other case")
        << QStringList{A, B} << 0 << "zeb listdev disk" << false << int(Qt::Key_Return);
    QTest::newRow("empty text, entry selected") << QStringList{A} << 0 << "" << false << int(Qt::Key_Return);
    // Keys sent to the combo box itself, rather than its line edit, give the same result.
    QTest::newRow("sent to the combo box") << QStringList{A, B} << 1 << B << true << int(Qt::Key_Return);
    QTest::newRow("sent to the combo box, empty list") << QStringList() << -1 << "" << true << int(Qt::Key_Enter);
}

void TestCustomList::enter()
{
    QFETCH(QStringList, before);
    QFETCH(int, selected);
    QFETCH(QString, text);
    QFETCH(bool, toComboBox);
    QFETCH(int, key);

    setEntries(custom(), before, selected);
    custom()->setEditText(text);
    const QString command = m_window->ui().ZEBCommand->text();
    // The static_cast only gives both branches of the conditional the same pointer type.
    QWidget *target = toComboBox ? static_cast<QWidget *>(custom()) : custom()->lineEdit();
    QTest::keyClick(target, Qt::Key(key));

    // One new last entry, whatever the combo box itself would do with Enter.
    QCOMPARE(entries(custom()), QStringList(before) << text);
    // The selection index stays where it was, so the appended entry is not selected and no handler
    // runs.
    QCOMPARE(custom()->currentIndex(), selected);
    QCOMPARE(custom()->currentText(), text);
    QCOMPARE(m_runs->count(), 0);
    QCOMPARE(m_window->ui().ZEBCommand->text(), command);
    QCOMPARE(canned()->count(), 34);
}

void TestCustomList::enterTwiceAddsTwoEntries()
{
    // With nothing selected, two Enters on the same text give two equal entries, and neither is
    // selected.
    custom()->setEditText(B);
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Return);
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Return);
    QCOMPARE(entries(custom()), (QStringList{B, B}));
    QCOMPARE(custom()->currentIndex(), -1);
    QCOMPARE(custom()->currentText(), B);
}

void TestCustomList::leavingTheFieldKeepsTheSelection()
{
    // The window must be active, so that the focus moves below really take place and leaving the
    // field happens.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    setEntries(custom(), {A, B}, 0);
    custom()->lineEdit()->setFocus();
    QTRY_VERIFY(custom()->lineEdit()->hasFocus());
    custom()->setEditText(B);
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Return);
    // Now entries 1 and 2 both equal the edit text B, while index 0, which is A, stays selected.
    QCOMPARE(entries(custom()), (QStringList{A, B, B}));

    // The edit text now equals entries 1 and 2; leaving the field selects neither.
    m_window->ui().QDXName->setFocus();
    QTRY_VERIFY(m_window->ui().QDXName->hasFocus());
    QCoreApplication::processEvents();
    // Losing focus does not match the edit text to an entry: the index stays 0 and the text stays
    // B.
    QCOMPARE(custom()->currentIndex(), 0);
    QCOMPARE(custom()->currentText(), B);
    QCOMPARE(m_runs->count(), 0);
}

void TestCustomList::enterInCannedAddsNothing_data()
{
    QTest::addColumn<QString>("typed"); // empty: the selected line is shown
    QTest::addColumn<bool>("toComboBox");
    QTest::newRow("selected line") << QString() << false;
    QTest::newRow("typed text") << "ZEB PRIVATE MINE CPU 9" << false;
    QTest::newRow("typed text, sent to the combo box") << "ZEB PRIVATE MINE CPU 9" << true;
}

void TestCustomList::enterInCannedAddsNothing()
{
    QFETCH(QString, typed);
    QFETCH(bool, toComboBox);
    // The custom list holds one entry, so any line moved over from the canned list would show as a
    // second entry.
    setEntries(custom(), {A}, 0);
    const int selected = canned()->currentIndex();
    if (!typed.isEmpty())
        canned()->setEditText(typed);
    const QString shown = canned()->currentText();

    // Enter on the canned list's line edit or on the combo box adds nothing to either list, and
    // changes neither the selection nor the shown text.
    QTest::keyClick(toComboBox ? static_cast<QWidget *>(canned()) : canned()->lineEdit(), Qt::Key_Return);
    QCOMPARE(canned()->count(), 34);
    QCOMPARE(entries(custom()), QStringList{A});
    QCOMPARE(canned()->currentIndex(), selected);
    QCOMPARE(canned()->currentText(), shown);
    QCOMPARE(m_runs->count(), 0);
}

void TestCustomList::otherKeysReachTheField()
{
    // With the focus really in the field, as the operator types.
    m_window->activateWindow();
    // Typing needs real focus, so the window is activated and waited on before the field takes
    // focus.
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    custom()->lineEdit()->setFocus();
    QTRY_VERIFY(custom()->lineEdit()->hasFocus());
    QTest::keyClicks(custom()->lineEdit(), QStringLiteral("zeb vars"));
    QCOMPARE(custom()->currentText(), QStringLiteral("zeb vars"));
    // Typing alone adds nothing; only Enter appends.
    QCOMPARE(custom()->count(), 0);
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Return);
    QCOMPARE(entries(custom()), QStringList{QStringLiteral("zeb vars")});
    // After Enter the field still holds its text, and Backspace edits it as usual.
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Backspace);
    QCOMPARE(custom()->currentText(), QStringLiteral("zeb var"));

    // What is typed is what Enter appends: nothing completes it from the entries.
    custom()->clearEditText();
    // "zeb v" is a prefix of the existing "zeb vars", yet it is appended as typed, so nothing
    // completes from the entries.
    QTest::keyClicks(custom()->lineEdit(), QStringLiteral("zeb v"));
    QCOMPARE(custom()->currentText(), QStringLiteral("zeb v"));
    QTest::keyClick(custom()->lineEdit(), Qt::Key_Return);
    QCOMPARE(entries(custom()), (QStringList{QStringLiteral("zeb vars"), QStringLiteral("zeb v")}));
}

void TestCustomList::useCustomListSwitch()
{
    MainUi &ui = m_window->ui();
    // Selecting ZEB LISTDEV TYPE 51 in the canned list fills the fields with LISTDEV and TYPE 51
    // and sets the kind to ZEB.
    m_window->selectListLine(0, canned()->findText(QStringLiteral("ZEB LISTDEV TYPE 51")));
    // Typed CI text shows whether the switch's handler refilled that field.
    ui.CI->setText(QStringLiteral("typed ci"));
    m_runs->clear();

    // An empty custom list: its handler runs on the empty selection; the kind stays "ZEB", whose
    // rule fills the fields from empty pieces.
    ui.CustomRequestCk->setChecked(true);
    // Checking the switch runs the custom list's handler once, even with nothing selected.
    QCOMPARE(m_runs->count(), 1);
    QCOMPARE(m_runs->at(0).at(0).toInt(), 1);
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("ZEB"));
    QCOMPARE(ui.ZEBCommand->text(), QString());
    QCOMPARE(ui.CI->text(), QString());
    QCOMPARE(ui.REQUEST->toPlainText(), QString());

    ui.CustomRequestCk->setChecked(false);
    // Unchecking runs the canned list's handler, which refills the fields from the canned line
    // that is still selected.
    QCOMPARE(m_runs->count(), 2);
    QCOMPARE(m_runs->at(1).at(0).toInt(), 0);
    QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("LISTDEV"));
    QCOMPARE(ui.REQUEST->toPlainText(), QStringLiteral("TYPE 51"));

    // With a selected custom line, and switched by the operator's click.
    setEntries(custom(), {C}, 0);
    // A real mouse click 8 pixels in and halfway down the check box toggles it the way an operator
    // would.
    QTest::mouseClick(ui.CustomRequestCk, Qt::LeftButton, {}, QPoint(8, ui.CustomRequestCk->height() / 2));
    QVERIFY(ui.CustomRequestCk->isChecked());
    QCOMPARE(m_runs->count(), 3);
    // Selecting SRV VARS sets the kind to SRV and the request text to VARS with a trailing space.
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("SRV"));
    QCOMPARE(ui.REQUEST->toPlainText(), QStringLiteral("VARS "));
    QCoreApplication::processEvents();
    // Flushing events brings no extra emission from the click.
    QCOMPARE(m_runs->count(), 3);
}

QTEST_MAIN(TestCustomList)
#include "test_custom_list.moc"
