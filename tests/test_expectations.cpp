// Expectation lines of a request file: which lines read and what each refusal says (file, line,
// column), and how an expectation judges a reply.
#include "requests/expectations.h"
#include "requests/request_file.h"

#include <QTest>

// A Qt Test class: each private slot is one test function, and a slot named X_data supplies the
// rows that QTest runs X with, once per row, each column read back by QFETCH under the same name
// and type.
class TestExpectations final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void goodLines_data();
    void goodLines();
    void refusedLines_data();
    void refusedLines();
    void expectationNeedsARequestAbove();
    void linesKeepTheirExpectations();
    void check_data();
    void check();
    void shownTextsAreShortened();
};

namespace {
// Gives RequestFile::parse no --var, --env or --data values, so the refusal for "{{nope}}" below
// rests on nothing setting it.
RequestFile::Inputs noInputs()
{
    return {};
}

// Parses one line on its own through Expect::parse, with no request file around it. The returned
// optional is empty when the line is refused; when message is given it receives the problem's
// message either way, which lets QVERIFY2 print why a line that should parse did not.
std::optional<Expect::Expectation> one(const QString &line, QString *message = nullptr)
{
    Expect::Problem problem;
    auto parsed = Expect::parse(line, problem);
    if (message)
        *message = problem.message;
    return parsed;
}
} // namespace

// Rows of lines that must parse, each with the kind it must yield. The kind travels as int, a type
// the meta-type system already knows, so the enum needs no registration to be a column.
void TestExpectations::goodLines_data()
{
    using Kind = Expect::Expectation::Kind;
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("kind");
    QTest::newRow("status") << "expect status 0" << int(Kind::Status);
    // Leading blanks and upper-case words are accepted; goodLines compares the stored source with
    // the trimmed line, so the blanks are dropped there.
    QTest::newRow("indented, upper case") << "    EXPECT STATUS 4/6" << int(Kind::Status);
    // Status takes a negative number and also a STATUS/SUBSTATUS pair.
    QTest::newRow("negative status") << "expect status -2/7" << int(Kind::Status);
    QTest::newRow("substatus") << "expect substatus 19" << int(Kind::SubStatus);
    QTest::newRow("contains") << "expect text contains \"PAYDAY=\"" << int(Kind::TextContains);
    QTest::newRow("contains escapes") << R"(expect text contains "say \"hi\"\n\\")" << int(Kind::TextContains);
    // An empty quoted text is fine for equals, though contains refuses it (see the row "contains
    // nothing").
    QTest::newRow("equals empty") << "expect text equals \"\"" << int(Kind::TextEquals);
    QTest::newRow("matches with flag") << "expect text matches /^CURRENCY=[A-Z]{3}$/m" << int(Kind::TextMatches);
    // The pattern ends at the last slash, so here it is a/b with the flags i, m, s and x after it.
    QTest::newRow("matches slash inside") << "expect text matches /a/b/imsx" << int(Kind::TextMatches);
    // A {{placeholder}} inside a regular expression parses here, where no inputs are involved at
    // all.
    QTest::newRow("matches placeholder") << "expect text matches /^ID={{uuid}}$/" << int(Kind::TextMatches);
    QTest::newRow("field") << "expect field Server = PAYROLL" << int(Kind::Field);
    // Blanks around = are optional, the value may be quoted to hold a blank, and the field name is
    // taken in lower case as well.
    QTest::newRow("field no blanks, quoted") << "expect field vondrel=\"A B\"" << int(Kind::Field);
    QTest::newRow("within ms") << "expect within 200ms" << int(Kind::Within);
    QTest::newRow("within decimal s") << "expect within 1.5s" << int(Kind::Within);
    QTest::newRow("within minutes") << "expect within 2m" << int(Kind::Within);
    // Tabs separate the words as blanks do.
    QTest::newRow("tab separated") << "expect\tstatus\t0" << int(Kind::Status);
}

// The source kept on the expectation is the trimmed line; check() shows that the same text opens
// each failure message, as in "expect status 0: expected ...".
void TestExpectations::goodLines()
{
    QFETCH(QString, line);
    QFETCH(int, kind);
    QString message;
    const auto parsed = one(line, &message);
    QVERIFY2(parsed, qPrintable(message));
    QCOMPARE(int(parsed->kind), kind);
    QCOMPARE(parsed->source, line.trimmed());
}

