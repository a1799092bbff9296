/*
 * Drives tkn_next_token through a QtTest suite. A CharClassTable and a tkn_state record go into
 * repeated calls: each true call leaves one token's kind, 1-based position, length and text in the
 * record, and the first false call ends the line. The tests pin down the character classes, the
 * table that builds itself, the rules for each class, the state after the final false call, the
 * 16-bit position limit and recovery from damaged records. A seeded fuzz run then checks
 * invariants that must hold for every token. Tokens are copied into the local Token struct so
 * whole lists can be compared and printed.
 */
#include "requests/tokenizer.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// A plain-value snapshot of one token taken from tkn_state, so QCOMPARE can compare whole lists.
// As the expectations below show, kind 1 is a word, 2 a number, 3 a quoted string and 4 any other
// single character.
struct Token
{
    qint16 kind;
    qint16 pos;
    qint16 len;
    QString text;
};

// QCOMPARE on Tokens needs this, and all four fields must match, so the right text at a wrong
// position still fails.
bool operator==(const Token &a, const Token &b)
{
    return a.kind == b.kind && a.pos == b.pos && a.len == b.len && a.text == b.text;
}

// QTest picks up this overload when a Token comparison fails and prints the token in this form.
// The buffer comes from QTest::toString, and QTest frees it after printing.
char *toString(const Token &t)
{
    return QTest::toString(
        QStringLiteral("{kind %1, pos %2, len %3, \"%4\"}").arg(t.kind).arg(t.pos).arg(t.len).arg(t.text));
}

using Tokens = QList<Token>;

// Reads every token of a line with a fresh record; the record's state after the final false call is
// returned in last.
Tokens scanAll(const QString &line, CharClassTable &table, tkn_state &last)
{
    Tokens tokens;
    // Resetting the record makes the scan start at the line's beginning. The table is not reset,
    // and the first call may build it.
    last = tkn_state{};
    while (tkn_next_token(line, last, table))
        tokens.append(Token{last.kind, last.pos, last.len, last.text});
    return tokens;
}

QString quoted(const QString &inner)
{
    return QLatin1Char('"') + inner + QLatin1Char('"');
}

// Mirrors class 0 of the table: codes 0 to 32 count as blank. Code 0 is included because a
// zero-initialised table keeps entry 0 at 0. Anything above 32, even a non-breaking space, is not
// blank.
bool allBlank(QStringView text)
{
    for (QChar ch : text) {
        if (ch.unicode() > 32)
            return false;
    }
    return true;
}

} // namespace

// Registers Token so QList<Token> can serve as a QTest data column.
Q_DECLARE_METATYPE(Token)

class TestTokenizer final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void charSetInit();
    void autoBuildWhenEntry33IsZero();
    void builtTableIsNotRebuilt();
    void tokens_data();
    void tokens();
    void falseIsFinal_data();
    void falseIsFinal();
    void longLineStopsAtPositionLimit();
    void longTokenOverLimitEndsScan();
    void tokenFillingTheWholeWindow();
    void damagedRecordStaysInsideLine_data();
    void damagedRecordStaysInsideLine();
    void fuzzInvariants();
};

// Filling the table with 99 first shows which entries tkn_char_set_init writes. Codes 1 to 255 get
// class 0 for 1..32, 1 for A-Z, underscore and a-z, 2 for digits, 3 for the double quote and 4 for
// the rest; for example '!' (33) gets 4.
void TestTokenizer::charSetInit()
{
    CharClassTable table;
    table.fill(99);
    tkn_char_set_init(table);
    QCOMPARE(table[0], qint16(99)); // entry 0 is never filled
    for (int code = 1; code <= 255; ++code) {
        qint16 expected = 4;
        if (code <= 32)
            expected = 0;
        else if ((code >= 65 && code <= 90) || code == 95 || (code >= 97 && code <= 122))
            expected = 1;
        else if (code >= 48 && code <= 57)
            expected = 2;
        else if (code == 34)
            expected = 3;
        QVERIFY2(table[code] == expected, qPrintable(QStringLiteral("code %1").arg(code)));
    }
}

