// The custom request list saved to and loaded from a request file, and the verdict line Kelvo shows
// under a reply block when the line sent carried expectations. The window runs on the embedded gateway.
#include "kelvo/main_window.h"
#include "kelvo/request_list/custom_list.h"
#include "tests/support/test_files.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {
// Collects the combo box's item texts in row order, so a whole list can be checked in one
// QCOMPARE. An empty box gives an empty list.
QStringList entries(const QComboBox *list)
{
    QStringList result;
    for (int row = 0; row < list->count(); ++row)
        result << list->itemText(row);
    return result;
}

// Reads the whole file. When it cannot be opened, it returns the marker "(unreadable)", which
// matches no expected content in these tests, so an unreadable file fails the comparison and the
// marker shows in the output.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Answers Load and Save with a path set by the test and keeps what the window would show.
class ScriptedFiles final : public CustomListFiles
{
public:
    // What each chooser returns. Left unset, the choosers hand back an empty path, which
    // buttonsAskForTheFile treats as a cancelled dialog.
    QString path;
    // Every problem message the window reported, in order. Tests check how many there are and that
    // each starts with the path.
    QStringList problems;
    // Counts calls to all three choosers together, so a test can see that one click asked exactly
    // once.
    int asked = 0;

    // The comma operator counts the question first and then yields the scripted path.
    QString chooseCustomListToLoad() override { return ++asked, path; }
    QString chooseCustomListToSave() override { return ++asked, path; }
    QString chooseCaptureToOpen() override { return ++asked, path; }
    void showCustomListProblem(const QString &problem) override { problems.append(problem); }
};

// A request file with a # comment, a blank line and three requests; the indented lines belong to
// the request above them. The saved form in loadSaveRoundTrip drops the comment and the blank
// line, keeps the upper-case "EXPECT STATUS 4/6" as written, and shows that QDX INFO carries no
// extra lines.
const QByteArray Payroll = "# payroll checks\n"
                           "ZEB PING\n"
                           "  expect status 0\n"
                           "  expect text equals \"PONG\"\n"
                           "\n"
                           "QDX INFO\n"
                           "ZEB LISTDEV TYPE 9999\n"
                           "  EXPECT STATUS 4/6\n"
                           "  allow controls\n";
} // namespace

// Each slot gets a fresh window from init and loses it in cleanup. The temporary directory is
// shared by all slots, so a file such as in.txt is rewritten by each test that uses it.
class TestCustomListFile final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void newButtonsAreNamedAndDoNotHideOthers();
    void loadSaveRoundTrip();
    void openCaptureLoadsItsRequests();
    void loadRefusedLeavesTheList_data();
    void loadRefusedLeavesTheList();
    void saveRefusesAnEntryThatWouldNotReadBack_data();
    void saveRefusesAnEntryThatWouldNotReadBack();
    void buttonsAskForTheFile();
    void verdictUnderTheReply_data();
    void verdictUnderTheReply();
    void noVerdictForACannedLine();

private:
    // The custom request combo, the second entry of send_type. Every test reads and fills the list
    // through it.
    QComboBox *custom() const { return m_window->ui().send_type[1]; }
    // All files go into the temporary directory, which is removed when the test object is
    // destroyed.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    std::unique_ptr<MainWindow> m_window;
    // The window keeps a pointer to this object. Members are destroyed in reverse order, so this
    // one would go before m_window, which is why cleanup destroys the window first.
    ScriptedFiles m_files;
};

void TestCustomListFile::init()
{
    MainWindow::Options options;
    options.showBanner = false;
    m_window = std::make_unique<MainWindow>(options);
    // Assigning a fresh value resets the path, the problems and the count while keeping the
    // address that is handed to the window just below.
    m_files = ScriptedFiles{};
    m_window->setCustomListFiles(&m_files);
}

void TestCustomListFile::cleanup()
{
    // Destroys the window before the next init builds another, and before m_files can be destroyed
    // while the window still points to it.
    m_window.reset();
}