// Columns count from 1 and point at where the problem starts, or just past the last word when
// something is missing. For "expect status abc", "expect status " takes 14 characters, so "abc" is
// at column 15; for a bare "expect" of 6 characters the column is 7.
void TestExpectations::refusedLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");
    // Each line stands under "ZEB VERSION" on line 2 of f.txt.
    QTest::newRow("nothing after expect") << "expect"
                                          << "f.txt:2:7: expect what? one of status, substatus, text, field, within";
    // The column points at the unknown word: "expect " is 7 characters, so "colour" starts at 8.
    QTest::newRow("unknown word")
        << "expect colour red"
        << "f.txt:2:8: unknown expectation \"colour\" (expected status, substatus, text, field or within)";
    // The range given is that of a 16-bit signed number; 40000, two rows down, lies above it and
    // is refused with the same text.
    QTest::newRow("status not a number")
        << "expect status abc"
        << "f.txt:2:15: expect status wants a whole number from -32768 to 32767, or STATUS/SUBSTATUS, not \"abc\"";
    // A pair needs both halves; the whole token is quoted back.
    QTest::newRow("status half a pair")
        << "expect status 4/"
        << "f.txt:2:15: expect status wants a whole number from -32768 to 32767, or STATUS/SUBSTATUS, not \"4/\"";
    QTest::newRow("status out of range")
        << "expect status 40000"
        << "f.txt:2:15: expect status wants a whole number from -32768 to 32767, or STATUS/SUBSTATUS, not \"40000\"";
    // Substatus takes one number only, never a pair.
    QTest::newRow("substatus pair")
        << "expect substatus 4/6"
        << "f.txt:2:18: expect substatus wants a whole number from -32768 to 32767, not \"4/6\"";
    QTest::newRow("text verb") << "expect text has \"x\""
                               << "f.txt:2:13: expect text wants contains, equals or matches, not \"has\"";
    // Nothing follows "text", so the column, 12, is one past the 11 characters of the line.
    QTest::newRow("text without verb") << "expect text"
                                       << "f.txt:2:12: expect text wants contains, equals or matches";
    // Column 22 is the first character after "expect text contains ", which takes 21.
    QTest::newRow("contains unquoted") << "expect text contains PAYDAY"
                                       << "f.txt:2:22: expect text contains wants a quoted text, as in \"PAYDAY=\"";
    // An unclosed quote is reported at its opening quote, column 22, not at the end of the line.
    QTest::newRow("quote not closed") << "expect text contains \"PAYDAY"
                                      << "f.txt:2:22: the quoted text is not closed with \"";
    // The opening quote is at 22 and the a at 23, so the column, 24, points at the backslash that
    // starts the bad escape.
    QTest::newRow("unknown escape") << "expect text contains \"a\\qb\""
                                    << "f.txt:2:24: unknown escape \\q in the quoted text (use \\\", \\\\, \\n or \\t)";
    // Contains refuses an empty text, while equals accepts one.
    QTest::newRow("contains nothing") << "expect text contains \"\""
                                      << "f.txt:2:22: expect text contains wants a text that is not empty";
    QTest::newRow("matches without slashes")
        << "expect text matches CURRENCY"
        << "f.txt:2:21: expect text matches wants /REGULAR EXPRESSION/ with optional flags i, m, s, x";
    // Column 21 is the opening slash.
    QTest::newRow("regex not closed") << "expect text matches /abc"
                                      << "f.txt:2:21: the regular expression is not closed with /";
    QTest::newRow("empty regex") << "expect text matches //"
                                 << "f.txt:2:21: the regular expression is empty";
    // The pattern a(b starts at column 22 and is 3 characters long; the error is placed at 25,
    // just past its end, where the parenthesis should have closed.
    QTest::newRow("bad regex") << "expect text matches /a(b/"
                               << "f.txt:2:25: bad regular expression: missing closing parenthesis";
    // Column 22 is the [ that opens the class, counted in the line as written, though a
    // placeholder sits inside the pattern.
    QTest::newRow("bad regex around a placeholder")
        << "expect text matches /[{{x}}/"
        << "f.txt:2:22: bad regular expression: missing terminating ] for character class";
    // "/abc/" takes columns 21 to 25 and m is 26, so the unknown q is at 27.
    QTest::newRow("unknown flag") << "expect text matches /abc/mq"
                                  << "f.txt:2:27: unknown flag \"q\" after the regular expression (use i, m, s or x)";
    // The refusal lists every known field name, in the order shown here; "expect field " takes 13
    // characters, so the name is at 14.
    QTest::newRow("unknown field") << "expect field Colour = red"
                                   << "f.txt:2:14: unknown reply field \"Colour\" (fields: CI, AgeGen, CacheIndex, "
                                      "Tag, Term, Vondrel, Server, Key)";
    // Column 21 is where PAYROLL stands, the word found in place of =.
    QTest::newRow("field without =")
        << "expect field Server PAYROLL"
        << "f.txt:2:21: expect field wants NAME = VALUE, as in: expect field Server = PAYROLL";
    // Column 13 is one past the end of "expect field".
    QTest::newRow("field without name")
        << "expect field"
        << "f.txt:2:13: expect field wants NAME = VALUE, as in: expect field Server = PAYROLL";
    // A bare number is refused: the time needs a unit.
    QTest::newRow("within without unit")
        << "expect within 200"
        << "f.txt:2:15: expect within wants a time above 0 and up to 1 h such as 200ms, 2s or 1.5s, not \"200\"";
    QTest::newRow("within words")
        << "expect within soon"
        << "f.txt:2:15: expect within wants a time above 0 and up to 1 h such as 200ms, 2s or 1.5s, not \"soon\"";
    // 2h is above the one-hour limit, and 0ms, a row below, is not above 0.
    QTest::newRow("within too long")
        << "expect within 2h"
        << "f.txt:2:15: expect within wants a time above 0 and up to 1 h such as 200ms, 2s or 1.5s, not \"2h\"";
    QTest::newRow("within zero")
        << "expect within 0ms"
        << "f.txt:2:15: expect within wants a time above 0 and up to 1 h such as 200ms, 2s or 1.5s, not \"0ms\"";
    // "expect status 0 " takes 16 characters, so the extra word starts at column 17.
    QTest::newRow("words after") << "expect status 0 please"
                                 << "f.txt:2:17: unexpected \"please\" after the expectation";
    // noInputs() sets nothing, so the placeholder is refused; its column, 23, is the first brace,
    // one after the opening quote.
    QTest::newRow("never set variable")
        << "expect text contains \"{{nope}}\""
        << "f.txt:2:23: {{nope}} is never set (give --var nope=VALUE, an --env file or a --data column)";
    // Allow lines are read by the same file parser; "allow " takes 6 characters, so the unknown
    // word is at 7.
    QTest::newRow("unknown allowance")
        << "allow everything"
        << "f.txt:2:7: unknown allowance \"everything\" (only \"allow controls\" is known)";
    // Here the column, 3, is where "allow" itself starts after two blanks, not past its end.
    QTest::newRow("bare allow") << "  allow"
                                << "f.txt:2:3: allow what? only \"allow controls\" is known";
}

