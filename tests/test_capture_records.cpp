// The two pieces a capture record passes through inside qdxd: the queue that hands records from the
// threads answering requests to the recorder's thread, and the JSON writer that makes them lines.

#include "qdxd/capture_queue.h"
#include "qdxd/record_writer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <thread>

namespace {
QByteArray written(QStringView text)
{
    QByteArray out;
    {
        RecordWriter writer(out, RecordWriter::FixedRoom + RecordWriter::roomFor(text));
        writer.put('{');
        writer.field("t", text);
        writer.close();
    }
    return out;
}

std::vector<QByteArray> drain(CaptureQueue &queue, bool lingering = false)
{
    CaptureQueue::Blocks taken;
    qint64 firstNs = 0;
    queue.take(taken, std::chrono::steady_clock::now(), lingering, &firstNs);
    std::vector<QByteArray> records;
    CaptureQueue::forEach(taken, [&](const char *data, qsizetype bytes) { records.emplace_back(data, bytes); });
    queue.recycle(taken);
    return records;
}

bool push(CaptureQueue &queue, const QByteArray &record)
{
    return queue.push(record.size(), [&](char *to) { std::memcpy(to, record.constData(), size_t(record.size())); });
}
} // namespace

class TestCaptureRecords final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void stringsReadBack_data();
    void stringsReadBack();
    void stringBytes();
    void times();
    void queueKeepsOrderAndBytes();
    void queueBounds();
    void queueReusesBlocks();
    void queueWakesLingeringReader();
};

void TestCaptureRecords::stringsReadBack_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected"); // what a JSON reader gets back
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("plain, 7") << QStringLiteral("ZEB INF") << QStringLiteral("ZEB INF");
    QTest::newRow("plain, 8") << QStringLiteral("ZEB INFO") << QStringLiteral("ZEB INFO");
    QTest::newRow("plain, 37") << QStringLiteral("QDX ~ INFO * !delay=0 !size=10 {x} 99")
                               << QStringLiteral("QDX ~ INFO * !delay=0 !size=10 {x} 99");
    QTest::newRow("DEL and tilde") << QStringLiteral("abcdefg\x7f~hij") << QStringLiteral("abcdefg\x7f~hij");
    // Each character a JSON text must escape, or that is not ASCII, at every place in and around
    // a block of eight.
    const QString specials[] = {QStringLiteral("\""), QStringLiteral("\\"),   QStringLiteral("\n"),
                                QStringLiteral("\r"), QStringLiteral("\t"),   QString(QChar(0x01)),
                                QString(QChar(0x1f)), QString(QChar(0)),      QStringLiteral("é"),
                                QStringLiteral("€"),  QString(QChar(0xffff)), QString(QChar(0x8000)),
                                QStringLiteral("😀")};
    for (const QString &special : specials) {
        for (int at : {0, 1, 7, 8, 9, 15, 16, 20}) {
            QString text = QStringLiteral("abcdefghijklmnopqrst").left(at) + special
                           + QStringLiteral("ABCDEFGHIJKLMNOPQRST").left(20 - at);
            QTest::addRow("U+%04x at %d", special.at(0).unicode(), at) << text << text;
        }
    }
    QTest::newRow("specials in a row") << QStringLiteral("\"\\\n\"\\\n\"\\\n\"\\\n")
                                       << QStringLiteral("\"\\\n\"\\\n\"\\\n\"\\\n");
    // A surrogate without its other half is written as '?', as QString::toUtf8 writes it.
    QTest::newRow("lone high surrogate") << QStringLiteral("abcdefghij") + QChar(0xd83d) + QStringLiteral("klm")
                                         << QStringLiteral("abcdefghij?klm");
    QTest::newRow("lone low surrogate at the end")
        << QStringLiteral("abcdefghij") + QChar(0xde00) << QStringLiteral("abcdefghij?");
}

void TestCaptureRecords::stringsReadBack()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const QByteArray json = written(text);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString() + u' ' + json));
    QCOMPARE(document.object().value(QStringLiteral("t")).toString(), expected);
    // No raw control character in a line of JSON.
    for (const char c : json)
        QVERIFY2(uchar(c) >= 0x20, json.constData());
}

void TestCaptureRecords::stringBytes()
{
    QCOMPARE(written(QStringLiteral("a\"b\\c\nd\x01\tééé long plain tail")),
             QByteArray("{\"t\":\"a\\\"b\\\\c\\nd\\u0001\\t\xc3\xa9\xc3\xa9\xc3\xa9 long plain tail\"}"));
}

void TestCaptureRecords::times()
{
    for (const qint64 ms : {qint64(0), qint64(951782400123) /* 2000-02-29 */, qint64(1797206400999),
                            qint64(4107542399999) /* 2100-02-28 */, qint64(253402300799999) /* 9999-12-31 */,
                            qint64(-1), qint64(253402300800000)}) {
        QByteArray out;
        {
            RecordWriter writer(out, RecordWriter::FixedRoom);
            writer.put('{');
            writer.time("sent", ms);
            writer.close();
        }
        const QString expected = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
        QCOMPARE(QJsonDocument::fromJson(out).object().value(QStringLiteral("sent")).toString(), expected);
    }
}

