/*
 * Checks how ReplyBlock lays out reply text. build joins a zero-padded hh:mm:ss time stamp and a
 * head string, the status lines, one " Name = value" line per field name and a closing label
 * followed by the reply text, with CRLF between lines. A Variant holds the head, a flag that
 * tightens the ReplyStatus label to "ReplyStatus=", the field names and an optional closing label,
 * which is " Reply = " when none is given. The pieces slot covers the other build overload and the
 * helpers label and variantText.
 */
#include "gateway/client/reply_block.h"

#include <QTest>
// Registers Variant as a metatype so it can be used as a QTest column type.
Q_DECLARE_METATYPE(ReplyBlock::Variant)

class TestReplyBlock final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void variants_data();
    void variants();
    void pieces();
};

void TestReplyBlock::variants_data()
{
    QTest::addColumn<ReplyBlock::Variant>("variant");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("substatus");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // QTime(9, 5, 7) is written as "09:05:07", with each part padded to two digits.
    const QString t = QStringLiteral("09:05:07");
    // The head keeps its own leading and trailing blanks and follows the time stamp directly.
    QTest::newRow("QDXReply, no fields")
        << ReplyBlock::Variant{QStringLiteral(" QDXReply Complete "), false, {}} << 0 << 0 << QStringList{}
        << QStringLiteral("INFO ok")
        << t + " QDXReply Complete \r\n ReplyStatus = 0\r\n ReplySubStatus = 0\r\n Reply = \r\nINFO ok";
    // The true flag drops only the blank before '=' in the ReplyStatus line; ReplySubStatus keeps
    // " = ". Reply text that contains CRLF is appended unchanged.
    QTest::newRow("ZEBReplyListdev, compact status, negative")
        << ReplyBlock::Variant{QStringLiteral(" ZEBReplyListdev Complete "),
                               true,
                               {"CacheIndex", "Tag", "Term", "Vondrel", "Server"}}
        << -1 << 7 << QStringList{"0", "Tag", "@@TERM", "*", "*"} << QStringLiteral("a\r\nb")
        << t
               + " ZEBReplyListdev Complete \r\n ReplyStatus= -1\r\n ReplySubStatus = 7\r\n CacheIndex = 0"
                 "\r\n Tag = Tag\r\n Term = @@TERM\r\n Vondrel = *\r\n Server = *\r\n Reply = \r\na\r\nb";
    // When there are fewer values than field names, each field still gets a line with an empty
    // value. Empty reply text leaves the block ending in the closing label and CRLF.
    QTest::newRow("empty values and text keep every line")
        << ReplyBlock::Variant{QStringLiteral(" SRVReply Complete "), false, {"Vondrel", "Server"}} << 0 << 0
        << QStringList{} << QString()
        << t
               + " SRVReply Complete \r\n ReplyStatus = 0\r\n ReplySubStatus = 0\r\n Vondrel = \r\n Server = "
                 "\r\n Reply = \r\n";
    // A fourth Variant member replaces the default " Reply = " closing label, here with " Message
    // = ".
    QTest::newRow("Waitdemo closing name")
        << ReplyBlock::Variant{QStringLiteral(" ZEBSendPrivateWait Complete "),
                               true,
                               {"CI"},
                               QStringLiteral(" Message = ")}
        << 3 << 19 << QStringList{"JOR"} << QStringLiteral("INFO *")
        << t
               + " ZEBSendPrivateWait Complete \r\n ReplyStatus= 3\r\n ReplySubStatus = 19\r\n CI = JOR"
                 "\r\n Message = \r\nINFO *";
}

void TestReplyBlock::variants()
{
    QFETCH(ReplyBlock::Variant, variant);
    QFETCH(int, status);
    QFETCH(int, substatus);
    QFETCH(QStringList, values);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // Status and substatus are narrowed to qint16 before the call, which build expects.
    QCOMPARE(ReplyBlock::build(QTime(9, 5, 7), variant, qint16(status), qint16(substatus), values, text), expected);
}

void TestReplyBlock::pieces()
{
    // The error report of a failed no-wait send: head with its value, no fields.
    QCOMPARE(ReplyBlock::build(QTime(23, 59, 1), QStringLiteral(" Error Status = -5"), {},
                               QStringLiteral(" Error Text = "), QStringLiteral("no gateway")),
             QStringLiteral("23:59:01 Error Status = -5\r\n Error Text = \r\nno gateway"));
    // label puts a blank in front of the name and " = " after it.
    QCOMPARE(ReplyBlock::label(u"CacheIndex"), QStringLiteral(" CacheIndex = "));
    // A null QVariant gives empty text, a qint16 gives its decimal form with its sign, and a
    // string passes through unchanged.
    QCOMPARE(ReplyBlock::variantText(QVariant()), QString());
    QCOMPARE(ReplyBlock::variantText(QVariant::fromValue(qint16(-12))), QStringLiteral("-12"));
    QCOMPARE(ReplyBlock::variantText(QStringLiteral("Tag")), QStringLiteral("Tag"));
}

// QTEST_GUILESS_MAIN starts a core application only, because only strings and times are checked
// here.
QTEST_GUILESS_MAIN(TestReplyBlock)
#include "test_reply_block.moc"