// A zeroed table has entry 33 at 0, so the first tkn_next_token call builds it. Afterwards entry
// 33 holds 4, 'a' holds 1 and entry 0 is still 0.
void TestTokenizer::autoBuildWhenEntry33IsZero()
{
    CharClassTable table{};
    tkn_state state;
    QVERIFY(tkn_next_token(QStringLiteral("abc"), state, table));
    QCOMPARE(state.kind, qint16(1));
    QCOMPARE(table[33], qint16(4));
    QCOMPARE(table[int('a')], qint16(1));
    QCOMPARE(table[0], qint16(0));
}

void TestTokenizer::builtTableIsNotRebuilt()
{
    // A table whose entry 33 is set counts as built, so its other entries are used as they stand.
    CharClassTable table{};
    table[33] = 4;
    tkn_state state;
    QVERIFY(tkn_next_token(QStringLiteral("ab"), state, table));
    QCOMPARE(state.kind, qint16(4)); // 'a' has class 0 here, which is no word
    QCOMPARE(state.len, qint16(1));
    // The table is only read, not repaired, so 'a' keeps class 0.
    QCOMPARE(table[int('a')], qint16(0));
}

// Each row is a line and the full list of tokens expected from it, with positions as 1-based
// UTF-16 indexes and word text upper-cased. For example, "ZEB LISTDEV TYPE 51" gives LISTDEV at 5
// with length 7 and the number 51 at 18.
void TestTokenizer::tokens_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<Tokens>("expected");

    QTest::newRow("empty") << QString() << Tokens{};
    QTest::newRow("blanks only") << QStringLiteral("   ") << Tokens{};
    QTest::newRow("control characters only") << QStringLiteral("\t\r\n\x01 ") << Tokens{};
    // Code 0 falls in blank class 0, so a line of NULs has no tokens.
    QTest::newRow("NUL only") << QString(3, QChar(u'\0')) << Tokens{};
    QTest::newRow("listdev") << QStringLiteral("ZEB LISTDEV TYPE 51")
                             << Tokens{{1, 1, 3, "ZEB"}, {1, 5, 7, "LISTDEV"}, {1, 13, 4, "TYPE"}, {2, 18, 2, "51"}};
    // Words come back upper-cased. Backslash, star and comma are each a one-character class-4
    // token, with no blank needed between them.
    QTest::newRow("lower case, backslash star")
        << QStringLiteral("zeb private hov cpu \\*,RAW")
        << Tokens{{1, 1, 3, "ZEB"}, {1, 5, 7, "PRIVATE"}, {1, 13, 3, "HOV"}, {1, 17, 3, "CPU"},
                  {4, 21, 1, "\\"}, {4, 22, 1, "*"},      {4, 23, 1, ","},   {1, 24, 3, "RAW"}};
    // Traced: MIRT ends at 16, and ':' at 17 and '=' at 18 split off as single tokens. mirt at
    // 19..22 is upper-cased and STARTUP sits at 24. The quoted string starts at 32 with length 9:
    // its seven inner characters plus both quotes.
    QTest::newRow("mirt canned line") << QStringLiteral("ZEB PRIVATE MIRT:=mirt STARTUP ")
                                             + quoted(QStringLiteral("*,short"))
                                      << Tokens{{1, 1, 3, "ZEB"},      {1, 5, 7, "PRIVATE"},
                                                {1, 13, 4, "MIRT"},    {4, 17, 1, ":"},
                                                {4, 18, 1, "="},       {1, 19, 4, "MIRT"},
                                                {1, 24, 7, "STARTUP"}, {3, 32, 9, quoted(QStringLiteral("*,short"))}};
    // Inside quotes the text is kept as written, blanks and lower case included, and the token
    // spans both quotes.
    QTest::newRow("quoted keeps case and blanks")
        << quoted(QStringLiteral("abc def")) + QStringLiteral(" x")
        << Tokens{{3, 1, 9, quoted(QStringLiteral("abc def"))}, {1, 11, 1, "X"}};
    // A quote with no partner becomes a single kind-4 token, and the scan resumes just behind it,
    // so ABC still comes out at 2.
    QTest::newRow("unclosed quote") << QStringLiteral("\"abc") << Tokens{{4, 1, 1, "\""}, {1, 2, 3, "ABC"}};
    QTest::newRow("lone quote at the end") << QStringLiteral("abc \"") << Tokens{{1, 1, 3, "ABC"}, {4, 5, 1, "\""}};
    // Two adjacent quotes form a string token of length 2 with nothing inside.
    QTest::newRow("doubled quote is empty string")
        << QStringLiteral("\"\"x") << Tokens{{3, 1, 2, "\"\""}, {1, 3, 1, "X"}};
    // Quotes pair from the left: the first two enclose a, and the third has no partner, so it
    // stands alone.
    QTest::newRow("three quotes") << QStringLiteral("\"a\"b\"")
                                  << Tokens{{3, 1, 3, "\"a\""}, {1, 4, 1, "B"}, {4, 5, 1, "\""}};
    QTest::newRow("word with digit and underscore") << QStringLiteral("A1_b") << Tokens{{1, 1, 4, "A1_B"}};
    // An underscore may start a word and digits may continue one, but a digit starts a number, so
    // 9x splits into 9 and X.
    QTest::newRow("underscore starts a word")
        << QStringLiteral("_x9 9x") << Tokens{{1, 1, 3, "_X9"}, {2, 5, 1, "9"}, {1, 6, 1, "X"}};
    // A number ends at the first non-digit with no blank needed, and its text keeps leading zeros,
    // as in 007.
    QTest::newRow("number then word") << QStringLiteral("12AB") << Tokens{{2, 1, 2, "12"}, {1, 3, 2, "AB"}};
    QTest::newRow("number then underscore") << QStringLiteral("007_") << Tokens{{2, 1, 3, "007"}, {1, 4, 1, "_"}};
    QTest::newRow("punctuation") << QStringLiteral(
        "!#$:=@[`{~") << Tokens{{4, 1, 1, "!"}, {4, 2, 1, "#"}, {4, 3, 1, "$"}, {4, 4, 1, ":"}, {4, 5, 1, "="},
                                {4, 6, 1, "@"}, {4, 7, 1, "["}, {4, 8, 1, "`"}, {4, 9, 1, "{"}, {4, 10, 1, "~"}};
    QTest::newRow("leading and inner blanks")
        << QStringLiteral("  QDX   INFO  ") << Tokens{{1, 3, 3, "QDX"}, {1, 9, 4, "INFO"}};
    // Indexes 0, 2 and 5 become NUL, giving NUL A NUL tab B NUL. Both NUL and tab are skipped, so
    // A is at 2 and B at 5.
    QString nulLine = QStringLiteral("?A?\tB?");
    nulLine[0] = QChar(u'\0');
    nulLine[2] = QChar(u'\0');
    nulLine[5] = QChar(u'\0');
    QTest::newRow("NUL and tab are blanks") << nulLine << Tokens{{1, 2, 1, "A"}, {1, 5, 1, "B"}};
    // DEL (127) and 128 lie inside the table's range but belong to class 4.
    QTest::newRow("DEL and code 128") << QStringLiteral("a\x7f") + QChar(0x80)
                                      << Tokens{{1, 1, 1, "A"}, {4, 2, 1, "\x7f"}, {4, 3, 1, QString(QChar(0x80))}};
    // Only ASCII letters are word characters. é ends CAF and becomes its own class-4 token, and ÿ
    // sits at 6 after the blank at 5.
    QTest::newRow("latin-1 letters are not word characters")
        << QString::fromUtf8("caf\u00e9 \u00ff")
        << Tokens{{1, 1, 3, "CAF"}, {4, 4, 1, QString::fromUtf8("\u00e9")}, {4, 6, 1, QString::fromUtf8("\u00ff")}};
    // Characters above 255 lie outside the table and come out as single class-4 tokens.
    QTest::newRow("beyond 8 bits") << QString::fromUtf8("x\u20ac\u0416y")
                                   << Tokens{{1, 1, 1, "X"},
                                             {4, 2, 1, QString::fromUtf8("\u20ac")},
                                             {4, 3, 1, QString::fromUtf8("\u0416")},
                                             {1, 4, 1, "Y"}};
    QTest::newRow("non-breaking space is no blank")
        << QString::fromUtf8("a\u00a0b")
        << Tokens{{1, 1, 1, "A"}, {4, 2, 1, QString::fromUtf8("\u00a0")}, {1, 3, 1, "B"}};
    // Positions count UTF-16 units. The emoji's surrogate pair is one token of length 2, so Y
    // lands at 4.
    QTest::newRow("surrogate pair is one character")
        << QString::fromUtf8("x\U0001F600y")
        << Tokens{{1, 1, 1, "X"}, {4, 2, 2, QString::fromUtf8("\U0001F600")}, {1, 4, 1, "Y"}};
    // An unpaired surrogate, in the middle or at the end of a line, is a one-unit token and is not
    // joined to its neighbour.
    QTest::newRow("lone surrogate") << QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")
                                    << Tokens{{1, 1, 1, "A"}, {4, 2, 1, QString(QChar(0xD800))}, {1, 3, 1, "B"}};
    QTest::newRow("high surrogate at the end")
        << QStringLiteral("a") + QChar(0xD83D) << Tokens{{1, 1, 1, "A"}, {4, 2, 1, QString(QChar(0xD83D))}};
    QTest::newRow("quote around non-ASCII keeps it")
        << QString::fromUtf8("\"\u00e9\u20ac\"") << Tokens{{3, 1, 4, QString::fromUtf8("\"\u00e9\u20ac\"")}};
}

