/*
 * Tests the logon-simulation form: its layout and captions, binding the logon routine on the first
 * press and reusing it afterwards, how the three box texts reach the routine, and what a binding
 * failure does. A counting logon library is loaded here by QLibrary, and its exported functions
 * report how many calls it got and with which arguments. initTestCase resolves those functions
 * once, init clears the counters before every test, and each form gets a binder, which counts its
 * own binds, from the test.
 */
#include "logonsim/logon_library.h"
#include "logonsim/logonsim_form.h"
#include "tests/support/text_fit.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

class TestLogonsim final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();

    void form();
    void boundOnceAcrossPresses();
    void textsPassed_data();
    void textsPassed();
    void defaultFindsTheLogonLibrary();
    void bindingFailures_data();
    void bindingFailures();
    void bindingFailureReportedAndRetried();

private:
    // The counting logon library's own view of its calls.
    int (*m_calls)() = nullptr;
    // Returns argument 0, 1 or 2 of the latest call: server, user, password, in that order.
    const char *(*m_argument)(int) = nullptr;
    // Clears the call count and stored arguments.
    void (*m_reset)() = nullptr;
};

namespace {
// Base name only: QLibrary and bindLogonRoutine are both given this same name.
const QString CountingLibrary = QStringLiteral("CountingQDXCL");

// Each call of the returned binder adds one to *binds before binding, so a test can count how
// often the form bound; binds must outlive the form.
LogonCaller::Binder countingBinder(int *binds)
{
    return [binds] {
        ++*binds;
        return bindLogonRoutine(CountingLibrary);
    };
}

// Sets the texts directly, without key events; a renamed box would make findChild return null
// here.
void type(LogonsimForm &form, const QString &server, const QString &user, const QString &password)
{
    form.findChild<QLineEdit *>(QStringLiteral("ServerName"))->setText(server);
    form.findChild<QLineEdit *>(QStringLiteral("UserID"))->setText(user);
    form.findChild<QLineEdit *>(QStringLiteral("Password"))->setText(password);
}

// Clicks the form's logon button.
void press(QWidget &form)
{
    QTest::mouseClick(form.findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
}
} // namespace

void TestLogonsim::initTestCase()
{
    // The same file the form binds, so both see one instance of the library's counters.
    QLibrary library(QCoreApplication::applicationDirPath() + QLatin1Char('/') + CountingLibrary);
    // The error string explains the failure when the library is not next to the test program.
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    // resolve gives null for a name the library does not export; all three are checked together
    // below.
    m_calls = reinterpret_cast<int (*)()>(library.resolve("countingQdxclCalls"));
    m_argument = reinterpret_cast<const char *(*)(int)>(library.resolve("countingQdxclArgument"));
    m_reset = reinterpret_cast<void (*)()>(library.resolve("countingQdxclReset"));
    QVERIFY(m_calls && m_argument && m_reset);
}

// Counters start from zero in every test, so m_calls counts only this test's presses.
void TestLogonsim::init()
{
    m_reset();
}

void TestLogonsim::form()
{
    LogonsimForm form;
    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Common Security Test"));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Each entry describes one text that does not fit its widget; joined into the failure message.
    const QStringList problems = TextFit::problems(form);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));

    const QStringList captions{QStringLiteral("Server DNS Name"), QStringLiteral("User ID"),
                               QStringLiteral("Password")};
    const QStringList boxNames{QStringLiteral("ServerName"), QStringLiteral("UserID"), QStringLiteral("Password")};
    // Starts below any real position, so the first box always passes the ordering check.
    int previousTop = -1;
    for (int i = 0; i < 3; ++i) {
        auto *label = form.findChild<QLabel *>(QStringLiteral("Label1_%1").arg(i));
        auto *box = form.findChild<QLineEdit *>(boxNames.at(i));
        QVERIFY(label);
        QVERIFY(box);
        QCOMPARE(label->text(), captions.at(i));
        QVERIFY(box->text().isEmpty());
        QCOMPARE(box->font().family(), QStringLiteral("Arial"));
        QCOMPARE(box->font().pointSizeF(), 9.75);
        QVERIFY(box->font().bold());
        // Stacked top to bottom, each label to the left of its box.
        QVERIFY(label->geometry().right() < box->geometry().left());
        QVERIFY(box->geometry().top() > previousTop);
        // The next box must start below this one's bottom edge, so no two boxes overlap.
        previousTop = box->geometry().bottom();
    }
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Password"))->echoMode(), QLineEdit::Password);
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("ServerName"))->echoMode(), QLineEdit::Normal);

    auto *logon = form.findChild<QPushButton *>(QStringLiteral("Command1"));
    QVERIFY(logon);
    QCOMPARE(logon->text(), QStringLiteral("Simulate CALogon"));
    // The logon button sits below the last box.
    QVERIFY(logon->geometry().top() > previousTop);
}

void TestLogonsim::boundOnceAcrossPresses()
{
    int binds = 0;
    LogonsimForm form(countingBinder(&binds));
    QCOMPARE(binds, 0); // not at start-up

    type(form, QStringLiteral("one.example"), QStringLiteral("u1"), QStringLiteral("p1"));
    press(form);
    QCOMPARE(binds, 1);
    // The first press binds and calls the routine exactly once.
    QCOMPARE(m_calls(), 1);

    // Later presses reuse the binding and pass the texts as they are at that moment.
    type(form, QStringLiteral("two.example"), QStringLiteral("u2"), QStringLiteral("p2"));
    press(form);
    press(form);
    // Still one bind after three presses, so the binding is kept across presses.
    QCOMPARE(binds, 1);
    QCOMPARE(m_calls(), 3);
    QCOMPARE(m_argument(0), "two.example");
    QCOMPARE(m_argument(1), "u2");
    QCOMPARE(m_argument(2), "p2");
    // A successful call shows no message box.
    QVERIFY(!form.findChild<QMessageBox *>());
}

