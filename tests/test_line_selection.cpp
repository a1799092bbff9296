/*
 * Checks how selectRequestLine splits one typed line into a request kind and three fields
 * (command, CI, request text), given the kind of the line before it. A data table drives one test,
 * and each Field is compared through describe, so a field set to empty text and a field left
 * unchanged count as different results. Further tests cover the caller's own character-class
 * table, a very long request text, and the input line staying as it was.
 */
#include "requests/line_selection.h"
#include "tests/support/line_fields.h"

#include <QTest>

#include <optional>

using namespace LineFields;

namespace {

// Turns a Field into comparable text: a set field is quoted, so set("") reads as "" and stays
// apart from an unset field, which reads as <not changed>. QCOMPARE of these strings also prints
// both readable values when a row fails.
QString describe(const Field &field)
{
    return field ? QLatin1Char('"') + *field + QLatin1Char('"') : QStringLiteral("<not changed>");
}

// The canned list exactly as the console adds it at start-up.
QString mirtLine()
{
    return QStringLiteral("ZEB PRIVATE MIRT:=mirt STARTUP \"*,short\"");
}

} // namespace

class TestLineSelection final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void select_data();
    void select();
    void usesCallersTable();
    void longRequestTextIsKeptWhole();
    void lineIsNotChanged();
};

