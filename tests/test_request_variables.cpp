// Placeholders in request files: substitution from variables, --env files and --data tables, the
// built-ins, values that are refused, and the CSV reader's quoting and bounds.
#include "requests/data_files.h"
#include "requests/request_file.h"
#include "tests/support/test_files.h"

#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

class TestRequestVariables final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void substitution();
    void valuesAreNotReadAgain();
    void dataRowsPerPass();
    void builtIns();
    void builtInsHoldOneValuePerRequest();
    void refused_data();
    void refused();
    void allowControls();
    void bracesWithoutANameStayText();
    void csvQuoting();
    void csvRefused_data();
    void csvRefused();
    void csvBounds();
    void envFile();

private:
    // Every request file is parsed under the name r.txt, so each expected error message starts
    // with "r.txt:".
    static std::optional<RequestFile::File> read(const QString &text, const RequestFile::Inputs &inputs, QString &error)
    {
        return RequestFile::parse(QStringLiteral("r.txt"), text, inputs, error);
    }
    // A fixture that fails to parse is logged and yields an empty table, so the test fails on its
    // own comparisons instead of on an empty optional.
    static DataFiles::Table table(const QString &csv)
    {
        QString error;
        auto parsed = DataFiles::parseCsv(QStringLiteral("d.csv"), csv, error);
        if (!parsed)
            qWarning("%s", qPrintable(error));
        return parsed.value_or(DataFiles::Table{});
    }
};

// Spaces inside the braces are allowed, and a placeholder in an expectation is filled from the
// same variables as the request line.
void TestRequestVariables::substitution()
{
    RequestFile::Inputs inputs;
    inputs.variables.insert(QStringLiteral("month"), QStringLiteral("MARCH"));
    inputs.variables.insert(QStringLiteral("class"), QStringLiteral("PAYROLL"));
    QString error;
    const auto file = read(QStringLiteral("SRV RUN {{month}} FOR {{ class }}\n  expect text contains \"{{month}}\"\n"),
                           inputs, error);
    QVERIFY2(file, qPrintable(error));
    // Index 0 is the first request prepared from the file; the request kind is split from the
    // substituted text.
    const RequestFile::Prepared request = RequestFile::prepare(*file, 0);
    QCOMPARE(request.text, QStringLiteral("SRV RUN MARCH FOR PAYROLL"));
    QCOMPARE(request.fields.requestKind, QStringLiteral("SRV"));
    QCOMPARE(request.fields.request, QStringLiteral("RUN MARCH FOR PAYROLL"));
    Expect::Reply reply;
    reply.text = QStringLiteral("Payroll run MARCH started");
    // The expectation now reads contains "MARCH", so a reply naming APRIL fails it.
    QVERIFY(request.check(reply).passed());
    reply.text = QStringLiteral("Payroll run APRIL started");
    QVERIFY(!request.check(reply).passed());
}

void TestRequestVariables::valuesAreNotReadAgain()
{
    RequestFile::Inputs inputs;
    // The value of a holds placeholder syntax, but it is inserted once as plain text, so neither
    // {{b}} nor {{seq}} inside it gets filled.
    inputs.variables.insert(QStringLiteral("a"), QStringLiteral("{{b}} {{seq}}"));
    inputs.variables.insert(QStringLiteral("b"), QStringLiteral("B"));
    inputs.variables.insert(QStringLiteral("pattern"), QStringLiteral("a.c+"));
    QString error;
    const auto file = read(QStringLiteral("ZEB ECHO {{a}}\n  expect text matches /^{{pattern}}$/\n"), inputs, error);
    QVERIFY2(file, qPrintable(error));
    const RequestFile::Prepared request = RequestFile::prepare(*file, 0);
    QCOMPARE(request.fields.request, QStringLiteral("{{b}} {{seq}}"));
    // In a regular expression a value is literal text: "a.c+" matches itself only.
    Expect::Reply reply;
    reply.text = QStringLiteral("a.c+");
    QVERIFY(request.check(reply).passed());
    reply.text = QStringLiteral("abcc");
    QVERIFY(!request.check(reply).passed());
}

