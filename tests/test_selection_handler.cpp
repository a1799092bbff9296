/*
 * Exercises the main window's two request lists, index 0 (canned) and index 1 (custom), and checks
 * when requestLineSelected fires and which fields it fills. Each test builds a fresh scripted
 * gateway and window in init, with the custom list preloaded and nothing selected, and cleanup
 * tears both down in reverse order. Selections come either from code, through selectListLine or
 * setCurrentIndex, or from the operator, through the drop-down, arrow keys or typed text. A
 * QSignalSpy on requestLineSelected records each run, and runs() reduces it to the list index each
 * run reported, so one comparison checks both the count and the source.
 */
#include "kelvo/main_window.h"
#include "tests/support/line_fields.h"
#include "tests/support/scripted_gateway.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace LineFields;

namespace {

// Fills a list without running anything, as if it had been built earlier.
void setEntries(QComboBox *list, const QStringList &entries, int selected)
{
    // The blocker silences the list's signals for the whole function. Without it, clear, addItems
    // and setCurrentIndex would reach the window's handler, and the fill would count as runs
    // before a test even begins.
    const QSignalBlocker blocker(list);
    list->clear();
    list->addItems(entries);
    // A selected of -1 leaves the list with no line chosen. Byte rows use this for "from none".
    list->setCurrentIndex(selected);
}

// The operator opens the drop-down list and takes a line with the keyboard.
void chooseInDropDown(QComboBox *list, int row)
{
    // QTRY_VERIFY spins the event loop until the popup is really visible, so the key press below
    // reaches a shown view.
    list->showPopup();
    QAbstractItemView *view = list->view();
    QTRY_VERIFY(view->isVisible());
    // The model index uses the combo's modelColumn, so the highlighted row is the same row the
    // combo displays.
    view->setCurrentIndex(list->model()->index(row, list->modelColumn()));
    // Return in the popup commits the highlighted row the way an operator's keyboard choice does,
    // unlike a setCurrentIndex call.
    QTest::keyClick(view, Qt::Key_Return);
    // Waiting for the popup to close ensures the choice is committed before the caller inspects
    // currentIndex or the spy.
    QTRY_VERIFY(!view->isVisible());
}

// Keeps only the first argument of each recorded emission, which is the list index. For example,
// two runs from the custom list give {1, 1}.
QList<int> runs(const QSignalSpy &spy)
{
    QList<int> result;
    for (const QList<QVariant> &call : spy)
        result.append(call.at(0).toInt());
    return result;
}

} // namespace

class TestSelectionHandler final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void byCode_data();
    void byCode();
    void byOperator_data();
    void byOperator();
    void operatorReselectsRightAfterCode();
    void notChangedFieldsKeepOperatorText_data();
    void notChangedFieldsKeepOperatorText();
    void customListLineFillsFields();
    void enterInCannedEditRunsNothing();
    void typedTextSelectsNothing_data();
    void typedTextSelectsNothing();

private:
    // Index 0 is the canned list and index 1 is the custom list, as the row names of the data
    // tables use them.
    QComboBox *list(int index) const { return m_window->ui().send_type[size_t(index)]; }

    std::shared_ptr<ScriptedGateway> m_gateway;
    std::unique_ptr<MainWindow> m_window;
};

void TestSelectionHandler::init()
{
    // The gateway is installed before the window exists and is uninstalled only after cleanup has
    // destroyed the window.
    m_gateway = ScriptedGateway::install();
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
    // These three lines, with no selection, are the custom list every test starts from. Row 2 is
    // deliberately lower case: customListLineFillsFields relies on it to show which parts get
    // upper-cased.
    setEntries(
        list(1),
        {QStringLiteral("ZEB STATUS KASTRUM"), QStringLiteral("SRV VARS"), QStringLiteral("zeb private hov cpu 1")},
        -1);
}

void TestSelectionHandler::cleanup()
{
    // The window goes first, so it never outlives the gateway that was installed for it.
    m_window.reset();
    ScriptedGateway::uninstall();
    m_gateway.reset();
}