// Besides the tokens, this checks that the final false call clears kind, length and text, and that
// the line passed in is left unchanged.
void TestTokenizer::tokens()
{
    QFETCH(QString, line);
    QFETCH(Tokens, expected);
    const QString original = line;
    CharClassTable table{};
    tkn_state last;
    const Tokens actual = scanAll(line, table, last);
    QCOMPARE(actual, expected);
    QCOMPARE(last.kind, qint16(0));
    QCOMPARE(last.len, qint16(0));
    QCOMPARE(last.text, QString());
    QCOMPARE(line, original);
}

// failedAt is the position the first false call leaves in the record. It is just behind the last
// token, or 1 when the line has none. For example, it is 3 after AB at 1 with length 2, and 6
// after the quoted token at 3 with length 3.
void TestTokenizer::falseIsFinal_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<qint16>("failedAt");

    QTest::newRow("empty") << QString() << qint16(1);
    QTest::newRow("blanks") << QStringLiteral("   ") << qint16(1);
    QTest::newRow("trailing blanks") << QStringLiteral("AB  ") << qint16(3);
    QTest::newRow("no trailing blanks") << QStringLiteral("AB CD") << qint16(6);
    QTest::newRow("closing quote last") << QStringLiteral("x \"q\"") << qint16(6);
}