// Each new button must be the ui member found under its object name, a child of fraCustomRequests
// lying wholly inside it, and clear of the maintenance buttons, the custom-request check box, the
// combo box and one another.
void TestCustomListFile::newButtonsAreNamedAndDoNotHideOthers()
{
    MainUi &ui = m_window->ui();
    QCOMPARE(m_window->findChild<QPushButton *>(QStringLiteral("cmdLoadCustomList")), ui.cmdLoadCustomList);
    QCOMPARE(m_window->findChild<QPushButton *>(QStringLiteral("cmdSaveCustomList")), ui.cmdSaveCustomList);
    QCOMPARE(m_window->findChild<QPushButton *>(QStringLiteral("cmdOpenCapture")), ui.cmdOpenCapture);
    for (QPushButton *button : {ui.cmdLoadCustomList, ui.cmdSaveCustomList, ui.cmdOpenCapture}) {
        // Checked first because the contains test below compares the frame's own rect with the
        // button's geometry, which is given in its parent's coordinates. The two agree only when
        // that parent is the frame.
        QCOMPARE(button->parentWidget(), ui.fraCustomRequests);
        QVERIFY(ui.fraCustomRequests->rect().contains(button->geometry()));
        for (QToolButton *maint : ui.Maint_Btn)
            QVERIFY2(!button->geometry().intersects(maint->geometry()), qPrintable(maint->objectName()));
        QVERIFY(!button->geometry().intersects(ui.CustomRequestCk->geometry()));
        QVERIFY(!button->geometry().intersects(custom()->geometry()));
    }
    QVERIFY(!ui.cmdLoadCustomList->geometry().intersects(ui.cmdSaveCustomList->geometry()));
    for (QPushButton *button : {ui.cmdLoadCustomList, ui.cmdSaveCustomList})
        QVERIFY(!ui.cmdOpenCapture->geometry().intersects(button->geometry()));
}

// Opens a JSON-lines capture through the Open Capture button. Session markers and blank lines are
// skipped, and extra fields such as unknownField, reply or outcome do not stop the load. Each
// request becomes one line built from kindCode, ci and request; for example, kindCode 2 with ci
// HOV and request CPU * gives ZEB PRIVATE HOV CPU *.
void TestCustomListFile::openCaptureLoadsItsRequests()
{
    // Two markers and four requests of the kinds that carry a CI or a type word, as qdx exports them.
    const QByteArray capture =
        R"({"v":1,"type":"session","session":"start","seq":1})"
        "\n"
        R"({"v":1,"type":"request","seq":2,"kindCode":2,"ci":"HOV","request":"CPU *","waited":false,"reply":{"status":0,"subStatus":0,"text":"x"}})"
        "\n"
        "\n"
        R"({"v":1,"type":"request","seq":3,"kindCode":1,"request":"VERSION","unknownField":[1,2]})"
        "\n"
        R"({"v":1,"type":"request","seq":4,"kindCode":5,"request":"TYPE 51","outcome":"noReply"})"
        "\n"
        R"({"v":1,"type":"request","seq":5,"kindCode":6,"request":"VARS","server":"PAYROLL"})"
        "\n"
        R"({"v":1,"type":"session","session":"stop","seq":6})"
        "\n";
    QVERIFY(TestFiles::write(path(QStringLiteral("capture.jsonl")), capture));
    m_files.path = path(QStringLiteral("capture.jsonl"));
    QTest::mouseClick(m_window->ui().cmdOpenCapture, Qt::LeftButton);
    // One click asks the chooser once and loads without a problem. If a problem is reported, the
    // joined messages show in the failure.
    QCOMPARE(m_files.asked, 1);
    QVERIFY2(m_files.problems.isEmpty(), qPrintable(m_files.problems.join(u'\n')));
    QCOMPARE(entries(custom()), QStringList({QStringLiteral("ZEB PRIVATE HOV CPU *"), QStringLiteral("ZEB VERSION"),
                                             QStringLiteral("ZEB LISTDEV TYPE 51"), QStringLiteral("SRV VARS")}));
    // As with a request file, the first entry is selected and the word after ZEB, here PRIVATE,
    // fills the command field.
    QCOMPARE(custom()->currentIndex(), 0);
    QCOMPARE(m_window->ui().ZEBCommand->text(), QStringLiteral("PRIVATE"));

    // A capture that does not read names its line and leaves the list as it was.
    QVERIFY(
        TestFiles::write(path(QStringLiteral("bad.jsonl")), capture.left(capture.indexOf('\n') + 1) + "{\"v\":2}\n"));
    m_files.path = path(QStringLiteral("bad.jsonl"));
    QTest::mouseClick(m_window->ui().cmdOpenCapture, Qt::LeftButton);
    QCOMPARE(m_files.problems.size(), 1);
    QVERIFY2(m_files.problems.first().startsWith(m_files.path + QStringLiteral(":2: a record of version 2")),
             qPrintable(m_files.problems.first()));
    QCOMPARE(custom()->count(), 4);

    // Past the list's bound the rest is left out, and said so.
    QByteArray many;
    // MaxCaptureEntries + 5 request records, ECHO 0 upward. Called directly, openCapture returns
    // its message instead of reporting it. The expected text spells out 10000 and 10005, so it
    // holds only while MaxCaptureEntries is 10000.
    for (int i = 0; i < CustomRequestList::MaxCaptureEntries + 5; ++i)
        many += R"({"v":1,"type":"request","kindCode":1,"request":"ECHO )" + QByteArray::number(i) + "\"}\n";
    QVERIFY(TestFiles::write(path(QStringLiteral("many.jsonl")), many));
    QCOMPARE(m_window->customList().openCapture(path(QStringLiteral("many.jsonl"))),
             path(QStringLiteral("many.jsonl"))
                 + QStringLiteral(": the first 10000 of its 10005 requests were loaded"));
    QCOMPARE(custom()->count(), CustomRequestList::MaxCaptureEntries);
    // The earliest records are kept: the last entry, at index 9999, is ECHO 9999, and ECHO 10000
    // to 10004 are left out.
    QCOMPARE(custom()->itemText(9999), QStringLiteral("ZEB ECHO 9999"));
}