void TestSelectionHandler::byCode_data()
{
    // before is set silently, and position is the target. useSetCurrentIndex sends the selection
    // through the combo instead of selectListLine. The last two columns are the expected number of
    // runs and the resulting currentIndex.
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("useSetCurrentIndex");
    QTest::addColumn<int>("expectedRuns");
    QTest::addColumn<int>("expectedSelection");

    QTest::newRow("canned, another line") << 0 << 3 << 7 << false << 1 << 7;
    // Selecting the already-selected line by code still runs the handler once.
    QTest::newRow("canned, the same line again") << 0 << 7 << 7 << false << 1 << 7;
    QTest::newRow("canned, nothing selected before") << 0 << -1 << 0 << false << 1 << 0;
    QTest::newRow("canned, through the combo box") << 0 << 3 << 8 << true << 1 << 8;
    // Position -1 empties the selection and still counts as one run.
    QTest::newRow("canned, selection emptied") << 0 << 3 << -1 << false << 1 << -1;
    // The canned list holds 34 lines (0 to 33), so 34 is one past the end: nothing runs and the
    // selection stays at 3.
    QTest::newRow("canned, past the end") << 0 << 3 << 34 << false << 0 << 3;
    QTest::newRow("custom, another line") << 1 << 0 << 2 << false << 1 << 2;
    QTest::newRow("custom, the same line again") << 1 << 2 << 2 << false << 1 << 2;
    QTest::newRow("custom, first from none") << 1 << -1 << 0 << false << 1 << 0;
    QTest::newRow("custom, through the combo box") << 1 << 0 << 1 << true << 1 << 1;
    // Position -2 lies below the "no selection" value -1, so it is rejected like an index past the
    // end.
    QTest::newRow("custom, before the start") << 1 << 1 << -2 << false << 0 << 1;
}

void TestSelectionHandler::byCode()
{
    QFETCH(int, index);
    QFETCH(int, before);
    QFETCH(int, position);
    QFETCH(bool, useSetCurrentIndex);
    QFETCH(int, expectedRuns);
    QFETCH(int, expectedSelection);

    // The lambda hands the list its own current lines back, so the only effect of the refill is to
    // set before without a run.
    setEntries(
        list(index),
        [&] {
            QStringList lines;
            for (int row = 0; row < list(index)->count(); ++row)
                lines << list(index)->itemText(row);
            return lines;
        }(),
        before);
    // The spy starts only after the silent setup, so it records just the selection under test.
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);
    if (useSetCurrentIndex)
        list(index)->setCurrentIndex(position);
    else
        m_window->selectListLine(index, position);

    // QList<int>(n, value) holds n copies of value. For example, expectedRuns 1 on the custom list
    // gives {1}, and 0 gives an empty list.
    QCOMPARE(runs(spy), QList<int>(expectedRuns, index));
    QCOMPARE(list(index)->currentIndex(), expectedSelection);
    // Nothing more happens once control is back in the event loop.
    QCoreApplication::processEvents();
    // The count must not grow after processEvents, which rules out a second run queued behind the
    // first.
    QCOMPARE(spy.count(), expectedRuns);
    // For "ZEB STATUS KASTRUM", the expected kind is "ZEB" and the expected command is "STATUS":
    // the first and second space-separated words, upper-cased, so the lower-case custom row must
    // match too.
    if (expectedRuns > 0 && expectedSelection >= 0) {
        // The fields come from the selected line.
        const QString line = list(index)->itemText(expectedSelection);
        QCOMPARE(m_window->state().RequestKind(), line.section(QLatin1Char(' '), 0, 0).toUpper());
        QCOMPARE(m_window->ui().ZEBCommand->text(), line.section(QLatin1Char(' '), 1, 1).toUpper());
    }
}

void TestSelectionHandler::byOperator_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("before");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("expectedSelection");

    // The row column is read only for the drop-down. The arrow rows carry -1 and expect one step
    // from before, so 3 becomes 4 or 2.
    QTest::newRow("canned, drop-down, another line") << 0 << 3 << "drop-down" << 10 << 10;
    QTest::newRow("canned, drop-down, the same line") << 0 << 3 << "drop-down" << 3 << 3;
    QTest::newRow("canned, arrow down") << 0 << 3 << "down" << -1 << 4;
    QTest::newRow("canned, arrow up") << 0 << 3 << "up" << -1 << 2;
    QTest::newRow("custom, drop-down, another line") << 1 << 0 << "drop-down" << 2 << 2;
    QTest::newRow("custom, drop-down, the same line") << 1 << 1 << "drop-down" << 1 << 1;
    QTest::newRow("custom, drop-down, from none") << 1 << -1 << "drop-down" << 0 << 0;
    QTest::newRow("custom, arrow down") << 1 << 0 << "down" << -1 << 1;
}

void TestSelectionHandler::byOperator()
{
    QFETCH(int, index);
    QFETCH(int, before);
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(int, expectedSelection);

    // The starting line is chosen by code and its run is drained before the spy exists, so only
    // the operator's action is counted.
    m_window->selectListLine(index, before);
    QCoreApplication::processEvents();
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);

    if (how == QLatin1String("drop-down"))
        chooseInDropDown(list(index), row);
    else
        QTest::keyClick(list(index)->lineEdit(), how == QLatin1String("down") ? Qt::Key_Down : Qt::Key_Up);

    QCOMPARE(list(index)->currentIndex(), expectedSelection);
    QCoreApplication::processEvents();
    // Exactly one run from the chosen list, even when the drop-down picks the line that was
    // already selected.
    QCOMPARE(runs(spy), QList<int>{index});
}