void TestCaptureRecords::queueKeepsOrderAndBytes()
{
    CaptureQueue::Limits limits;
    limits.blockBytes = 256;
    CaptureQueue queue(limits);
    std::vector<QByteArray> sent;
    // Sizes around the alignment and the block, one larger than a block.
    for (const int size : {0, 1, 7, 8, 9, 100, 240, 247, 248, 249, 1000, 3, 255, 256}) {
        QByteArray record(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            record[i] = char('a' + (i + size) % 26);
        QVERIFY(push(queue, record));
        sent.push_back(record);
    }
    QCOMPARE(drain(queue), sent);
    QVERIFY(drain(queue).empty());
}

void TestCaptureRecords::queueBounds()
{
    CaptureQueue::Limits limits;
    limits.records = 3;
    limits.bytes = 1024;
    limits.blockBytes = 256;
    CaptureQueue queue(limits);
    const QByteArray small(40, 'x');
    QVERIFY(push(queue, small));
    QVERIFY(push(queue, small));
    QVERIFY(push(queue, small));
    QVERIFY(!push(queue, small)); // the fourth record
    QCOMPARE(drain(queue).size(), size_t(3));
    // Bytes: a record of 1020 bytes takes 1024 and more with its size; one of 1000 fits.
    QVERIFY(!push(queue, QByteArray(1020, 'y')));
    QVERIFY(push(queue, QByteArray(1000, 'y')));
    QVERIFY(!push(queue, small));
    QCOMPARE(drain(queue), std::vector<QByteArray>{QByteArray(1000, 'y')});
    QVERIFY(push(queue, small));
    queue.stop();
    QVERIFY(!push(queue, small));
    CaptureQueue::Blocks taken;
    qint64 firstNs = 0;
    // Stopped: the reader does not wait for its deadline, and still gets what was written.
    QVERIFY(queue.take(taken, std::chrono::steady_clock::now() + std::chrono::hours(1), true, &firstNs));
    QVERIFY(firstNs > 0);
    qsizetype records = 0;
    CaptureQueue::forEach(taken, [&](const char *, qsizetype) { ++records; });
    QCOMPARE(records, qsizetype(1));
}

void TestCaptureRecords::queueReusesBlocks()
{
    CaptureQueue::Limits limits;
    limits.blockBytes = 1024;
    limits.spareBlocks = 8;
    CaptureQueue queue(limits);
    const QByteArray record(200, 'r');
    for (int i = 0; i < 30; ++i)
        QVERIFY(push(queue, record));
    QCOMPARE(drain(queue).size(), size_t(30));
    const qsizetype made = queue.blocksMade();
    QCOMPARE(made, qsizetype(8)); // four records of 208 bytes a block of 1024
    QCOMPARE(queue.spareBlocks(), 8);
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 30; ++i)
            QVERIFY(push(queue, record));
        QCOMPARE(drain(queue).size(), size_t(30));
    }
    QCOMPARE(queue.blocksMade(), made);
    // A burst past the spares: the blocks beyond them are freed once read, not kept.
    for (int i = 0; i < 100; ++i)
        QVERIFY(push(queue, record));
    QCOMPARE(drain(queue).size(), size_t(100));
    QCOMPARE(queue.spareBlocks(), 8);
    // A record larger than a block has a block of its own, never kept.
    QVERIFY(push(queue, QByteArray(5000, 'L')));
    QCOMPARE(drain(queue).front().size(), 5000);
    QCOMPARE(queue.spareBlocks(), 8);
}

void TestCaptureRecords::queueWakesLingeringReader()
{
    CaptureQueue::Limits limits;
    limits.wakeRecords = 50;
    CaptureQueue queue(limits);
    // A lingering reader is woken by a batch's worth of records, long before its deadline.
    std::thread writer([&] {
        for (int i = 0; i < limits.wakeRecords; ++i)
            push(queue, QByteArray(10, 'w'));
    });
    CaptureQueue::Blocks taken;
    qint64 firstNs = 0;
    QElapsedTimer timer;
    timer.start();
    qsizetype records = 0;
    while (records < limits.wakeRecords && timer.elapsed() < 60000) {
        QVERIFY(!queue.take(taken, std::chrono::steady_clock::now() + std::chrono::seconds(60), true, &firstNs));
        CaptureQueue::forEach(taken, [&](const char *, qsizetype) { ++records; });
        queue.recycle(taken);
    }
    writer.join();
    QCOMPARE(records, qsizetype(limits.wakeRecords));
    QVERIFY2(timer.elapsed() < 60000, "the reader waited for its deadline");
}

QTEST_GUILESS_MAIN(TestCaptureRecords)
#include "test_capture_records.moc"