// Loads Payroll, moves an entry and saves, then reloads and saves again. This shows that an
// entry's indented lines travel with it and that save and load reproduce each other byte for byte.
void TestCustomListFile::loadSaveRoundTrip()
{
    QVERIFY(TestFiles::write(path(QStringLiteral("in.txt")), Payroll));
    // An empty return means the load succeeded. A refused load returns the path followed by the
    // problem.
    QCOMPARE(m_window->customList().loadFrom(path(QStringLiteral("in.txt"))), QString());
    QCOMPARE(entries(custom()), QStringList({QStringLiteral("ZEB PING"), QStringLiteral("QDX INFO"),
                                             QStringLiteral("ZEB LISTDEV TYPE 9999")}));
    // The first entry is selected and its line fills the request fields.
    QCOMPARE(custom()->currentIndex(), 0);
    QCOMPARE(m_window->ui().ZEBCommand->text(), QStringLiteral("PING"));

    // An entry keeps its lines when it moves.
    custom()->setCurrentIndex(2);
    // Move Up takes the selected entry from index 2 to index 1. The saved file shows its two extra
    // lines still under it.
    QTest::mouseClick(m_window->ui().Maint_Btn[size_t(MaintAction::MoveUp)], Qt::LeftButton);
    QCOMPARE(custom()->itemText(1), QStringLiteral("ZEB LISTDEV TYPE 9999"));
    QCOMPARE(m_window->customList().saveTo(path(QStringLiteral("out.txt"))), QString());
    const QByteArray saved = "ZEB PING\n"
                             "  expect status 0\n"
                             "  expect text equals \"PONG\"\n"
                             "ZEB LISTDEV TYPE 9999\n"
                             "  EXPECT STATUS 4/6\n"
                             "  allow controls\n"
                             "QDX INFO\n";
    // The saved form puts each request at the left margin and its extra lines under it, indented
    // by two spaces.
    QCOMPARE(contents(path(QStringLiteral("out.txt"))), saved);

    // Loaded again, the same list with the same lines; saved again, the same file.
    custom()->clear();
    // Cleared first, so the entries comparison depends only on what out.txt holds.
    QCOMPARE(m_window->customList().loadFrom(path(QStringLiteral("out.txt"))), QString());
    QCOMPARE(entries(custom()), QStringList({QStringLiteral("ZEB PING"), QStringLiteral("ZEB LISTDEV TYPE 9999"),
                                             QStringLiteral("QDX INFO")}));
    // ExtraLinesRole holds an entry's extra lines without their indent and in their written case.
    // An entry without extra lines has no data at all, not an empty list.
    QCOMPARE(custom()->itemData(1, CustomRequestList::ExtraLinesRole).toStringList(),
             QStringList({QStringLiteral("EXPECT STATUS 4/6"), QStringLiteral("allow controls")}));
    QVERIFY(custom()->itemData(2, CustomRequestList::ExtraLinesRole).isNull());
    QCOMPARE(m_window->customList().saveTo(path(QStringLiteral("again.txt"))), QString());
    // The same bytes as the first save, so repeated round trips do not drift.
    QCOMPARE(contents(path(QStringLiteral("again.txt"))), saved);
}

