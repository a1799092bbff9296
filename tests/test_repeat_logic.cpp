/*
 * Checks the pure helpers behind the console's repeat feature with data-driven QTest rows.
 * nextRepeatPosition steps through a list of a given count and wraps back to the start.
 * repeatListIndex picks the custom or the canned request list. parseRepeatDelay turns delay text
 * into a qint16 or throws a GatewayError, and delayArmsTimer decides whether a parsed delay starts
 * a timer. For each slot X, QTest first runs X_data to build named rows and then runs X once per
 * row, so every QFETCH must match a column's name and type.
 */
#include "gateway/core/gateway_error.h"
#include "kelvo/console/repeat_logic.h"

#include <QTest>

// QTest runs each private slot as a test function, in declaration order.
class TestRepeatLogic final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void nextPosition_data();
    void nextPosition();
    void walkVisitsEveryLineInOrder();
    void listChoice_data();
    void listChoice();
    void delay_data();
    void delay();
    void zeroDelayArmsNothing();
};

void TestRepeatLogic::nextPosition_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("expected"); // -1: no position

    // A position of -1 means nothing is selected yet, so the first step lands on the first line,
    // 0.
    QTest::newRow("nothing selected") << -1 << 34 << 0;
    QTest::newRow("first to second") << 0 << 34 << 1;
    QTest::newRow("middle") << 16 << 34 << 17;
    QTest::newRow("second to last") << 32 << 34 << 33;
    QTest::newRow("last wraps") << 33 << 34 << 0;
    // A position at or past the end restarts at 0 rather than wrapping by remainder: 50 in a list
    // of 34 gives 0, not 50 % 34 + 1 = 17.
    QTest::newRow("beyond the end wraps") << 50 << 34 << 0;
    QTest::newRow("one entry stays") << 0 << 1 << 0;
    QTest::newRow("one entry, nothing selected") << -1 << 1 << 0;
    // Any negative position, not just -1, counts as nothing selected and gives 0.
    QTest::newRow("odd negative position") << -7 << 5 << 0;
    // With a count of 0 there is nothing to step to, so the result is an empty optional even when
    // a position is still held.
    QTest::newRow("empty list") << -1 << 0 << -1;
    QTest::newRow("empty list, stale position") << 3 << 0 << -1;
}

void TestRepeatLogic::nextPosition()
{
    QFETCH(int, position);
    QFETCH(int, count);
    QFETCH(int, expected);
    const std::optional<int> next = nextRepeatPosition(position, count);
    // value_or(-1) folds an empty result into the -1 column value, so one column covers both
    // outcomes.
    QCOMPARE(next.value_or(-1), expected);
    // This second check fails if an optional that holds -1 comes back where a real position was
    // expected.
    QCOMPARE(next.has_value(), expected >= 0);
}

void TestRepeatLogic::walkVisitsEveryLineInOrder()
{
    int position = -1;
    QList<int> visited;
    for (int step = 0; step < 8; ++step) {
        // The rows above give a value for any non-empty list, so with a count of 3 the optional is
        // dereferenced without a check.
        position = *nextRepeatPosition(position, 3);
        visited.append(position);
    }
    // Eight steps over three lines visit 0, 1, 2 and then repeat from 0.
    QCOMPARE(visited, (QList<int>{0, 1, 2, 0, 1, 2, 0, 1}));
}

void TestRepeatLogic::listChoice_data()
{
    QTest::addColumn<bool>("customChecked");
    QTest::addColumn<int>("customCount");
    // The RequestList values are streamed into a qint16 column, so QFETCH must also read qint16.
    QTest::addColumn<qint16>("expected");

    QTest::newRow("unchecked, empty") << false << 0 << RequestList::Canned;
    QTest::newRow("unchecked, filled") << false << 4 << RequestList::Canned;
    // Ticking the custom list is not enough: with no lines in it, the canned list is still chosen.
    QTest::newRow("checked, empty") << true << 0 << RequestList::Canned;
    QTest::newRow("checked, one line") << true << 1 << RequestList::Custom;
    QTest::newRow("checked, filled") << true << 12 << RequestList::Custom;
}

void TestRepeatLogic::listChoice()
{
    QFETCH(bool, customChecked);
    QFETCH(int, customCount);
    QFETCH(qint16, expected);
    QCOMPARE(repeatListIndex(customChecked, customCount), expected);
}

