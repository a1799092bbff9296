// The console's shared state and the canned list's rules, without a window.
#include "gateway/core/gateway_error.h"
#include "kelvo/console/canned_list_rules.h"
#include "kelvo/console/console_state.h"
#include "requests/line_selection.h"

#include <QSize>
#include <QTest>

#include <limits>
#include <numeric>

// Each slot builds its own ConsoleState or calls CannedListRules directly, so these checks need no
// window and no gateway.
class TestConsoleState final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void minimumSizeRule_data();
    void minimumSizeRule();
    void sortedInsertPosition_data();
    void sortedInsertPosition();

    void startUpIsRecorded();
    void cancellationTotal_data();
    void cancellationTotal();
    void cannedSendCounts();
    void selectedLineSetsTheKind();
};

// ---- window size ------------------------------------------------------------------------------------

void TestConsoleState::minimumSizeRule_data()
{
    QTest::addColumn<QSize>("current");
    QTest::addColumn<bool>("minimized");
    QTest::addColumn<QSize>("expected");
    // The rows use the minimum of 6390 by 6600 passed in below, and each side is raised on its
    // own. For example, 3000 by 7000 becomes 6390 by 7000, because only the width was short.
    QTest::newRow("both smaller") << QSize(3000, 2000) << false << QSize(6390, 6600);
    QTest::newRow("only narrower") << QSize(3000, 7000) << false << QSize(6390, 7000);
    QTest::newRow("only lower") << QSize(10035, 2000) << false << QSize(10035, 6600);
    QTest::newRow("exactly the minimum") << QSize(6390, 6600) << false << QSize(6390, 6600);
    QTest::newRow("larger") << QSize(9000, 9000) << false << QSize(9000, 9000);
    // A minimized window comes back unchanged, even though both of its sides are far below the
    // minimum.
    QTest::newRow("minimized is left alone") << QSize(100, 100) << true << QSize(100, 100);
}

void TestConsoleState::minimumSizeRule()
{
    QFETCH(QSize, current);
    QFETCH(bool, minimized);
    QFETCH(QSize, expected);
    // The minimum is passed as an argument and not read from a ConsoleState, so only the rule
    // itself is tested.
    QCOMPARE(ConsoleState::minimumSizeRule(current, QSize(6390, 6600), minimized), expected);
}

void TestConsoleState::startUpIsRecorded()
{
    ConsoleState state;
    // Before recordStartUp the line ending is empty. Recording stores the tick, which may be
    // negative, sets the line ending to CR LF, and keeps the minimum both as a QSize and as 16-bit
    // sides.
    QVERIFY(state.CrLf().isEmpty());
    state.recordStartUp(-912, 6390, 6600);
    QCOMPARE(state.StartTick(), -912);
    QCOMPARE(state.CrLf(), QStringLiteral("\r\n"));
    QCOMPARE(state.minimumSize(), QSize(6390, 6600));
    QCOMPARE(state.MinWidth(), qint16(6390));
    QCOMPARE(state.MinHeight(), qint16(6600));
}

// ---- the request lists ------------------------------------------------------------------------------

void TestConsoleState::sortedInsertPosition_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("position");
    const QStringList lines = {"alpha", "Beta", "delta"};
    // The expected position keeps the list in case-insensitive order. The empty list gives 0.
    QTest::newRow("empty list") << QStringList{} << "x" << 0;
    QTest::newRow("first") << lines << "Aardvark" << 0;
    QTest::newRow("between, case ignored") << lines << "charlie" << 2;
    QTest::newRow("upper case sorts like lower") << lines << "CHARLIE" << 2;
    // An equal line, here BETA against Beta, goes after its match: position 2 rather than 1.
    QTest::newRow("after an equal") << lines << "BETA" << 2;
    QTest::newRow("last") << lines << "zulu" << 3;
    // A line that is a prefix of a longer one sorts before it, so it goes at 0.
    QTest::newRow("prefix before longer") << QStringList{"ZEB STATUS *"} << "ZEB STATUS" << 0;
}

void TestConsoleState::sortedInsertPosition()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, line);
    QFETCH(int, position);
    QCOMPARE(CannedListRules::sortedInsertPosition(lines, line), position);
}