void TestCustomListFile::loadRefusedLeavesTheList_data()
{
    QTest::addColumn<QByteArray>("file");
    // The problem may start with a line and column, with a line alone, or, for a file with no
    // requests, with no position, which is why that row begins with a space.
    QTest::addColumn<QString>("problem"); // after "PATH:"
    QTest::newRow("bad expectation") << QByteArray("ZEB PING\n  expect text matches /(/\n")
                                     << "2:25: bad regular expression: missing closing parenthesis";
    QTest::newRow("bad request line") << QByteArray("ZEB PING\nHELLO THERE\n")
                                      << "2: unknown request kind \"HELLO\" (expected QDX, ZEB or SRV)";
    // Column 10 is the first brace, because ZEB ECHO and its trailing space fill the first 9
    // columns.
    QTest::newRow("placeholder")
        << QByteArray("ZEB ECHO {{uuid}}\n")
        << "1:10: Kelvo sends lines as they stand; placeholders such as \"{{uuid}}\" are filled by qdx";
    QTest::newRow("only comments") << QByteArray("# nothing\n")
                                   << " no request lines (blank lines and # comments are skipped)";
}

// The list is filled before the load. A refused load must leave both entries as they were and
// return the path, a colon and the problem.
void TestCustomListFile::loadRefusedLeavesTheList()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, problem);
    custom()->addItems({QStringLiteral("QDX INFO"), QStringLiteral("SRV VARS")});
    const QString name = path(QStringLiteral("bad.txt"));
    QVERIFY(TestFiles::write(name, file));
    QCOMPARE(m_window->customList().loadFrom(name), name + QLatin1Char(':') + problem);
    QCOMPARE(entries(custom()), QStringList({QStringLiteral("QDX INFO"), QStringLiteral("SRV VARS")}));
}

// The bad entry goes second, behind a valid QDX INFO, so every message names Entry 2. Entries are
// numbered from 1.
void TestCustomListFile::saveRefusesAnEntryThatWouldNotReadBack_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("problem");
    QTest::newRow("unknown kind")
        << "HELLO THERE"
        << "Entry 2 (\"HELLO THERE\") cannot be saved: unknown request kind \"HELLO\" (expected QDX, ZEB or SRV)";
    QTest::newRow("empty") << ""
                           << "Entry 2 (\"\") cannot be saved: it is empty";
    QTest::newRow("comment")
        << "# ZEB PING"
        << "Entry 2 (\"# ZEB PING\") cannot be saved: it starts with # and would read as a comment";
    // An expect line on its own is read as a request, so its first word is taken as the kind and
    // appears upper-cased in the message.
    QTest::newRow("an expect line")
        << "expect status 0"
        << "Entry 2 (\"expect status 0\") cannot be saved: unknown request kind \"EXPECT\" (expected QDX, ZEB or SRV)";
    QTest::newRow("placeholder") << "ZEB ECHO {{x}}"
                                 << "Entry 2 (\"ZEB ECHO {{x}}\") cannot be saved: Kelvo sends lines as they stand; "
                                    "placeholders such as \"{{x}}\" are filled by qdx";
}