void TestTokenizer::falseIsFinal()
{
    QFETCH(QString, line);
    QFETCH(qint16, failedAt);
    CharClassTable table{};
    tkn_state state;
    scanAll(line, table, state);
    QCOMPARE(state.pos, failedAt);
    // Further calls on a finished record must keep returning false without moving or refilling it.
    for (int again = 0; again < 3; ++again) {
        QVERIFY(!tkn_next_token(line, state, table));
        QCOMPARE(state.pos, failedAt);
        QCOMPARE(state.kind, qint16(0));
        QCOMPARE(state.len, qint16(0));
        QVERIFY(state.text.isEmpty());
    }
}

void TestTokenizer::longLineStopsAtPositionLimit()
{
    // 100 000 characters: "A A A ...". Positions are 16-bit, so tokens come only from the first
    // TokenScanLimit characters; the scan then ends for good instead of wrapping its position.
    QString line;
    line.reserve(100000);
    while (line.size() < 100000)
        line += QStringLiteral("A ");
    CharClassTable table{};
    tkn_state state;
    const Tokens tokens = scanAll(line, table, state);
    // Tokens sit at the odd positions 1, 3, 5 and so on, so their count is (TokenScanLimit + 1) /
    // 2 and the last one starts at TokenScanLimit - 1.
    QCOMPARE(tokens.size(), (TokenScanLimit + 1) / 2);
    QCOMPARE(tokens.first(), (Token{1, 1, 1, "A"}));
    QCOMPARE(tokens.last(), (Token{1, qint16(TokenScanLimit - 1), 1, "A"}));
    for (const Token &token : tokens)
        QVERIFY(token.pos >= 1 && token.pos + token.len - 1 <= TokenScanLimit);
    // Past the limit the record's position stays positive instead of wrapping, and one more call
    // still returns false.
    QVERIFY(state.pos > 0);
    QVERIFY(!tkn_next_token(line, state, table));
    QVERIFY(state.pos > 0);
    QCOMPARE(state.kind, qint16(0));
}