void TestConsoleState::selectedLineSetsTheKind()
{
    ConsoleState state;
    // The request kind is the line's first word in upper case, so "zeb" becomes ZEB. The returned
    // result carries the same kind.
    const LineSelectionResult result = state.selectLine(QStringLiteral("zeb listdev type 51"));
    QCOMPARE(state.RequestKind(), QStringLiteral("ZEB"));
    QCOMPARE(result.RequestKind, state.RequestKind());
    // A line without a token keeps the kind of the line before.
    state.selectLine(QString());
    QCOMPARE(state.RequestKind(), QStringLiteral("ZEB"));
    // The kind is set directly first, so the blank line's check shows that whitespace alone also
    // counts as having no token.
    state.setRequestKind(QStringLiteral("SRV"));
    state.selectLine(QStringLiteral("   "));
    QCOMPARE(state.RequestKind(), QStringLiteral("SRV"));
}

// ---- counts -----------------------------------------------------------------------------------------

void TestConsoleState::cancellationTotal_data()
{
    // The top row reaches the qint32 maximum exactly and is accepted. One more than that raises
    // Overflow.
    constexpr qint32 top = std::numeric_limits<qint32>::max();
    QTest::addColumn<qint32>("before");
    QTest::addColumn<qint32>("cancelled");
    QTest::addColumn<qint32>("after");
    QTest::addColumn<bool>("overflow");
    QTest::newRow("adds") << 4 << 5 << 9 << false;
    QTest::newRow("nothing cancelled") << 4 << 0 << 4 << false;
    // Negative counts, including the lowest qint32, are ignored rather than subtracted, and they
    // raise no error.
    QTest::newRow("a negative count adds nothing") << 4 << -3 << 4 << false;
    QTest::newRow("the lowest count adds nothing") << 4 << std::numeric_limits<qint32>::min() << 4 << false;
    QTest::newRow("up to the top") << top - 5 << 5 << top << false;
    // On overflow the total stays at its earlier value, top minus 5, rather than wrapping or being
    // clamped.
    QTest::newRow("past the top is an overflow") << top - 5 << 6 << top - 5 << true;
    QTest::newRow("the largest count on a total") << 1 << top << 1 << true;
}

void TestConsoleState::cancellationTotal()
{
    QFETCH(qint32, before);
    QFETCH(qint32, cancelled);
    QFETCH(qint32, after);
    QFETCH(bool, overflow);
    ConsoleState state;
    // This first call only sets the starting total. Only the second call is checked for an error.
    state.noteCancelled(before);
    // Zero means no error was caught, which is what rows without overflow expect.
    int number = 0;
    try {
        state.noteCancelled(cancelled);
    } catch (const GatewayError &error) {
        number = error.number();
    }
    QCOMPARE(number, overflow ? GatewayErrors::Overflow : 0);
    QCOMPARE(state.RequestsCanceled(), after);
}

void TestConsoleState::cannedSendCounts()
{
    ConsoleState state;
    // noteCannedSend returns the key's new count, so two sends on key 0 return 1 and then 2.
    QCOMPARE(state.noteCannedSend(0), 1);
    QCOMPARE(state.noteCannedSend(0), 2);
    QCOMPARE(state.noteCannedSend(ConsoleState::ReplayKeyCount - 1), 1);
    // Each index outside 0 to ReplayKeyCount minus 1 raises SubscriptOutOfRange. The sum below
    // shows that none of these calls changed a count.
    for (const int outside : {-1, ConsoleState::ReplayKeyCount, std::numeric_limits<int>::min()}) {
        int number = 0;
        try {
            state.noteCannedSend(outside);
        } catch (const GatewayError &error) {
            number = error.number();
        }
        QCOMPARE(number, GatewayErrors::SubscriptOutOfRange);
    }
    // The sum of 3 is key 0's two sends plus one send on the last key, so index 100 is that last
    // key.
    QCOMPARE(state.ReplayKeys()[0], 2);
    QCOMPARE(state.ReplayKeys()[100], 1);
    QCOMPARE(std::accumulate(state.ReplayKeys().begin(), state.ReplayKeys().end(), 0), 3);
    state.clearReplayKeys();
    // After clearReplayKeys every count equals a default-made ReplayKeyCounts, and the next send
    // on key 0 starts again at 1.
    QCOMPARE(state.ReplayKeys(), ConsoleState::ReplayKeyCounts{});
    QCOMPARE(state.noteCannedSend(0), 1);
}

QTEST_MAIN(TestConsoleState)
#include "test_console_state.moc"