void TestLineSelection::select_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("previousKind");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<Field>("zebCommand");
    QTest::addColumn<Field>("ci");
    QTest::addColumn<Field>("request");

    // Every row from row() and canned() gives ZEB as the previous kind, so in each of them the
    // kind written on the line is what decides the result.
    const QString prev = QStringLiteral("ZEB");
    // The row tag is given apart from the line, for rows whose line does not make a usable literal
    // tag.
    auto row = [&](const char *name, const QString &line, const char *kind, Field command, Field ci, Field request) {
        QTest::newRow(name) << line << prev << QString::fromUtf8(kind) << command << ci << request;
    };
    // The line text is its own row tag, so a failing row names the exact line that was split.
    auto canned = [&](const char *line, const char *kind, Field command, Field ci, Field request) {
        row(line, QString::fromUtf8(line), kind, command, ci, request);
    };

    // The 34 canned lines.
    canned("QDX INFO", "QDX", set("INFO"), Kept, set(""));
    canned("QDX VERSION", "QDX", set("VERSION"), Kept, set(""));
    canned("QDX BIND VERSION", "QDX", set("BIND"), Kept, set("VERSION"));
    canned("QDX STATUS SESSION", "QDX", set("STATUS"), Kept, set("SESSION"));
    // For these ZEB commands CI is set to empty, not left unchanged, and all the words after the
    // command become the request text.
    canned("ZEB LISTDEV DISK", "ZEB", set("LISTDEV"), set(""), set("DISK"));
    canned("ZEB LISTDEV TYPE 51", "ZEB", set("LISTDEV"), set(""), set("TYPE 51"));
    canned("ZEB LISTDEV TYPE 53", "ZEB", set("LISTDEV"), set(""), set("TYPE 53"));
    canned("ZEB LISTDEV TYPE 63", "ZEB", set("LISTDEV"), set(""), set("TYPE 63"));
    // The CI name ends where ":=" begins, so MIRT is the CI and everything from ":=" on, quotes
    // included, is the request text.
    row("ZEB PRIVATE MIRT:=mirt STARTUP \"*,short\"", mirtLine(), "ZEB", set("PRIVATE"), set("MIRT"),
        set(":=mirt STARTUP \"*,short\""));
    canned("ZEB PRIVATE HOV CPU \\*", "ZEB", set("PRIVATE"), set("HOV"), set("CPU \\*"));
    canned("ZEB PRIVATE HOV CPU \\*,RAW", "ZEB", set("PRIVATE"), set("HOV"), set("CPU \\*,RAW"));
    canned("ZEB PRIVATE HOV CPU \\*,RAW,TAB", "ZEB", set("PRIVATE"), set("HOV"), set("CPU \\*,RAW,TAB"));
    canned("ZEB PRIVATE HOV LH \\*", "ZEB", set("PRIVATE"), set("HOV"), set("LH \\*"));
    canned("ZEB PRIVATE HOV LH \\*,RAW", "ZEB", set("PRIVATE"), set("HOV"), set("LH \\*,RAW"));
    canned("ZEB PRIVATE HOV LH \\*,RAW,TAB", "ZEB", set("PRIVATE"), set("HOV"), set("LH \\*,RAW,TAB"));
    canned("ZEB PRIVATE HOV OMF \\*", "ZEB", set("PRIVATE"), set("HOV"), set("OMF \\*"));
    canned("ZEB PRIVATE HOV OMF \\*,RAW", "ZEB", set("PRIVATE"), set("HOV"), set("OMF \\*,RAW"));
    canned("ZEB PRIVATE HOV PROCESS \\*,E3", "ZEB", set("PRIVATE"), set("HOV"), set("PROCESS \\*,E3"));
    canned("ZEB PRIVATE HOV PROCESS \\*,E3,RAW", "ZEB", set("PRIVATE"), set("HOV"), set("PROCESS \\*,E3,RAW"));
    canned("ZEB PRIVATE HOV PROCESS \\*,E3,RAW,TAB", "ZEB", set("PRIVATE"), set("HOV"), set("PROCESS \\*,E3,RAW,TAB"));
    canned("ZEB PRIVATE SKAV:=skav CPU 0", "ZEB", set("PRIVATE"), set("SKAV"), set(":=skav CPU 0"));
    canned("ZEB PRIVATE SKAV:=skav CPU 1", "ZEB", set("PRIVATE"), set("SKAV"), set(":=skav CPU 1"));
    canned("ZEB SHARE HOV CPU \\*", "ZEB", set("SHARE"), set("HOV"), set("CPU \\*"));
    canned("ZEB SHARE HOV SET", "ZEB", set("SHARE"), set("HOV"), set("SET"));
    canned("ZEB STATUS", "ZEB", set("STATUS"), set(""), set(""));
    canned("ZEB STATUS *", "ZEB", set("STATUS"), set(""), set("*"));
    canned("ZEB STATUS KASTRUM", "ZEB", set("STATUS"), set(""), set("KASTRUM"));
    canned("ZEB STATUS VONDREL", "ZEB", set("STATUS"), set(""), set("VONDREL"));
    canned("ZEB STATUS LUMORA", "ZEB", set("STATUS"), set(""), set("LUMORA"));
    canned("ZEB STATUS VEK", "ZEB", set("STATUS"), set(""), set("VEK"));
    canned("ZEB VERSION", "ZEB", set("VERSION"), set(""), set(""));
    canned("ZEB VARS", "ZEB", set("VARS"), set(""), set(""));
    // SRV request text is the command, one blank, then the rest of the line: SRV VARS gives "VARS
    // " and SRV STATUS KASTRUM gives "STATUS KASTRUM".
    canned("SRV VARS", "SRV", set("VARS"), Kept, set("VARS "));
    canned("SRV STATUS KASTRUM", "SRV", set("STATUS"), Kept, set("STATUS KASTRUM"));

    // Letter case: fields made of tokens are upper-cased words, the request text keeps its case.
    canned("zeb listdev disk", "ZEB", set("LISTDEV"), set(""), set("disk"));
    canned("Zeb Private hov cpu \\*", "ZEB", set("PRIVATE"), set("HOV"), set("cpu \\*"));
    canned("zeb share hov set", "ZEB", set("SHARE"), set("HOV"), set("set"));
    canned("qdx bind version", "QDX", set("BIND"), Kept, set("version"));
    // The command part of the SRV text is upper-cased like the command field, while the rest keeps
    // its case: "srv status kastrum" gives "STATUS kastrum".
    canned("srv status kastrum", "SRV", set("STATUS"), Kept, set("STATUS kastrum"));
    canned("srv vars", "SRV", set("VARS"), Kept, set("VARS "));

    // Blanks: the request text starts at its first token and keeps inner and trailing blanks.
    canned("ZEB PRIVATE HOV   CPU  \\*,RAW", "ZEB", set("PRIVATE"), set("HOV"), set("CPU  \\*,RAW"));
    // Leading blanks before the kind are skipped, but the blanks after the last token stay in the
    // request text.
    canned("  QDX  BIND   VERSION  ", "QDX", set("BIND"), Kept, set("VERSION  "));
    canned("ZEB LISTDEV  TYPE   51 ", "ZEB", set("LISTDEV"), set(""), set("TYPE   51 "));
    // Only one blank follows the command whatever the line had, because the SRV text is rebuilt
    // from the command and an empty rest.
    canned("SRV VARS   ", "SRV", set("VARS"), Kept, set("VARS "));
    // A tab separates tokens like a blank; command and rest are rejoined with one blank, and the
    // rest keeps its own two inner blanks.
    canned("SRV  STATUS\tKASTRUM  X", "SRV", set("STATUS"), Kept, set("STATUS KASTRUM  X"));
    // Trailing blanks with no further token give empty request text, unlike the rows above, where
    // the text starts at a token and carries its trailing blanks.
    canned("ZEB PRIVATE HOV   ", "ZEB", set("PRIVATE"), set("HOV"), set(""));

    // Quoted CI names keep their quotes and case.
    canned("ZEB PRIVATE \"hov x\" CPU \\*", "ZEB", set("PRIVATE"), set("\"hov x\""), set("CPU \\*"));
    canned("ZEB SHARE \"Mixed\"", "ZEB", set("SHARE"), set("\"Mixed\""), set(""));
    // A CI that is a number is taken as it is.
    canned("ZEB PRIVATE 12 X", "ZEB", set("PRIVATE"), set("12"), set("X"));

    // Short and odd lines.
    canned("ZEB", "ZEB", set(""), set(""), set(""));
    canned("QDX", "QDX", set(""), Kept, set(""));
    canned("SRV", "SRV", set(""), Kept, set(" "));
    canned("Zeb Private", "ZEB", set("PRIVATE"), set(""), set(""));
    // Any second token becomes the command; no row checks it against the commands listed above.
    canned("ZEB 51 TYPE", "ZEB", set("51"), set(""), set("TYPE"));
    canned("ZEB \"listdev\" x", "ZEB", set("\"listdev\""), set(""), set("x"));

    // Unknown kinds change only the kind.
    canned("FOO BAR BAZ", "FOO", Kept, Kept, Kept);
    // A quoted first token is not read as QDX, so it counts as an unknown kind, quotes included.
    canned("\"QDX\" INFO", "\"QDX\"", Kept, Kept, Kept);
    canned("! QDX INFO", "!", Kept, Kept, Kept);
    canned("QDXX INFO", "QDXX", Kept, Kept, Kept);

    // No token at all: the kind stays, and its rule fills the fields from empty pieces.
    QTest::newRow("empty after ZEB") << QString() << QStringLiteral("ZEB") << QStringLiteral("ZEB") << set("")
                                     << set("") << set("");
    QTest::newRow("empty after QDX") << QString() << QStringLiteral("QDX") << QStringLiteral("QDX") << set("") << Kept
                                     << set("");
    QTest::newRow("empty after SRV") << QString() << QStringLiteral("SRV") << QStringLiteral("SRV") << set("") << Kept
                                     << set(" ");
    QTest::newRow("blanks after SRV") << QStringLiteral("   ") << QStringLiteral("SRV") << QStringLiteral("SRV")
                                      << set("") << Kept << set(" ");
    // The previous kind keeps its lower case in the result, yet the SRV rule still applies to it.
    QTest::newRow("empty after lower-case srv")
        << QString() << QStringLiteral("srv") << QStringLiteral("srv") << set("") << Kept << set(" ");
    // With no previous kind and no token, the kind stays empty and nothing is changed.
    QTest::newRow("empty at start") << QString() << QString() << QString() << Kept << Kept << Kept;
    QTest::newRow("empty after unknown") << QString() << QStringLiteral("FOO") << QStringLiteral("FOO") << Kept << Kept
                                         << Kept;
}