void TestRepeatLogic::delay_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");    // when no error
    QTest::addColumn<int>("errorNumber"); // 0: no error
    QTest::addColumn<QString>("errorText");

    // These texts are compared exactly against GatewayError::description(), so a change in wording
    // breaks the rows.
    const QString mismatch = QStringLiteral("Type mismatch");
    const QString overflow = QStringLiteral("Overflow");
    const QString invalid = QStringLiteral("Invalid delay");
    const int typeMismatch = GatewayErrors::TypeMismatch;
    const int overflowNo = GatewayErrors::Overflow;

    QTest::newRow("default") << QStringLiteral("1000") << 1000 << 0 << QString();
    QTest::newRow("blanks around") << QStringLiteral(" 250 ") << 250 << 0 << QString();
    QTest::newRow("tab and blanks") << QStringLiteral("\t 75\t") << 75 << 0 << QString();
    // Fractions are rounded to the nearest whole number, and the next two rows show that ties go
    // to the even neighbour: 12.5 gives 12 and 13.5 gives 14.
    QTest::newRow("fraction up") << QStringLiteral("12.6") << 13 << 0 << QString();
    QTest::newRow("fraction down") << QStringLiteral("12.4") << 12 << 0 << QString();
    QTest::newRow("half to even, down") << QStringLiteral("12.5") << 12 << 0 << QString();
    QTest::newRow("half to even, up") << QStringLiteral("13.5") << 14 << 0 << QString();
    // A number may start or end with a bare point: ".6" rounds up to 1 and "7." reads as 7.
    QTest::newRow("leading point") << QStringLiteral(".6") << 1 << 0 << QString();
    QTest::newRow("trailing point") << QStringLiteral("7.") << 7 << 0 << QString();
    QTest::newRow("plus sign") << QStringLiteral("+5") << 5 << 0 << QString();
    QTest::newRow("leading zeros") << QStringLiteral("0050") << 50 << 0 << QString();
    QTest::newRow("zero") << QStringLiteral("0") << 0 << 0 << QString();
    // Rounding comes before the sign check, so "-0" and "-0.4" both give 0 and are accepted, while
    // "-0.6" below rounds to -1 and is rejected.
    QTest::newRow("minus zero") << QStringLiteral("-0") << 0 << 0 << QString();
    QTest::newRow("small negative fraction rounds to zero") << QStringLiteral("-0.4") << 0 << 0 << QString();
    // 32767 is the largest qint16, and 32767.4 rounds down onto it.
    QTest::newRow("largest") << QStringLiteral("32767") << 32767 << 0 << QString();
    QTest::newRow("largest with fraction") << QStringLiteral("32767.4") << 32767 << 0 << QString();

    // Blanks around the number are allowed, but anything else that is not a plain decimal raises
    // TypeMismatch: letters, inner blanks, separators, exponents, hexadecimal, inf, or a sign or
    // point on its own.
    QTest::newRow("letters") << QStringLiteral("abc") << 0 << typeMismatch << mismatch;
    QTest::newRow("empty") << QString() << 0 << typeMismatch << mismatch;
    QTest::newRow("blanks only") << QStringLiteral("   ") << 0 << typeMismatch << mismatch;
    QTest::newRow("digits then letters") << QStringLiteral("100ms") << 0 << typeMismatch << mismatch;
    QTest::newRow("inner blank") << QStringLiteral("1 000") << 0 << typeMismatch << mismatch;
    QTest::newRow("thousands separator") << QStringLiteral("1,000") << 0 << typeMismatch << mismatch;
    QTest::newRow("exponent") << QStringLiteral("1e3") << 0 << typeMismatch << mismatch;
    QTest::newRow("hexadecimal") << QStringLiteral("0x10") << 0 << typeMismatch << mismatch;
    QTest::newRow("infinity") << QStringLiteral("inf") << 0 << typeMismatch << mismatch;
    QTest::newRow("sign alone") << QStringLiteral("-") << 0 << typeMismatch << mismatch;
    QTest::newRow("point alone") << QStringLiteral(".") << 0 << typeMismatch << mismatch;

    // Values that round to a number outside the qint16 range raise Overflow. 32767.5 ties to the
    // even 32768, one past the maximum.
    QTest::newRow("above 16 bits") << QStringLiteral("40000") << 0 << overflowNo << overflow;
    QTest::newRow("just above") << QStringLiteral("32768") << 0 << overflowNo << overflow;
    QTest::newRow("rounds above") << QStringLiteral("32767.5") << 0 << overflowNo << overflow;
    QTest::newRow("huge") << QStringLiteral("99999999999999999999999") << 0 << overflowNo << overflow;
    QTest::newRow("below 16 bits") << QStringLiteral("-40000") << 0 << overflowNo << overflow;

    // Negative values that still fit in a qint16 also carry the Overflow number, but with the text
    // "Invalid delay". -32768, the smallest qint16, lands here rather than among the overflows.
    QTest::newRow("negative") << QStringLiteral("-5") << 0 << overflowNo << invalid;
    QTest::newRow("smallest 16-bit") << QStringLiteral("-32768") << 0 << overflowNo << invalid;
    QTest::newRow("negative fraction") << QStringLiteral("-0.6") << 0 << overflowNo << invalid;
}

void TestRepeatLogic::delay()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(int, errorNumber);
    QFETCH(QString, errorText);

    // An error number of 0 marks a row that must parse, and its result is widened to int to match
    // the expected column.
    if (errorNumber == 0) {
        QCOMPARE(int(parseRepeatDelay(text)), expected);
        return;
    }
    try {
        // If no exception is thrown, QFAIL reports the value that was wrongly accepted.
        const qint16 value = parseRepeatDelay(text);
        QFAIL(qPrintable(QStringLiteral("accepted as %1").arg(value)));
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), errorNumber);
        QCOMPARE(error.description(), errorText);
    }
}

void TestRepeatLogic::zeroDelayArmsNothing()
{
    // A delay of 0 arms no timer, while 1 and anything above it do.
    QVERIFY(!delayArmsTimer(parseRepeatDelay(QStringLiteral("0"))));
    QVERIFY(delayArmsTimer(parseRepeatDelay(QStringLiteral("1"))));
    QVERIFY(delayArmsTimer(parseRepeatDelay(QStringLiteral("1000"))));
}

// QTEST_APPLESS_MAIN creates no application object, which is enough here because none of these
// checks uses widgets or an event loop.
QTEST_APPLESS_MAIN(TestRepeatLogic)
#include "test_repeat_logic.moc"