void TestSelectionHandler::operatorReselectsRightAfterCode()
{
    // A selection by code leaves the window expecting no activation; the operator's choice of the
    // same line that follows at once still runs the handler.
    m_window->selectListLine(0, 5);
    // The spy misses the code selection above, so the first expected entry comes from the operator
    // alone.
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);
    chooseInDropDown(list(0), 5);
    QCOMPARE(runs(spy), QList<int>{0});

    m_window->selectListLine(1, 1);
    chooseInDropDown(list(1), 1);
    // The second code selection adds its own run for list 1, and the operator's repeat of the same
    // line adds a third entry.
    QCOMPARE(runs(spy), (QList<int>{0, 1, 1}));
}

void TestSelectionHandler::notChangedFieldsKeepOperatorText_data()
{
    // A Field holds either a set value or Kept. Kept means the operator's typed text must survive,
    // which the test checks with value_or.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Field>("zebCommand");
    QTest::addColumn<Field>("ci");
    QTest::addColumn<Field>("request");

    QTest::newRow("QDX keeps CI") << "QDX BIND VERSION"
                                  << "QDX" << set("BIND") << Kept << set("VERSION");
    QTest::newRow("SRV keeps CI") << "SRV STATUS KASTRUM"
                                  << "SRV" << set("STATUS") << Kept << set("STATUS KASTRUM");
    // The source literal keeps a backslash before the star, and the request field must show it
    // unchanged.
    QTest::newRow("ZEB PRIVATE sets all") << "ZEB PRIVATE HOV CPU \\*"
                                          << "ZEB" << set("PRIVATE") << set("HOV") << set("CPU \\*");
    // set("") expects CI emptied, unlike the QDX and SRV rows, which leave CI alone.
    QTest::newRow("ZEB LISTDEV empties CI") << "ZEB LISTDEV TYPE 51"
                                            << "ZEB" << set("LISTDEV") << set("") << set("TYPE 51");
    // An unknown kind is still recorded as the request kind, but no field is touched.
    QTest::newRow("unknown kind keeps all") << "FOO BAR BAZ"
                                            << "FOO" << Kept << Kept << Kept;
}

void TestSelectionHandler::notChangedFieldsKeepOperatorText()
{
    QFETCH(QString, line);
    QFETCH(QString, kind);
    QFETCH(Field, zebCommand);
    QFETCH(Field, ci);
    QFETCH(Field, request);

    MainUi &ui = m_window->ui();
    setEntries(list(1), {QStringLiteral("QDX INFO"), line}, 0);
    ui.ZEBCommand->setText(QStringLiteral("typed command"));
    ui.CI->setText(QStringLiteral("typed ci"));
    ui.REQUEST->setPlainText(QStringLiteral("typed\nrequest"));

    // Once by code and once by the operator, from a line of another kind each time.
    for (const bool byOperator : {false, true}) {
        const QString tag = byOperator ? QStringLiteral("operator") : QStringLiteral("code");
        m_window->selectListLine(1, 0);
        QCoreApplication::processEvents();
        ui.ZEBCommand->setText(QStringLiteral("typed command"));
        ui.CI->setText(QStringLiteral("typed ci"));
        ui.REQUEST->setPlainText(QStringLiteral("typed\nrequest"));
        if (byOperator)
            chooseInDropDown(list(1), 1);
        else
            m_window->selectListLine(1, 1);

        QVERIFY2(m_window->state().RequestKind() == kind, qPrintable(tag));
        // For a Kept column, value_or turns the expectation into the typed text.
        QVERIFY2(ui.ZEBCommand->text() == zebCommand.value_or(QStringLiteral("typed command")), qPrintable(tag));
        QVERIFY2(ui.CI->text() == ci.value_or(QStringLiteral("typed ci")), qPrintable(tag));
        QVERIFY2(ui.REQUEST->toPlainText() == request.value_or(QStringLiteral("typed\nrequest")), qPrintable(tag));
    }
}