void TestRequestVariables::dataRowsPerPass()
{
    RequestFile::Inputs inputs;
    // The CSV uses CRLF endings, and its second row quotes a field holding a comma and a doubled
    // quote, which reads back as bob, jr and 2"0.
    inputs.data = table(QStringLiteral("user,amount\r\nalice,10\r\n\"bob, jr\",\"2\"\"0\"\r\n"));
    inputs.dataName = QStringLiteral("d.csv");
    QCOMPARE(inputs.data->rows.size(), 2);
    QString error;
    const auto file = read(QStringLiteral("SRV PAY {{user}} {{amount}}\nQDX INFO\n"), inputs, error);
    QVERIFY2(file, qPrintable(error));
    // Two lines a pass, one row a pass, the rows again after the last.
    const QStringList expected{QStringLiteral("PAY alice 10"), QString(), QStringLiteral("PAY bob, jr 2\"0"), QString(),
                               QStringLiteral("PAY alice 10")};
    for (int index = 0; index < expected.size(); ++index) {
        const RequestFile::Prepared request = RequestFile::prepare(*file, index);
        if (index % 2 == 1) {
            QCOMPARE(request.fields.requestKind, QStringLiteral("QDX"));
            continue;
        }
        QCOMPARE(request.fields.request, expected[index]);
        // seq counts requests, not passes: at index 4 it is 5, while the data row has gone back to
        // alice.
        QCOMPARE(request.values.seq, index + 1);
    }
}

void TestRequestVariables::builtIns()
{
    QString error;
    const auto file =
        read(QStringLiteral("ZEB ECHO {{seq}} {{uuid}} {{now}} {{random 5 7}} {{random -9223372036854775808 "
                            "9223372036854775807}}\n"),
             {}, error);
    QVERIFY2(file, qPrintable(error));
    // The captures are seq, a lower-case UUID, a local ISO time with milliseconds and a zone, the
    // single-digit random between 5 and 7, and the wide random with an optional minus sign.
    const QRegularExpression shape(
        QStringLiteral("^(\\d+) ([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}) "
                       "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d)) (\\d) (-?\\d+)$"));
    QSet<QString> randoms;
    QSet<QString> uuids;
    for (int index = 0; index < 300; ++index) {
        const RequestFile::Prepared request = RequestFile::prepare(*file, index);
        const QRegularExpressionMatch match = shape.match(request.fields.request);
        QVERIFY2(match.hasMatch(), qPrintable(request.fields.request));
        QCOMPARE(match.captured(1).toLongLong(), index + 1);
        const int random = match.captured(5).toInt();
        QVERIFY(random >= 5 && random <= 7);
        randoms.insert(match.captured(5));
        uuids.insert(match.captured(2));
    }
    QCOMPARE(randoms.size(), 3); // all of 5, 6, 7 (missing one in 300 draws: below 1e-50)
    // Each of the 300 requests draws a fresh UUID.
    QCOMPARE(uuids.size(), 300);
}

void TestRequestVariables::builtInsHoldOneValuePerRequest()
{
    QString error;
    // The same built-in used in the request and in its expectation must hold one value, so echoing
    // the request text satisfies the expectation.
    const auto file = read(QStringLiteral("ZEB ECHO {{uuid}} {{random 1 1000000000}}\n"
                                          "  expect text equals \"{{uuid}} {{random 1 1000000000}}\"\n"),
                           {}, error);
    QVERIFY2(file, qPrintable(error));
    const RequestFile::Prepared request = RequestFile::prepare(*file, 0);
    Expect::Reply reply;
    reply.text = request.fields.request; // an echo
    QVERIFY2(request.check(reply).passed(), qPrintable(request.check(reply).text()));
    const RequestFile::Prepared next = RequestFile::prepare(*file, 1);
    // The next index draws a new UUID and a new random between 1 and 1000000000, so the old echo
    // fails.
    QVERIFY(!next.check(reply).passed());
}