// Each line stands under a valid request line so that an expectation has a request above it; the
// whole file must be refused and the message must match character for character.
void TestExpectations::refusedLines()
{
    QFETCH(QString, line);
    QFETCH(QString, error);
    QString message;
    const auto file = RequestFile::parse(
        QStringLiteral("f.txt"), QStringLiteral("ZEB VERSION\n") + line + QLatin1Char('\n'), noInputs(), message);
    QVERIFY(!file);
    QCOMPARE(message, error);
}

void TestExpectations::expectationNeedsARequestAbove()
{
    QString message;
    QVERIFY(!RequestFile::parse(QStringLiteral("f.txt"), QStringLiteral("# first\n  expect status 0\nZEB VERSION\n"),
                                noInputs(), message));
    QCOMPARE(message, QStringLiteral("f.txt:2:3: \"expect\" needs a request line above it"));
    // A malformed request line keeps the message it had, without a column.
    QVERIFY(!RequestFile::parse(QStringLiteral("f.txt"), QStringLiteral("ZEB VERSION\nFOO BAR\n  expect status 0\n"),
                                noInputs(), message));
    QCOMPARE(message, QStringLiteral("f.txt:2: unknown request kind \"FOO\" (expected QDX, ZEB or SRV)"));
}

// Expectation lines, a blank line and a comment line may lie between request lines, and each
// expectation or allow line belongs to the request line above it.
void TestExpectations::linesKeepTheirExpectations()
{
    QString message;
    const auto file = RequestFile::parse(
        QStringLiteral("f.txt"),
        QStringLiteral("# payroll\nSRV VARS\n  expect status 0\n\n  expect text contains \"PAYDAY=\"\n"
                       "QDX INFO\nZEB ECHO x\r\n  allow controls\n"),
        noInputs(), message);
    QVERIFY2(file, qPrintable(message));
    // Only SRV VARS, QDX INFO and ZEB ECHO x are requests; the comment and the indented lines are
    // not.
    QCOMPARE(file->lines.size(), 3);
    // Numbers are file lines from 1, counting the comment line, so SRV VARS is 2 and QDX INFO is
    // 6.
    QCOMPARE(file->lines[0].number, 2);
    QCOMPARE(file->lines[0].expectations->size(), 2);
    // The blank line between the two expectations is skipped, and each kept line is trimmed of its
    // indent.
    QCOMPARE(file->lines[0].extraLines,
             QStringList({QStringLiteral("expect status 0"), QStringLiteral("expect text contains \"PAYDAY=\"")}));
    // judgesStatus is true because one of the two expectations is on the status.
    QVERIFY(file->lines[0].expectations->judgesStatus());
    QCOMPARE(file->lines[1].number, 6);
    // A request without expectation lines still has a list, empty, and the test dereferences it
    // like any other.
    QVERIFY(file->lines[1].expectations->isEmpty());
    // That line ends in CR LF; the CR is not part of the request text x.
    QCOMPARE(file->lines[2].fields.request, QStringLiteral("x"));
    QVERIFY(file->lines[2].allowControls);
    // allowControls is set only on the request the allow line follows.
    QVERIFY(!file->lines[1].allowControls);
}