// kept.txt already holds SRV VARS. A refused save must return the problem and write nothing, not
// even the valid first entry.
void TestCustomListFile::saveRefusesAnEntryThatWouldNotReadBack()
{
    QFETCH(QString, entry);
    QFETCH(QString, problem);
    custom()->addItems({QStringLiteral("QDX INFO"), entry});
    const QString name = path(QStringLiteral("kept.txt"));
    QVERIFY(TestFiles::write(name, "SRV VARS\n"));
    QCOMPARE(m_window->customList().saveTo(name), problem);
    // Nothing written: the old file is whole.
    QCOMPARE(contents(name), QByteArray("SRV VARS\n"));
}

// Drives load and save through the buttons and the scripted chooser, covering a cancelled choice
// and an unreadable path.
void TestCustomListFile::buttonsAskForTheFile()
{
    MainUi &ui = m_window->ui();
    QVERIFY(TestFiles::write(path(QStringLiteral("in.txt")), Payroll));
    // Cancelled: nothing happens.
    QTest::mouseClick(ui.cmdLoadCustomList, Qt::LeftButton);
    // The path is still unset here, which the window takes as a cancel: the chooser is asked once,
    // nothing is loaded and nothing is reported.
    QCOMPARE(m_files.asked, 1);
    QCOMPARE(custom()->count(), 0);
    QVERIFY(m_files.problems.isEmpty());

    m_files.path = path(QStringLiteral("in.txt"));
    QTest::mouseClick(ui.cmdLoadCustomList, Qt::LeftButton);
    QCOMPARE(custom()->count(), 3);
    m_files.path = path(QStringLiteral("out.txt"));
    QTest::mouseClick(ui.cmdSaveCustomList, Qt::LeftButton);
    // Only the start is compared; the full saved form is checked in loadSaveRoundTrip.
    QVERIFY(contents(m_files.path).startsWith("ZEB PING\n  expect status 0\n"));
    QVERIFY(m_files.problems.isEmpty());

    // A file in a directory that does not exist cannot be read. The problem starts with the path,
    // and the list keeps its three entries.
    m_files.path = path(QStringLiteral("missing/none.txt"));
    QTest::mouseClick(ui.cmdLoadCustomList, Qt::LeftButton);
    QCOMPARE(m_files.problems.size(), 1);
    QVERIFY2(m_files.problems.first().startsWith(m_files.path + QStringLiteral(": cannot read")),
             qPrintable(m_files.problems.first()));
    QCOMPARE(custom()->count(), 3);
}

// Each row loads a one-entry file, sends it with the Waited box set or cleared, and gives the
// lines expected at the end of the reply box. The rows rely on the embedded gateway answering ZEB
// PING with status 0/0, text PONG and a Server other than PAYROLL, and answering ZEB LISTDEV TYPE
// 9999 with status 4/6.
void TestCustomListFile::verdictUnderTheReply_data()
{
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("verdict"); // the reply box's last lines
    QTest::newRow("waited, met") << true << QByteArray("ZEB PING\n  expect status 0\n  expect text equals \"PONG\"\n")
                                 << QStringList{QStringLiteral("Expectations PASSED: 2 expectations met")};
    QTest::newRow("no-wait, met") << false << QByteArray("ZEB PING\n  expect status 0\n  expect text equals \"PONG\"\n")
                                  << QStringList{QStringLiteral("Expectations PASSED: 2 expectations met")};
    // The verdict counts the expectations met, in the singular for one. An expected error status
    // passes like any other status.
    QTest::newRow("waited, error expected") << true << QByteArray("ZEB LISTDEV TYPE 9999\n  expect status 4/6\n")
                                            << QStringList{QStringLiteral("Expectations PASSED: 1 expectation met")};
    // A failed verdict lists each missed expectation on its own line, indented two spaces, with
    // what was expected and what came back.
    QTest::newRow("waited, missed")
        << true << QByteArray("ZEB PING\n  expect text contains \"PANG\"\n  expect field Server = PAYROLL\n")
        << QStringList{
               QStringLiteral("Expectations FAILED:"),
               QStringLiteral("  expect text contains \"PANG\": expected a text containing \"PANG\", got \"PONG\""),
               QStringLiteral(
                   "  expect field Server = PAYROLL: expected Server = \"PAYROLL\", got Server = \"KASTRUM\"")};
    QTest::newRow("no-wait, missed") << false << QByteArray("ZEB PING\n  expect status 4\n")
                                     << QStringList{
                                            QStringLiteral("Expectations FAILED:"),
                                            QStringLiteral("  expect status 4: expected status 4, got status 0/0")};
}