void TestRequestVariables::refused_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("error");
    // The message gives file:line:column, and the column is where "{{" starts, counted from 1:
    // "ZEB ECHO " has 9 characters, so the column is 10.
    QTest::newRow("never set")
        << "ZEB ECHO {{who}}"
        << ""
        << "r.txt:1:10: {{who}} is never set (give --var who=VALUE, an --env file or a --data column)";
    QTest::newRow("never set in an expectation")
        << "ZEB ECHO x\n  expect field Server = {{srv}}"
        << ""
        << "r.txt:2:25: {{srv}} is never set (give --var srv=VALUE, an --env file or a --data column)";
    // \n, \r and U+2028 are all reported as a line break, while other control characters are named
    // by their code point.
    QTest::newRow("line break") << "ZEB ECHO {{v}}"
                                << "a\nexpect status 0"
                                << "r.txt:1:10: the value of {{v}} holds a line break; write \"allow controls\" under "
                                   "the request line to send it";
    QTest::newRow("carriage return") << "ZEB ECHO {{v}}"
                                     << "a\rb"
                                     << "r.txt:1:10: the value of {{v}} holds a line break; write \"allow controls\" "
                                        "under the request line to send it";
    QTest::newRow("tab") << "ZEB ECHO {{v}}"
                         << "a\tb"
                         << "r.txt:1:10: the value of {{v}} holds the control character U+0009; write \"allow "
                            "controls\" under the request line to send it";
    QTest::newRow("escape") << "ZEB ECHO {{v}}"
                            << "\x1b[2J"
                            << "r.txt:1:10: the value of {{v}} holds the control character U+001B; write \"allow "
                               "controls\" under the request line to send it";
    QTest::newRow("line separator") << "ZEB ECHO {{v}}" << QString(QChar(0x2028))
                                    << "r.txt:1:10: the value of {{v}} holds a line break; write \"allow controls\" "
                                       "under the request line to send it";
    QTest::newRow("directive") << "ZEB ECHO {{v}}"
                               << "hello !noreply"
                               << "r.txt:1:10: the value of {{v}} would read as a gateway directive (!delay, !noreply, "
                                  "!status, !size); values are sent as text only";
    // The value "delay=5" holds no "!", but the "!" in the line before it makes "!delay=5", so the
    // check looks at the substituted text; the column points at "{{", 11 here.
    QTest::newRow("directive finished by the line")
        << "ZEB ECHO !{{v}}"
        << "delay=5"
        << "r.txt:1:11: the value of {{v}} would read as a gateway directive (!delay, !noreply, !status, !size); "
           "values are sent as text only";
    QTest::newRow("not closed") << "ZEB ECHO {{v"
                                << ""
                                << "r.txt:1:10: the placeholder \"{{v\" is not closed with }}";
    QTest::newRow("random backwards")
        << "ZEB ECHO {{random 9 1}}"
        << ""
        << "r.txt:1:10: \"{{random 9 1}}\": write {{random A B}} with whole numbers A <= B";
    QTest::newRow("built-in with values") << "ZEB ECHO {{uuid 4}}"
                                          << ""
                                          << "r.txt:1:10: \"{{uuid 4}}\": only {{random A B}} takes values";
    QTest::newRow("bad name") << "ZEB ECHO {{a/b}}"
                              << ""
                              << "r.txt:1:10: \"{{a/b}}\": a name holds letters, digits, _, - and . only";
    // The value is substituted before the request kind is read, so the error names the substituted
    // kind and quotes the whole line, with no column.
    QTest::newRow("value makes a bad line")
        << "{{v}} VERSION"
        << "FOO"
        << "r.txt:1: unknown request kind \"FOO\" (expected QDX, ZEB or SRV) (the line reads \"FOO VERSION\")";
}

void TestRequestVariables::refused()
{
    QFETCH(QString, text);
    QFETCH(QString, value);
    QFETCH(QString, error);
    RequestFile::Inputs inputs;
    // An empty value leaves v unset, so rows with an empty value test text that fails without any
    // value.
    if (!value.isEmpty())
        inputs.variables.insert(QStringLiteral("v"), value);
    QString message;
    // A newline is added so each text ends the way a line of a file does.
    QVERIFY(!read(text + QLatin1Char('\n'), inputs, message));
    QCOMPARE(message, error);
}