void TestSelectionHandler::customListLineFillsFields()
{
    MainUi &ui = m_window->ui();
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);
    // Row 2 is "zeb private hov cpu 1": the kind and command come back upper-cased as ZEB and
    // PRIVATE, and CI as HOV, while the request keeps its lower case "cpu 1".
    chooseInDropDown(list(1), 2);
    QCOMPARE(runs(spy), QList<int>{1});
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("ZEB"));
    QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("PRIVATE"));
    QCOMPARE(ui.CI->text(), QStringLiteral("HOV"));
    QCOMPARE(ui.REQUEST->toPlainText(), QStringLiteral("cpu 1"));
    // The canned list keeps its line.
    QCOMPARE(list(0)->currentText(), QStringLiteral("QDX INFO"));

    // The switch shows the line of the list now in use, each time exactly once.
    ui.CustomRequestCk->setChecked(true);
    // Checking the box runs once for list 1, whose line is already shown, so the command stays
    // PRIVATE.
    QCOMPARE(runs(spy), (QList<int>{1, 1}));
    QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("PRIVATE"));
    ui.CustomRequestCk->setChecked(false);
    // Unchecking runs once for list 0 and refills the fields from the canned line "QDX INFO".
    QCOMPARE(runs(spy), (QList<int>{1, 1, 0}));
    QCOMPARE(ui.ZEBCommand->text(), QStringLiteral("INFO"));
    QCOMPARE(m_window->state().RequestKind(), QStringLiteral("QDX"));
}

void TestSelectionHandler::enterInCannedEditRunsNothing()
{
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);
    const int before = list(0)->currentIndex();
    // setEditText changes only the edit field's text, not the current index.
    list(0)->setEditText(QStringLiteral("ZEB VARS"));
    QTest::keyClick(list(0)->lineEdit(), Qt::Key_Return);
    // Both the main Return key and the keypad Enter key are tried, and neither may run the
    // handler.
    QTest::keyClick(list(0)->lineEdit(), Qt::Key_Enter);
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
    QCOMPARE(list(0)->currentIndex(), before);
    QCOMPARE(list(0)->currentText(), QStringLiteral("ZEB VARS"));
    // The count staying at 34 shows that neither key inserted the typed text as a new line.
    QCOMPARE(list(0)->count(), 34);
}

void TestSelectionHandler::typedTextSelectsNothing_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("leaveBy");

    // Each typed text starts an entry of its list in another letter case.
    QTest::newRow("canned, clicking Send") << 0 << "zeb ve"
                                           << "send";
    QTest::newRow("canned, Tab") << 0 << "zeb ve"
                                 << "tab";
    QTest::newRow("canned, another field") << 0 << "srv st"
                                           << "field";
    QTest::newRow("custom, clicking Send") << 1 << "zeb st"
                                           << "send";
    QTest::newRow("custom, another field") << 1 << "srv"
                                           << "field";
}

void TestSelectionHandler::typedTextSelectsNothing()
{
    QFETCH(int, index);
    QFETCH(QString, typed);
    QFETCH(QString, leaveBy);

    MainUi &ui = m_window->ui();
    // Real key and focus events need an active window, so the test waits for activation before
    // going on.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    if (index == 1)
        m_window->selectListLine(1, 2);
    QCoreApplication::processEvents();
    // A snapshot of everything the handler could change, to compare after focus leaves the field.
    const int selected = list(index)->currentIndex();
    const QString kind = m_window->state().RequestKind();
    const QString command = ui.ZEBCommand->text();
    const QString ci = ui.CI->text();
    const QString request = ui.REQUEST->toPlainText();
    QSignalSpy spy(m_window.get(), &MainWindow::requestLineSelected);
    QSignalSpy sends(m_window.get(), &MainWindow::sendInvoked);

    // Real keys, with the focus in the list's field.
    QLineEdit *field = list(index)->lineEdit();
    field->setFocus();
    QTRY_VERIFY(field->hasFocus());
    // Selecting all makes the typed keys replace the field's text instead of appending to it.
    field->selectAll();
    QTest::keyClicks(field, typed);
    QCOMPARE(list(index)->currentText(), typed); // nothing completed

    // The three ways focus can leave the field: a click on Send, Tab, or moving focus to another
    // widget directly.
    if (leaveBy == QLatin1String("send"))
        QTest::mouseClick(ui.ZEBSendOle, Qt::LeftButton);
    else if (leaveBy == QLatin1String("tab"))
        QTest::keyClick(field, Qt::Key_Tab);
    else
        ui.Vondrel->setFocus(Qt::OtherFocusReason);
    // Focus moves asynchronously, so the test polls until the field has really lost it.
    QTRY_VERIFY(!field->hasFocus());
    QCoreApplication::processEvents();

    // Only the Send click fires sendInvoked. Even then the list must not select the entry that the
    // typed text starts.
    QCOMPARE(sends.count(), leaveBy == QLatin1String("send") ? 1 : 0);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(list(index)->currentIndex(), selected);
    QCOMPARE(list(index)->currentText(), typed);
    QCOMPARE(m_window->state().RequestKind(), kind);
    QCOMPARE(ui.ZEBCommand->text(), command);
    QCOMPARE(ui.CI->text(), ci);
    QCOMPARE(ui.REQUEST->toPlainText(), request);
}

// QTEST_MAIN builds a widget application here, since these tests create real windows and key
// events.
QTEST_MAIN(TestSelectionHandler)
#include "test_selection_handler.moc"
