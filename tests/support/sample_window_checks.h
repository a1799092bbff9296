#pragma once

#include <QAction>
#include <QFontMetrics>
#include <QMainWindow>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTime>

#include "tests/support/text_fit.h"
#include "twips/twips_scale.h"

// What the tests of the two sample clients share: finding their controls by name, pressing the
// button, and reading the shown block.
namespace SampleWindowChecks {

inline QPlainTextEdit *receive(QWidget &window)
{
    return window.findChild<QPlainTextEdit *>(QStringLiteral("receive"));
}

inline void press(QWidget &window)
{
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);
}

// The shown block without its leading time of day, which must be a valid hh:mm:ss. The box shows
// each CR LF as a line break.
inline QString shownWithoutTime(QWidget &window)
{
    const QString shown = receive(window)->toPlainText();
    if (!QTime::fromString(shown.left(8), QStringLiteral("HH:mm:ss")).isValid())
        return QStringLiteral("<no time of day at the start of: %1>").arg(shown);
    return shown.mid(8);
}

inline QString lines(QString block)
{
    return block.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The window both samples share: MAIN with its caption, a fixed size, an empty fixed-pitch reply box
// with both scroll bars, the button and the File menu. Check QTest::currentTestFailed() after it.
inline void verifyChrome(QMainWindow &window, const QString &caption)
{
    QCOMPARE(window.objectName(), QStringLiteral("MAIN"));
    QCOMPARE(window.windowTitle(), caption);
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window.minimumSize(), window.maximumSize());

    QPlainTextEdit *box = receive(window);
    QVERIFY(box);
    QVERIFY(box->toPlainText().isEmpty());
    // A fixed-pitch font: narrow and wide letters take the same room, so the block's columns line up.
    const QFontMetrics metrics(box->font());
    QCOMPARE(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('W')));
    QCOMPARE(metrics.horizontalAdvance(QLatin1Char(':')), metrics.horizontalAdvance(QLatin1Char('m')));
    QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    auto *send = window.findChild<QPushButton *>(QStringLiteral("Command1"));
    QVERIFY(send);
    QCOMPARE(send->text(), QStringLiteral("Send Jor Info "));
    auto *menu = window.findChild<QMenu *>(QStringLiteral("Menu_File"));
    QVERIFY(menu);
    QCOMPARE(menu->title(), QStringLiteral("File"));
    auto *exit = window.findChild<QAction *>(QStringLiteral("MenuL2_File_0"));
    QVERIFY(exit);
    QCOMPARE(exit->text(), QStringLiteral("Exit "));
    QVERIFY(menu->actions().contains(exit));

    // Every text whole in the font the window got, and the reply box free of quadratic wrapping.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QStringList problems = TextFit::problems(window);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    QVERIFY(box->lineWrapMode() == QPlainTextEdit::NoWrap || box->wordWrapMode() == QTextOption::WrapAnywhere);
    QVERIFY(box->width() >= TwipsScale::forWidget(window).toPixelsX(8100));
}

} // namespace SampleWindowChecks