void TestRequestVariables::allowControls()
{
    RequestFile::Inputs inputs;
    inputs.data = table(QStringLiteral("body\n\"line one\nline two\"\nplain\n"));
    inputs.dataName = QStringLiteral("d.csv");
    QString error;
    QVERIFY(!read(QStringLiteral("ZEB ECHO {{body}}\n"), inputs, error));
    QCOMPARE(error, QStringLiteral("r.txt:1:10: the value of {{body}} in row 1 of d.csv (line 2) holds a line break; "
                                   "write \"allow controls\" under the request line to send it"));
    // The "allow controls" line under the request lets the two-line value through, and the
    // expectation that uses it is read as well.
    const auto file = read(QStringLiteral("ZEB ECHO {{body}}\n  allow controls\n  expect text contains \"{{body}}\"\n"),
                           inputs, error);
    QVERIFY2(file, qPrintable(error));
    QCOMPARE(RequestFile::prepare(*file, 0).fields.request, QStringLiteral("line one\nline two"));
    QCOMPARE(RequestFile::prepare(*file, 1).fields.request, QStringLiteral("plain"));
    // A NUL is refused even so: no request can carry one.
    inputs.data = table(QStringLiteral("body\n") + QStringLiteral("a") + QChar(0) + QStringLiteral("b\n"));
    QVERIFY(!read(QStringLiteral("ZEB ECHO {{body}}\n  allow controls\n"), inputs, error));
    QCOMPARE(error,
             QStringLiteral("r.txt:1:10: the value of {{body}} in row 1 of d.csv (line 2) holds a NUL character, "
                            "which no request may carry"));
}

void TestRequestVariables::bracesWithoutANameStayText()
{
    QString error;
    // The JSON-like text, a blank and a digit inside braces stay literal text without any error,
    // while {{a/b}} in the refused rows is an error.
    const auto file = read(QStringLiteral("ZEB ECHO {{\"a\":1}} {{ }} {{9}}\n"), {}, error);
    QVERIFY2(file, qPrintable(error));
    QVERIFY(!file->lines.first().request.hasPlaceholders());
    QCOMPARE(RequestFile::prepare(*file, 0).fields.request, QStringLiteral("{{\"a\":1}} {{ }} {{9}}"));
}