void TestTokenizer::longTokenOverLimitEndsScan()
{
    CharClassTable table{};

    // One word of 100 000 letters cannot be described by a 16-bit length.
    const QString word(100000, QLatin1Char('w'));
    tkn_state state;
    QVERIFY(!tkn_next_token(word, state, table));
    // The false result leaves the position at the word's start with length 0, and a second call
    // keeps it there.
    QCOMPARE(state.pos, qint16(1));
    QCOMPARE(state.len, qint16(0));
    QVERIFY(!tkn_next_token(word, state, table));
    QCOMPARE(state.pos, qint16(1));

    // A quoted string whose closing quote lies behind the limit ends the scan at its opening quote.
    QString quotedLine = QStringLiteral("AB \"") + QString(40000, QLatin1Char('x')) + QLatin1Char('"');
    state = tkn_state{};
    QVERIFY(tkn_next_token(quotedLine, state, table));
    QCOMPARE(state.text, QStringLiteral("AB"));
    QVERIFY(!tkn_next_token(quotedLine, state, table));
    // Position 4 is the opening quote. It is not reported as a lone quote, even though its partner
    // is out of reach.
    QCOMPARE(state.pos, qint16(4));
    QVERIFY(!tkn_next_token(quotedLine, state, table));

    // Blanks that run past the limit before the next token: no further token.
    const QString farToken = QStringLiteral("X") + QString(40000, QLatin1Char(' ')) + QStringLiteral("Y");
    state = tkn_state{};
    QVERIFY(tkn_next_token(farToken, state, table));
    QVERIFY(!tkn_next_token(farToken, state, table));
    // Position 2 is just behind X, where the long run of blanks starts.
    QCOMPARE(state.pos, qint16(2));
}

// A token of exactly TokenScanLimit units still fits and is returned whole. The blank and tail
// behind it lie past the limit, so every later false call leaves the position at TokenScanLimit +
// 1.
void TestTokenizer::tokenFillingTheWholeWindow()
{
    CharClassTable table{};
    const QString word = QString(TokenScanLimit, QLatin1Char('z')) + QStringLiteral(" tail");
    tkn_state state;
    QVERIFY(tkn_next_token(word, state, table));
    QCOMPARE(state.pos, qint16(1));
    QCOMPARE(int(state.len), TokenScanLimit);
    QCOMPARE(state.text, QString(TokenScanLimit, QLatin1Char('Z')));
    QVERIFY(!tkn_next_token(word, state, table));
    QCOMPARE(int(state.pos), TokenScanLimit + 1);
    QVERIFY(!tkn_next_token(word, state, table));
    QCOMPARE(int(state.pos), TokenScanLimit + 1);

    // With TokenScanLimit - 3 leading blanks, END fills the last three positions of the window,
    // TokenScanLimit - 2 to TokenScanLimit, and must still be returned.
    const QString exact = QString(TokenScanLimit - 3, QLatin1Char(' ')) + QStringLiteral("END");
    state = tkn_state{};
    QVERIFY(tkn_next_token(exact, state, table));
    QCOMPARE(state.text, QStringLiteral("END"));
    QCOMPARE(int(state.pos), TokenScanLimit - 2);
    QVERIFY(!tkn_next_token(exact, state, table));
}

// Each row seeds the record with a position and length that no scan of "one two" leaves behind,
// and states whether a token is found and which one. In every row the position must end at 1 or
// above.
void TestTokenizer::damagedRecordStaysInsideLine_data()
{
    QTest::addColumn<qint16>("pos");
    QTest::addColumn<qint16>("len");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("text");

    // A position far past the end of the line gives false and no text.
    QTest::newRow("far behind the end") << qint16(30000) << qint16(30000) << false << QString();
    QTest::newRow("maximum position") << qint16(32767) << qint16(32767) << false << QString();
    // With position 5 (the 't') and a negative length, the call still finds TWO.
    QTest::newRow("negative length") << qint16(5) << qint16(-100) << true << QStringLiteral("TWO");
    // A negative position makes the scan start over from the first token, ONE.
    QTest::newRow("negative position restarts") << qint16(-7) << qint16(3) << true << QStringLiteral("ONE");
}

void TestTokenizer::damagedRecordStaysInsideLine()
{
    QFETCH(qint16, pos);
    QFETCH(qint16, len);
    QFETCH(bool, found);
    QFETCH(QString, text);
    CharClassTable table{};
    tkn_state state;
    state.pos = pos;
    state.len = len;
    QCOMPARE(tkn_next_token(QStringLiteral("one two"), state, table), found);
    QCOMPARE(state.text, text);
    QVERIFY(state.pos >= 1);
}