void TestLineSelection::select()
{
    QFETCH(QString, line);
    QFETCH(QString, previousKind);
    QFETCH(QString, kind);
    QFETCH(Field, zebCommand);
    QFETCH(Field, ci);
    QFETCH(Field, request);

    // The two-argument form, which uses the function's own character-class table.
    const LineSelectionResult result = selectRequestLine(line, previousKind);
    QCOMPARE(result.RequestKind, kind);
    QCOMPARE(describe(result.ZEBCommand), describe(zebCommand));
    QCOMPARE(describe(result.CI), describe(ci));
    QCOMPARE(describe(result.REQUEST), describe(request));
}

void TestLineSelection::usesCallersTable()
{
    // Zero-initialised, so a non-zero entry after the call shows that the call filled this table.
    CharClassTable table{};
    const LineSelectionResult result = selectRequestLine(QStringLiteral("QDX INFO"), QString(), table);
    QCOMPARE(result.RequestKind, QStringLiteral("QDX"));
    QCOMPARE(table[33], qint16(4)); // built on first use, as the window's own table
}

void TestLineSelection::longRequestTextIsKeptWhole()
{
    // The request text is the raw rest of the line, even past what token positions can reach.
    const QString tail = QStringLiteral("CPU ") + QString(40000, QLatin1Char('x'));
    // About 40 000 characters after the CI, so the request text runs far past any token position.
    const LineSelectionResult result = selectRequestLine(QStringLiteral("ZEB PRIVATE HOV ") + tail, QString());
    QCOMPARE(result.CI, Field(QStringLiteral("HOV")));
    // Checked first, because the lines below dereference the field.
    QVERIFY(result.REQUEST);
    // Lengths are compared before the text, so a mismatch is reported as two sizes and not as two
    // huge strings.
    QCOMPARE(result.REQUEST->size(), tail.size());
    QCOMPARE(*result.REQUEST, tail);
}

void TestLineSelection::lineIsNotChanged()
{
    const QString line = QStringLiteral("zeb private hov cpu");
    // A copy taken before the call, to catch any change made to the line through its shared data.
    const QString copy = line;
    selectRequestLine(line, QString());
    QCOMPARE(line, copy);
}

// No QApplication object is built, since only text is handled here.
QTEST_APPLESS_MAIN(TestLineSelection)
#include "test_line_selection.moc"