// Each row parses one expectation and judges it against a reply built in check(); the failure
// column holds the exact text expected, or is empty when the expectation must pass. The reply
// always carries the fields Vondrel = VONDREL and Server = PAYROLL.
void TestExpectations::check_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("elapsedMs");
    QTest::addColumn<QString>("failure"); // empty: passes

    // Two lines without a trailing line break; a failure shows the first and says "first of 2
    // lines".
    const QString vars = QStringLiteral("PAYDAY=25\nCURRENCY=EUR");
    QTest::newRow("status met") << "expect status 0" << 0 << 0 << vars << 1.0 << "";
    // A failed status shows the got side as status/substatus and, when the reply has text, that
    // text in quotes.
    QTest::newRow("status missed") << "expect status 0" << 4 << 1 << "CI NOPE is not known" << 1.0
                                   << "expect status 0: expected status 0, got status 4/1 \"CI NOPE is not known\"";
    QTest::newRow("error expected") << "expect status 4/6" << 4 << 6 << "no such type" << 1.0 << "";
    // With an empty reply text, nothing is quoted after the status.
    QTest::newRow("other error") << "expect status 4/6" << 4 << 5 << "" << 1.0
                                 << "expect status 4/6: expected status 4/6, got status 4/5";
    // A status given alone ignores the substatus, so 4/9 meets "expect status 4".
    QTest::newRow("status without substatus") << "expect status 4" << 4 << 9 << "" << 1.0 << "";
    // Substatus judges only the substatus; status 3 plays no part.
    QTest::newRow("substatus") << "expect substatus 19" << 3 << 18 << "" << 1.0
                               << "expect substatus 19: expected substatus 19, got substatus 18";
    QTest::newRow("contains met") << "expect text contains \"PAYDAY=\"" << 0 << 0 << vars << 1.0 << "";
    QTest::newRow("contains missed") << "expect text contains \"BONUS=\"" << 0 << 0 << vars << 1.0
                                     << "expect text contains \"BONUS=\": expected a text containing \"BONUS=\", got "
                                        "\"PAYDAY=25\" (first of 2 lines)";
    QTest::newRow("contains in empty")
        << "expect text contains \"x\"" << 0 << 0 << "" << 1.0
        << "expect text contains \"x\": expected a text containing \"x\", got an empty text";
    // Contains is case-sensitive; the case-insensitive way is matches with the i flag, as the row
    // "matches case-insensitive" shows.
    QTest::newRow("contains is case-sensitive") << "expect text contains \"payday\"" << 0 << 0 << vars << 1.0
                                                << "expect text contains \"payday\": expected a text containing "
                                                   "\"payday\", got \"PAYDAY=25\" (first of 2 lines)";
    // A one-line reply is shown whole, with no "(first of ...)" note.
    QTest::newRow("equals, one line") << "expect text equals \"PONG\"" << 0 << 0 << "PANG" << 1.0
                                      << "expect text equals \"PONG\": expected \"PONG\", got \"PANG\"";
    QTest::newRow("equals met") << "expect text equals \"PAYDAY=25\\nCURRENCY=EUR\"" << 0 << 0 << vars << 1.0 << "";
    QTest::newRow("equals: first differing line")
        << "expect text equals \"PAYDAY=25\\nCURRENCY=USD\"" << 0 << 0 << vars << 1.0
        << "expect text equals \"PAYDAY=25\\nCURRENCY=USD\": expected line 2: \"CURRENCY=USD\", got line 2: "
           "\"CURRENCY=EUR\"";
    // When the reply runs out first, the got side says so at the missing line's number, 3.
    QTest::newRow("equals: reply shorter")
        << "expect text equals \"PAYDAY=25\\nCURRENCY=EUR\\nEND\"" << 0 << 0 << vars << 1.0
        << "expect text equals \"PAYDAY=25\\nCURRENCY=EUR\\nEND\": expected line 3: \"END\", got line 3: no more lines";
    QTest::newRow("matches, multi-line") << "expect text matches /^CURRENCY=[A-Z]{3}$/m" << 0 << 0 << vars << 1.0 << "";
    // Without m, ^ and $ anchor the whole text, so CURRENCY on its second line does not match.
    QTest::newRow("matches needs m for lines")
        << "expect text matches /^CURRENCY=[A-Z]{3}$/" << 0 << 0 << vars << 1.0
        << "expect text matches /^CURRENCY=[A-Z]{3}$/: expected a text matching /^CURRENCY=[A-Z]{3}$/, "
           "got \"PAYDAY=25\" (first of 2 lines)";
    // CR LF endings with a trailing break: three lines, the last one empty, hence "first of 3
    // lines" two rows down.
    const QString crlf = QStringLiteral("PAYDAY=25\r\nCURRENCY=EUR\r\n");
    QTest::newRow("CR LF: matches line by line")
        << "expect text matches /^CURRENCY=[A-Z]{3}$/m" << 0 << 0 << crlf << 1.0 << "";
    // Equals treats CR LF as LF, so an expected text with \n breaks and a trailing one passes.
    QTest::newRow("CR LF: equals with LF")
        << "expect text equals \"PAYDAY=25\\nCURRENCY=EUR\\n\"" << 0 << 0 << crlf << 1.0 << "";
    QTest::newRow("CR LF: shown without CR")
        << "expect text contains \"BONUS\"" << 0 << 0 << crlf << 1.0
        << "expect text contains \"BONUS\": expected a text containing \"BONUS\", got \"PAYDAY=25\" (first of 3 lines)";
    // The flags are echoed after the pattern in the failure text.
    QTest::newRow("matches shows its flags") << "expect text matches /^currency=usd$/im" << 0 << 0 << vars << 1.0
                                             << "expect text matches /^currency=usd$/im: expected a text matching "
                                                "/^currency=usd$/im, got \"PAYDAY=25\" (first of 2 lines)";
    QTest::newRow("matches case-insensitive") << "expect text matches /currency=eur/i" << 0 << 0 << vars << 1.0 << "";
    QTest::newRow("field met") << "expect field Server = PAYROLL" << 0 << 0 << "" << 1.0 << "";
    // The field name is matched whatever its case.
    QTest::newRow("field any case of name") << "expect field SERVER = PAYROLL" << 0 << 0 << "" << 1.0 << "";
    QTest::newRow("field value differs")
        << "expect field Vondrel = LUMORA" << 0 << 0 << "" << 1.0
        << "expect field Vondrel = LUMORA: expected Vondrel = \"LUMORA\", got Vondrel = \"VONDREL\"";
    // CI is not among the reply's field names, so the got side says the field is missing rather
    // than showing a value.
    QTest::newRow("field not in reply")
        << "expect field CI = HOV" << 0 << 0 << "" << 1.0
        << "expect field CI = HOV: expected CI = \"HOV\", got a reply without the field CI";
    QTest::newRow("within met") << "expect within 200ms" << 0 << 0 << "" << 199.5 << "";
    // The elapsed time is shown in milliseconds with three decimals.
    QTest::newRow("within missed")
        << "expect within 200ms" << 0 << 0 << "" << 250.0
        << "expect within 200ms: expected a reply within 200 ms, got a reply after 250.000 ms";
    // 1.5s is shown as 1500 ms, and 1600 ms is past it.
    QTest::newRow("within seconds")
        << "expect within 1.5s" << 0 << 0 << "" << 1600.0
        << "expect within 1.5s: expected a reply within 1500 ms, got a reply after 1600.000 ms";
}