void TestLogonsim::textsPassed_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("all empty") << QString() << QString() << QString();
    QTest::newRow("typed") << QStringLiteral("gateway.example.com") << QStringLiteral("alice")
                           << QStringLiteral("s3cret");
    QTest::newRow("only the password") << QString() << QString() << QStringLiteral("pw");
    QTest::newRow("not valid, passed anyway")
        << QStringLiteral(" bad host ") << QStringLiteral("a b") << QStringLiteral("  ");
    // The expected bytes come from the same toLocal8Bit conversion, so the row holds under any
    // local encoding.
    QTest::newRow("non-ASCII") << QStringLiteral("h\u00f4st") << QStringLiteral("Jos\u00e9")
                               << QStringLiteral("p\u00e4ssw\u00f6rd");
}

void TestLogonsim::textsPassed()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, password);

    int binds = 0;
    LogonsimForm form(countingBinder(&binds));
    type(form, server, user, password);
    press(form);

    // One press gives one call, whatever the texts.
    QCOMPARE(m_calls(), 1);
    // Empty boxes go as empty strings, never as null pointers; texts in the local 8-bit encoding.
    QVERIFY(m_argument(0) && m_argument(1) && m_argument(2));
    QCOMPARE(QByteArray(m_argument(0)), server.toLocal8Bit());
    QCOMPARE(QByteArray(m_argument(1)), user.toLocal8Bit());
    QCOMPARE(QByteArray(m_argument(2)), password.toLocal8Bit());
    // The boxes are left as they are.
    QCOMPARE(form.findChild<QLineEdit *>(QStringLiteral("Password"))->text(), password);
}

void TestLogonsim::defaultFindsTheLogonLibrary()
{
    // The real library is built next to the programs and found there by its base name.
    const LogonRoutine routine = bindLogonRoutine(QStringLiteral("QDXCL"));
    // A null routine would fail here before the calls below.
    QVERIFY(routine);
    // The real routine returns 0 for these texts and a non-zero value for three empty strings.
    QCOMPARE(int(routine("gateway.example.com", "alice", "pw")), 0);
    QVERIFY(routine("", "", "") != 0);

    LogonsimForm form;
    type(form, QStringLiteral("gateway.example.com"), QStringLiteral("alice"), QStringLiteral("pw"));
    press(form);
    QVERIFY(!form.findChild<QMessageBox *>());
    // The default-built form bound the real library, so the counting one saw no call.
    QCOMPARE(m_calls(), 0); // the counting library was not the one called
}

void TestLogonsim::bindingFailures_data()
{
    QTest::addColumn<QString>("library");
    QTest::addColumn<QByteArray>("routine");
    QTest::addColumn<QString>("mentioned");
    // The failure message must name the part that could not be found: the library in one row, the
    // routine in the other.
    QTest::newRow("missing library") << QStringLiteral("NoSuchLogonLibrary") << QByteArray("QDXCL")
                                     << QStringLiteral("NoSuchLogonLibrary");
    QTest::newRow("missing routine") << CountingLibrary << QByteArray("NoSuchRoutine")
                                     << QStringLiteral("NoSuchRoutine");
}

void TestLogonsim::bindingFailures()
{
    QFETCH(QString, library);
    QFETCH(QByteArray, routine);
    QFETCH(QString, mentioned);
    try {
        // Names the routine explicitly; the other calls in this file pass only the library.
        bindLogonRoutine(library, routine.constData());
        // Reached only if the bind did not throw.
        QFAIL("bound a routine that is not there");
    } catch (const std::runtime_error &error) {
        QVERIFY2(QString::fromUtf8(error.what()).contains(mentioned), error.what());
    }
}

void TestLogonsim::bindingFailureReportedAndRetried()
{
    QString library = QStringLiteral("NoSuchLogonLibrary");
    int binds = 0;
    // library is captured by reference, so changing it below changes what the next bind loads.
    LogonsimForm form([&library, &binds] {
        ++binds;
        return bindLogonRoutine(library);
    });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    type(form, QStringLiteral("host"), QStringLiteral("user"), QStringLiteral("secret-word"));
    press(form);

    auto *box = form.findChild<QMessageBox *>(QStringLiteral("ErrorBox"));
    // The failure is reported in a message box named ErrorBox, not thrown out of the press.
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QVERIFY2(box->text().contains(QStringLiteral("NoSuchLogonLibrary")), qPrintable(box->text()));
    // The typed password must not appear in the error text.
    QVERIFY(!box->text().contains(QStringLiteral("secret-word")));
    QVERIFY(form.isVisible());
    // Deleted, so the findChild check after the next press can only find a new box.
    delete box;

    // Nothing was bound, so the next press tries again and, with the library there, calls it.
    library = CountingLibrary;
    press(form);
    // The failed bind was not kept, so the second press binds again.
    QCOMPARE(binds, 2);
    QCOMPARE(m_calls(), 1);
    QVERIFY(!form.findChild<QMessageBox *>(QStringLiteral("ErrorBox")));
}

// Widgets are built, so a QApplication is needed.
QTEST_MAIN(TestLogonsim)
#include "test_logonsim.moc"