// Loading selects the file's only entry and fills the request fields, so the Send click sends that
// line with its expectations.
void TestCustomListFile::verdictUnderTheReply()
{
    QFETCH(bool, waited);
    QFETCH(QByteArray, file);
    QFETCH(QStringList, verdict);
    MainUi &ui = m_window->ui();
    QVERIFY(TestFiles::write(path(QStringLiteral("one.txt")), file));
    QCOMPARE(m_window->customList().loadFrom(path(QStringLiteral("one.txt"))), QString());
    ui.Waited->setChecked(waited);
    QTest::mouseClick(ui.ZEBSendOle, Qt::LeftButton);
    // A no-wait reply comes some milliseconds later, at the callback object.
    const auto lastLines = [&] {
        // The box separates lines with CR LF. Dropping CR and splitting on LF leaves plain lines,
        // and only as many trailing lines as the verdict has are kept, starting at 0 when the box
        // is shorter.
        const QStringList lines = ui.receive->toPlainText().remove(QLatin1Char('\r')).split(QLatin1Char('\n'));
        return lines.mid(std::max<qsizetype>(0, lines.size() - verdict.size()));
    };
    // Polls for up to 5000 ms because a no-wait reply, and the verdict with it, arrives after the
    // click has returned.
    QTRY_COMPARE_WITH_TIMEOUT(lastLines(), verdict, 5000);
    // Under the reply block, not in place of it.
    QVERIFY2(ui.receive->toPlainText().contains(QStringLiteral("ReplySubStatus = ")),
             qPrintable(ui.receive->toPlainText()));
}

// A verdict follows the line actually sent. A canned line chosen after loading is sent without
// one, and choosing the custom entry again brings the verdict back.
void TestCustomListFile::noVerdictForACannedLine()
{
    MainUi &ui = m_window->ui();
    QVERIFY(TestFiles::write(path(QStringLiteral("one.txt")), "ZEB PING\n  expect text contains \"PANG\"\n"));
    QCOMPARE(m_window->customList().loadFrom(path(QStringLiteral("one.txt"))), QString());
    // A canned line chosen after the custom one is what goes out: no verdict under its reply.
    ui.Waited->setChecked(true);
    m_window->selectListLine(0, 0);
    QTest::mouseClick(ui.ZEBSendOle, Qt::LeftButton);
    QVERIFY2(ui.receive->toPlainText().contains(QStringLiteral("ReplySubStatus = ")),
             qPrintable(ui.receive->toPlainText()));
    QVERIFY2(!ui.receive->toPlainText().contains(QStringLiteral("Expectations")),
             qPrintable(ui.receive->toPlainText()));
    // Chosen from the custom list again: the verdict is back.
    m_window->selectListLine(1, 0);
    QTest::mouseClick(ui.ZEBSendOle, Qt::LeftButton);
    QVERIFY2(ui.receive->toPlainText().contains(QStringLiteral("Expectations FAILED:")),
             qPrintable(ui.receive->toPlainText()));
}

// Builds the application object and runs the slots in declared order. The moc include is needed
// because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestCustomListFile)
#include "test_custom_list_file.moc"