// Builds one reply per row and judges a list holding the row's single expectation. A passing list
// reports "1 expectation met"; a failing one reports the failure text in full.
void TestExpectations::check()
{
    QFETCH(QString, line);
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, text);
    QFETCH(double, elapsedMs);
    QFETCH(QString, failure);

    QString message;
    auto parsed = one(line, &message);
    QVERIFY2(parsed, qPrintable(message));
    Expect::List list;
    // check() is called on the list, not on the expectation, so the parsed value is moved into a
    // one-item list.
    list.append(std::move(*parsed));
    Expect::Reply reply;
    reply.status = qint16(status);
    reply.subStatus = qint16(subStatus);
    reply.text = text;
    // The name and value lists pair up by index: Vondrel with VONDREL, Server with PAYROLL.
    reply.fieldNames = QStringList{QStringLiteral("Vondrel"), QStringLiteral("Server")};
    reply.fieldValues = QStringList{QStringLiteral("VONDREL"), QStringLiteral("PAYROLL")};
    // Milliseconds to nanoseconds: 199.5 becomes 199500000, just under the 200 ms limit of "within
    // met".
    reply.elapsedNs = qint64(elapsedMs * 1e6);
    const Expect::Result result = list.check(reply);
    // checked counts the expectations judged, pass or fail.
    QCOMPARE(result.checked, 1);
    QCOMPARE(result.passed(), failure.isEmpty());
    QCOMPARE(result.text(), failure.isEmpty() ? QStringLiteral("1 expectation met") : failure);
}