// Scans 5000 random lines of 0 to 47 characters drawn from an alphabet that mixes every class with
// NUL, surrogates and non-ASCII. One table is shared across all rounds. Each token is checked
// against the line itself instead of a fixed list.
void TestTokenizer::fuzzInvariants()
{
    // The double quote appears twice, so it is drawn twice as often as any other entry.
    static const QList<QChar> alphabet = {
        u'a', u'Z',  u'_',        u'7',        u'0',          u'"',          u'"',          u' ',
        u' ', u'\t', u'\0',       u'\x1f',     u'!',          u'*',          u'\\',         u',',
        u':', u'=',  QChar(0xe9), QChar(0xff), QChar(0x20ac), QChar(0xD83D), QChar(0xDE00), QChar(0x7f)};
    QRandomGenerator random(20240611); // fixed seed: a failure can be replayed
    CharClassTable table{};
    for (int round = 0; round < 5000; ++round) {
        const int length = random.bounded(0, 48);
        QString line;
        for (int i = 0; i < length; ++i)
            line += alphabet.at(random.bounded(alphabet.size()));
        const QString original = line;

        tkn_state state;
        QString rebuilt;
        qsizetype behind = 0; // index just behind the previous token
        while (tkn_next_token(line, state, table)) {
            const QString context = QStringLiteral("round %1 line %2").arg(round).arg(line.toHtmlEscaped());
            // Each token starts at 1 or later, has a length, begins at or after the end of the
            // previous token and ends inside the line.
            QVERIFY2(state.pos >= 1 && state.len >= 1, qPrintable(context));
            QVERIFY2(state.pos - 1 >= behind, qPrintable(context));
            QVERIFY2(state.pos + state.len - 1 <= line.size(), qPrintable(context));
            // Everything between two tokens must be blank, so no character is ever dropped without
            // a token.
            const QStringView skipped = QStringView(line).mid(behind, state.pos - 1 - behind);
            QVERIFY2(allBlank(skipped), qPrintable(context));
            const QString covered = line.mid(state.pos - 1, state.len);
            switch (state.kind) {
            case 1:
                QCOMPARE(state.text, covered.toUpper());
                // Words are maximal: an ASCII letter, digit or underscore right behind one would
                // have been part of it.
                if (state.pos - 1 + state.len < line.size()) {
                    const QChar next = line.at(state.pos - 1 + state.len);
                    QVERIFY2(!(next.isLetterOrNumber() && next.unicode() < 128) && next != u'_', qPrintable(context));
                }
                break;
            case 2:
                QCOMPARE(state.text, covered);
                // Numbers are maximal too: a digit may not follow one.
                if (state.pos - 1 + state.len < line.size())
                    QVERIFY2(!line.at(state.pos - 1 + state.len).isDigit(), qPrintable(context));
                break;
            case 3:
                QCOMPARE(state.text, covered);
                // A string token is exactly an opening and a closing quote with no quote in
                // between.
                QVERIFY(covered.startsWith(u'"') && covered.endsWith(u'"') && covered.count(u'"') == 2);
                break;
            case 4:
                QCOMPARE(state.text, covered);
                // A lone quote is only allowed when no quote follows it. state.pos, being 1-based,
                // is the 0-based index just behind it.
                if (covered == QStringLiteral("\""))
                    QVERIFY2(line.indexOf(u'"', state.pos) < 0, qPrintable(context));
                break;
            default:
                QFAIL(qPrintable(context));
            }
            // Gaps plus tokens, together with the trailing rest, must rebuild the original line
            // exactly.
            rebuilt += skipped;
            rebuilt += covered;
            behind = state.pos - 1 + state.len;
        }
        QVERIFY(allBlank(QStringView(line).mid(behind)));
        rebuilt += line.mid(behind);
        QCOMPARE(rebuilt, original);
        QCOMPARE(line, original);
        // After the loop's false call, another call must still return false without moving the
        // position.
        const qint16 failedAt = state.pos;
        QVERIFY(!tkn_next_token(line, state, table));
        QCOMPARE(state.pos, failedAt);
        QCOMPARE(state.kind, qint16(0));
    }
}

// No application object is created, since the tokenizer needs no GUI.
QTEST_APPLESS_MAIN(TestTokenizer)
#include "test_tokenizer.moc"