void TestRequestVariables::csvQuoting()
{
    // The input starts with a BOM, which must not become part of the first column name.
    const DataFiles::Table t = table(QString(QChar(0xfeff))
                                     + QStringLiteral("a,b,c\r\n"
                                                      "1,\"two, three\",\"say \"\"hi\"\"\"\r\n"
                                                      "\r\n"
                                                      ",\"\",\"multi\r\nline\"\n"
                                                      "x,y,z"));
    QCOMPARE(t.columns, QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
    QCOMPARE(t.rows.size(), 3);
    QCOMPARE(t.rows[0].value(QStringLiteral("b")), QStringLiteral("two, three"));
    QCOMPARE(t.rows[0].value(QStringLiteral("c")), QStringLiteral("say \"hi\""));
    QCOMPARE(t.rows[1].value(QStringLiteral("a")), QString());
    QCOMPARE(t.rows[1].value(QStringLiteral("b")), QString());
    QCOMPARE(t.rows[1].value(QStringLiteral("c")), QStringLiteral("multi\r\nline"));
    QCOMPARE(t.rows[2].value(QStringLiteral("c")), QStringLiteral("z"));
    QCOMPARE(t.rowLines, QList<int>({2, 4, 6}));
}

void TestRequestVariables::csvRefused_data()
{
    QTest::addColumn<QString>("csv");
    QTest::addColumn<QString>("error");
    // Each message gives the line of the record at fault; the two whole-file errors, header only
    // and empty, have no line number.
    QTest::newRow("quote inside a field")
        << "a,b\n1,x\"y\n"
        << "d.csv:2: a quote inside an unquoted field (quote the whole field and write \"\" for the quote)";
    QTest::newRow("text after closing quote") << "a,b\n1,\"x\"y\n"
                                              << "d.csv:2: text after the closing quote of a field";
    QTest::newRow("quote not closed") << "a,b\n1,2\n3,\"four\n5,6\n"
                                      << "d.csv:3: the quoted field opened here is not closed";
    QTest::newRow("too few fields") << "a,b\n1,2\n3\n"
                                    << "d.csv:3: 1 fields, the header has 2";
    QTest::newRow("too many fields") << "a,b\n1,2,3\n"
                                     << "d.csv:2: 3 fields, the header has 2";
    QTest::newRow("column twice") << "a,b,a\n1,2,3\n"
                                  << "d.csv:1: the header names column \"a\" twice";
    QTest::newRow("column without name") << "a,,c\n1,2,3\n"
                                         << "d.csv:1: column 2 of the header has no name";
    // A file of blank lines counts as empty, not as a header with no rows.
    QTest::newRow("header only") << "a,b\n"
                                 << "d.csv: no rows under the header";
    QTest::newRow("empty") << "\n\n"
                           << "d.csv: empty; the first record names the columns";
}

void TestRequestVariables::csvRefused()
{
    QFETCH(QString, csv);
    QFETCH(QString, error);
    QString message;
    QVERIFY(!DataFiles::parseCsv(QStringLiteral("d.csv"), csv, message));
    QCOMPARE(message, error);
}

void TestRequestVariables::csvBounds()
{
    QString message;
    QStringList header;
    // Building names from 0 through MaxDataColumns gives one field more than the bound.
    for (int i = 0; i <= DataFiles::MaxDataColumns; ++i)
        header.append(QStringLiteral("c%1").arg(i));
    QVERIFY(!DataFiles::parseCsv(QStringLiteral("d.csv"), header.join(u',') + QStringLiteral("\n"), message));
    QCOMPARE(message, QStringLiteral("d.csv:1: more than 256 fields in a record"));
    QVERIFY(!DataFiles::parseCsv(QStringLiteral("d.csv"),
                                 QStringLiteral("a\n\"") + QString(DataFiles::MaxFieldChars + 1, QLatin1Char('x'))
                                     + QStringLiteral("\"\n"),
                                 message));
    QCOMPARE(message, QStringLiteral("d.csv:2: a field longer than 65536 characters"));

    // A file above the size bound is refused before it is read whole.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.csv"));
    // The content is MaxDataBytes plus the two bytes of "a\n", so it is just over the bound.
    QVERIFY(TestFiles::write(path, QByteArray("a\n") + QByteArray(DataFiles::MaxDataBytes, 'x')));
    QVERIFY(!DataFiles::readCsv(path, message));
    QCOMPARE(message, path + QStringLiteral(": larger than 64 MiB; such a file is refused"));
    // The byte 0xFF never appears in UTF-8, so this file is refused.
    QVERIFY(TestFiles::write(path, QByteArray("a\n\xff\xfe\n")));
    QVERIFY(!DataFiles::readCsv(path, message));
    QCOMPARE(message, path + QStringLiteral(": not UTF-8 text"));
}

void TestRequestVariables::envFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("ci.env"));
    // The file holds a # comment, a blank line, spaces around "=", a CRLF ending, a quoted value
    // with inner spaces, an empty value and class set twice.
    QVERIFY(TestFiles::write(path, "# gateway for CI\n\ngateway = nats://127.0.0.1:4222/QDX\r\nclass=PAYROLL\n"
                                   "greeting=\"  two words  \"\nempty=\nclass=HR\n"));
    QString error;
    const auto values = DataFiles::readEnv(path, error);
    QVERIFY2(values, qPrintable(error));
    QCOMPARE(values->value(QStringLiteral("gateway")), QStringLiteral("nats://127.0.0.1:4222/QDX"));
    QCOMPARE(values->value(QStringLiteral("class")), QStringLiteral("HR")); // the last one wins
    QCOMPARE(values->value(QStringLiteral("greeting")), QStringLiteral("  two words  "));
    // A name with an empty value is still present in the map.
    QVERIFY(values->contains(QStringLiteral("empty")));

    // A line without "=" is refused with its line number, here 2.
    QVERIFY(TestFiles::write(path, "ok=1\njust words\n"));
    QVERIFY(!DataFiles::readEnv(path, error));
    QCOMPARE(error, path + QStringLiteral(":2: NAME=VALUE wanted, not \"just words\""));
    // Built-in names such as seq cannot be set from an env file.
    QVERIFY(TestFiles::write(path, "seq=1\n"));
    QVERIFY(!DataFiles::readEnv(path, error));
    QCOMPARE(error, path + QStringLiteral(":1: seq is a built-in and cannot be set"));
    // A name with a space in it is refused, and the message states the naming rule.
    QVERIFY(TestFiles::write(path, "two words=1\n"));
    QVERIFY(!DataFiles::readEnv(path, error));
    QCOMPARE(error, path
                        + QStringLiteral(
                            ":1: \"two words\" is no name (letters, digits, _, - and ., starting with a letter or _)"));
}

QTEST_GUILESS_MAIN(TestRequestVariables)
#include "test_request_variables.moc"