// A 200-character reply with a terminal escape sequence at its end fails contains "x"; the got
// side is cut to 79 characters plus an ellipsis (U+2026) and quoted, so the escape after the cut
// never appears.
void TestExpectations::shownTextsAreShortened()
{
    QString message;
    auto parsed = one(QStringLiteral("expect text contains \"x\""), &message);
    QVERIFY(parsed);
    Expect::List list;
    list.append(std::move(*parsed));
    Expect::Reply reply;
    reply.text = QString(200, QLatin1Char('y')) + QStringLiteral("\x1b[2J");
    const Expect::Result result = list.check(reply);
    QCOMPARE(result.failures.size(), 1);
    // 79 characters and an ellipsis, on one line, whatever the reply held.
    QCOMPARE(result.failures.first().got,
             QLatin1Char('"') + QString(79, QLatin1Char('y')) + QChar(0x2026) + QLatin1Char('"'));
    // shortened writes line breaks, tabs and other control characters as \n, \t and \xNN, so a
    // shown text stays on one line and holds no raw control character.
    QCOMPARE(Expect::shortened(QStringLiteral("a\nb\tc\x1b")), QStringLiteral("a\\nb\\tc\\x1b"));
}

// Builds main around a QCoreApplication with no GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestExpectations)
#include "test_expectations.moc"
