/*
 * Tests ReplyInvoker::invoke, which finds a Q_INVOKABLE method by name and argument count on a
 * QObject. It converts each QVariant in the list to the matching parameter type, calls the method,
 * and copies arguments passed by non-const reference back into the list. It stores a returned
 * value in the optional 16-bit result and reports what went wrong in the optional problem text,
 * returning an Outcome. Receiver records every call in seen and counts it in calls, so each test
 * can compare what the method got with what was passed. The tests cover argument order,
 * write-back, accepted and refused conversions, missing methods, exceptions and four threads
 * sharing one lookup cache.
 */
#include "gateway/api/reply_invoker.h"

#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
// Wraps the value as qint16, so the variant carries a short rather than an int, matching the
// status parameters of the reply methods.
QVariant s16(int value)
{
    return QVariant::fromValue(qint16(value));
}

// Twelve arguments in ZEBReplyShare's parameter order: two qint16 statuses followed by ten
// strings.
QVariantList shareArgs()
{
    return {s16(-1), s16(7), "HOV", "reply", "60", "3", "Tag", "@@TERM", "V1", "S1", "Kelvo.1", "RID1"};
}
} // namespace

// Reply methods as callback classes declare them.
class Receiver final : public QObject
{
    Q_OBJECT
public:
    // The arguments of the last call in parameter order, converted back into QVariants so a test
    // can compare them with the list it passed.
    QVariantList seen;
    int calls = 0;

    // Takes every parameter by value, so nothing is written back. It stores all twelve in order
    // and returns 0.
    Q_INVOKABLE qint16 ZEBReplyShare(qint16 ReplyStatus, qint16 ReplySubStatus, QString CI, QString Reply,
                                     QString AgeGen, QString CacheIndex, QString Tag, QString Term, QString Vondrel,
                                     QString Server, QString ClientContext, QString RequestID)
    {
        ++calls;
        seen = {QVariant::fromValue(ReplyStatus),
                QVariant::fromValue(ReplySubStatus),
                CI,
                Reply,
                AgeGen,
                CacheIndex,
                Tag,
                Term,
                Vondrel,
                Server,
                ClientContext,
                RequestID};
        return 0;
    }

    // As the no-wait sample client declares it: RequestID in and out.
    Q_INVOKABLE qint16 ZEBReplyPrivate(qint16 ReplyStatus, qint16 ReplySubStatus, const QString &CI,
                                       const QString &Reply, const QString &CacheIndex, const QString &Tag,
                                       const QString &Term, const QString &Vondrel, const QString &Server,
                                       const QString &ClientContext, QString &RequestID)
    {
        ++calls;
        seen = {QVariant::fromValue(ReplyStatus),
                QVariant::fromValue(ReplySubStatus),
                CI,
                Reply,
                CacheIndex,
                Tag,
                Term,
                Vondrel,
                Server,
                ClientContext,
                RequestID};
        // RequestID is a non-const reference, so this change must show up at index 10 of the
        // caller's list.
        RequestID += QStringLiteral("-seen");
        // Returns 5, so a test can tell a stored result from the value it started with.
        return 5;
    }

    // Its int and QString parameters force conversions: a qint16 becomes an int, and an int
    // becomes the text "12345".
    Q_INVOKABLE int Widened(int status, QString text)
    {
        ++calls;
        seen = {status, text};
        // Stored into the qint16 result, 70000 becomes 70000 − 65536 = 4464. The test compares
        // against qint16(70000), which is that same value.
        return 70000; // does not fit 16 bits: the caller gets the truncated value, not garbage
    }

    // Returns void, so invoke has nothing to store and leaves the result untouched.
    Q_INVOKABLE void NoResult(const QString &text)
    {
        ++calls;
        seen = {text};
    }

    // QVariant parameters receive each argument unchanged, keeping its qint16 type. The non-const
    // reference is written back into the list.
    Q_INVOKABLE qint16 Variants(QVariant status, const QVariant &text, QVariant &requestId)
    {
        ++calls;
        seen = {status, text, requestId};
        requestId = QStringLiteral("changed");
        return 0;
    }

    // Has one parameter each of short, int, uint, double and QString, so each conversion and each
    // refusal has its own argument position, numbered from 1 in problem texts.
    Q_INVOKABLE qint16 Typed(qint16 status, int cacheIndex, uint count, double ratio, QString text)
    {
        ++calls;
        seen = {QVariant::fromValue(status), cacheIndex, count, ratio, text};
        return 0;
    }

    // Throws a std::exception, whose what() text must appear in the problem.
    Q_INVOKABLE qint16 ThrowsStd(qint16) { throw std::runtime_error("callback failed"); }
    // Throws a value that is not an exception class, so invoke can only name the method.
    Q_INVOKABLE qint16 ThrowsOther(qint16) { throw 42; }

Q_SIGNALS:
    // Has a reply-method name and signature but is a signal, so invoke must refuse it.
    void QDXReply(qint16 ReplyStatus, qint16 ReplySubStatus, QString Reply, QString ClientContext, QString RequestID);
};

class TestGatewayInvoker final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void twelveArgumentsInOrder();
    void byReferenceArgumentIsWrittenBack();
    void argumentsAreConverted();
    void voidMethod();
    void variantParametersGetTheirValue();
    void unconvertible_data();
    void unconvertible();
    void conversions_data();
    void conversions();
    void missing_data();
    void missing();
    void throwing_data();
    void throwing();
    void concurrentThreads();
};

// The result starts at -9 and the problem at "stale", so a delivered call must both overwrite the
// result and clear the problem.
void TestGatewayInvoker::twelveArgumentsInOrder()
{
    Receiver receiver;
    QVariantList args = shareArgs();
    qint16 result = -9;
    QString problem = QStringLiteral("stale");
    QCOMPARE(ReplyInvoker::invoke(&receiver, "ZEBReplyShare", args, &result, &problem),
             ReplyInvoker::Outcome::Delivered);
    QCOMPARE(result, qint16(0));
    QVERIFY(problem.isEmpty());
    QCOMPARE(receiver.calls, 1);
    QCOMPARE(receiver.seen, shareArgs());

    // The lookup is cached; a second call on another instance of the class works the same.
    Receiver other;
    QVariantList again = shareArgs();
    again[3] = QStringLiteral("second");
    QCOMPARE(ReplyInvoker::invoke(&other, "ZEBReplyShare", again), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(other.seen.at(3).toString(), QStringLiteral("second"));
}

// The eleven arguments match ZEBReplyPrivate. The receiver sees the original "RID7", and
// afterwards the list holds its change, while by-value arguments stay as they were.
void TestGatewayInvoker::byReferenceArgumentIsWrittenBack()
{
    Receiver receiver;
    QVariantList args = {s16(0), s16(0), "JOR", "INFO *", "0", "Tag", "@@TERM", "*", "*", "Example", "RID7"};
    qint16 result = 0;
    QCOMPARE(ReplyInvoker::invoke(&receiver, "ZEBReplyPrivate", args, &result), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(result, qint16(5));
    QCOMPARE(receiver.seen.at(10).toString(), QStringLiteral("RID7"));
    QCOMPARE(args.at(10).toString(), QStringLiteral("RID7-seen"));
    QCOMPARE(args.at(2).toString(), QStringLiteral("JOR"));
}

void TestGatewayInvoker::variantParametersGetTheirValue()
{
    Receiver receiver;
    QVariantList args = {s16(-1), QStringLiteral("reply"), QStringLiteral("RID9")};
    QCOMPARE(ReplyInvoker::invoke(&receiver, "Variants", args), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(receiver.seen, (QVariantList{s16(-1), QStringLiteral("reply"), QStringLiteral("RID9")}));
    QCOMPARE(receiver.seen.at(0).metaType(), QMetaType::fromType<qint16>());
    QCOMPARE(args.at(2).toString(), QStringLiteral("changed")); // by reference, written back
}

void TestGatewayInvoker::unconvertible_data()
{
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<int>("argument");
    QTest::addColumn<QString>("type");
    const QVariant ok5 = 5;
    // The argument column is the 1-based position that must be named, and type is the parameter
    // type the problem text must mention. Text, fractions and hex text are refused for int. 70000
    // and "40000" are outside the short range of -32768 to 32767, -1 is refused for uint, and
    // "fast" is not a double.
    QTest::newRow("text for an int") << QVariantList{s16(0), "abc", 1u, 1.0, "t"} << 2 << "int";
    QTest::newRow("fraction for an int") << QVariantList{s16(0), 1.5, 1u, 1.0, "t"} << 2 << "int";
    QTest::newRow("text with a fraction") << QVariantList{s16(0), "7.5", 1u, 1.0, "t"} << 2 << "int";
    QTest::newRow("too large for 16 bits") << QVariantList{70000, ok5, 1u, 1.0, "t"} << 1 << "short";
    QTest::newRow("text too large for 16 bits") << QVariantList{"40000", ok5, 1u, 1.0, "t"} << 1 << "short";
    QTest::newRow("negative for unsigned") << QVariantList{s16(0), ok5, -1, 1.0, "t"} << 3 << "uint";
    QTest::newRow("hex text") << QVariantList{s16(0), "0x10", 1u, 1.0, "t"} << 2 << "int";
    QTest::newRow("not a number for a double") << QVariantList{s16(0), ok5, 1u, "fast", "t"} << 4 << "double";
}

void TestGatewayInvoker::unconvertible()
{
    QFETCH(QVariantList, args);
    QFETCH(int, argument);
    QFETCH(QString, type);
    Receiver receiver;
    QString problem;
    // When a conversion is refused, the method is never called (calls stays 0).
    QCOMPARE(ReplyInvoker::invoke(&receiver, "Typed", args, nullptr, &problem), ReplyInvoker::Outcome::Unconvertible);
    QCOMPARE(receiver.calls, 0);
    QVERIFY2(problem.contains(QStringLiteral("Typed argument %1").arg(argument)), qPrintable(problem));
    QVERIFY2(problem.contains(type), qPrintable(problem));
}

void TestGatewayInvoker::conversions_data()
{
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<QVariantList>("seen");
    // Text is accepted with surrounding spaces and a sign, as in " -5 " to -5 and "+42" to 42.
    // Whole doubles fill integer parameters up to the uint maximum of 4294967295, a null QVariant
    // becomes an empty string, and 64-bit integers within range are accepted.
    QTest::newRow("texts of digits") << QVariantList{" -5 ", "+42", "7", "2.5", 12}
                                     << QVariantList{s16(-5), 42, 7u, 2.5, "12"};
    QTest::newRow("whole double") << QVariantList{-32768.0, 3.0, 4294967295.0, 1, QVariant()}
                                  << QVariantList{s16(-32768), 3, 4294967295u, 1.0, ""};
    QTest::newRow("limits") << QVariantList{s16(32767), qint64(-2147483647 - 1), quint64(4294967295u), 1e300, "x"}
                            << QVariantList{s16(32767), -2147483647 - 1, 4294967295u, 1e300, "x"};
}

void TestGatewayInvoker::conversions()
{
    QFETCH(QVariantList, args);
    QFETCH(QVariantList, seen);
    Receiver receiver;
    QString problem;
    QCOMPARE(ReplyInvoker::invoke(&receiver, "Typed", args, nullptr, &problem), ReplyInvoker::Outcome::Delivered);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(receiver.seen.size(), seen.size());
    for (qsizetype i = 0; i < seen.size(); ++i)
        QCOMPARE(receiver.seen.at(i).toString(), seen.at(i).toString());
}

void TestGatewayInvoker::argumentsAreConverted()
{
    Receiver receiver;
    QVariantList args = {s16(-3), 12345}; // qint16 -> int, int -> QString
    qint16 result = 0;
    QCOMPARE(ReplyInvoker::invoke(&receiver, "Widened", args, &result), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(receiver.seen, (QVariantList{-3, QStringLiteral("12345")}));
    QCOMPARE(result, qint16(70000));
}

void TestGatewayInvoker::voidMethod()
{
    Receiver receiver;
    QVariantList args = {QStringLiteral("x")};
    qint16 result = 99;
    QCOMPARE(ReplyInvoker::invoke(&receiver, "NoResult", args, &result), ReplyInvoker::Outcome::Delivered);
    QCOMPARE(receiver.calls, 1);
    // NoResult returns void, so the 99 set before the call must survive.
    QCOMPARE(result, qint16(99)); // nothing to report: left alone
}

void TestGatewayInvoker::missing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("arity");
    // The rows are an absent name, the right name with 11 arguments instead of 12, a signal, and
    // an empty name.
    QTest::newRow("no such name") << QByteArray("ZEBReplyListdev") << 10;
    QTest::newRow("wrong argument count") << QByteArray("ZEBReplyShare") << 11;
    QTest::newRow("signals are not reply methods") << QByteArray("QDXReply") << 5;
    QTest::newRow("empty name") << QByteArray() << 0;
}

void TestGatewayInvoker::missing()
{
    QFETCH(QByteArray, method);
    QFETCH(int, arity);
    Receiver receiver;
    QVariantList args;
    for (int i = 0; i < arity; ++i)
        args.append(i < 2 ? s16(0) : QVariant(QStringLiteral("x")));
    QString problem;
    QCOMPARE(ReplyInvoker::invoke(&receiver, method, args, nullptr, &problem), ReplyInvoker::Outcome::NoSuchMethod);
    QCOMPARE(receiver.calls, 0);
    // The problem names the receiver's class. A null object is also reported as NoSuchMethod
    // rather than called.
    QVERIFY2(problem.contains(QStringLiteral("Receiver")), qPrintable(problem));

    QCOMPARE(ReplyInvoker::invoke(nullptr, "ZEBReplyShare", args), ReplyInvoker::Outcome::NoSuchMethod);
}

void TestGatewayInvoker::throwing_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("mentioned");
    QTest::newRow("std::exception") << QByteArray("ThrowsStd") << QStringLiteral("callback failed");
    QTest::newRow("anything else") << QByteArray("ThrowsOther") << QStringLiteral("ThrowsOther threw");
}

void TestGatewayInvoker::throwing()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, mentioned);
    Receiver receiver;
    QVariantList args = {s16(1)};
    QString problem;
    QCOMPARE(ReplyInvoker::invoke(&receiver, method, args, nullptr, &problem), ReplyInvoker::Outcome::Threw);
    // After either kind of throw, the same receiver must still accept a normal call.
    QVERIFY2(problem.contains(mentioned), qPrintable(problem));
    // Still usable afterwards.
    QVariantList next = shareArgs();
    QCOMPARE(ReplyInvoker::invoke(&receiver, "ZEBReplyShare", next), ReplyInvoker::Outcome::Delivered);
}

void TestGatewayInvoker::concurrentThreads()
{
    // Replies arrive on the threads of their callback objects, all through the one lookup cache.
    std::atomic<int> delivered{0};
    std::vector<std::thread> threads;
    // Four threads each make 500 calls on a Receiver created in that thread, so all 2000 must be
    // Delivered while sharing the one lookup cache.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&delivered] {
            Receiver receiver;
            for (int i = 0; i < 500; ++i) {
                QVariantList args = shareArgs();
                if (ReplyInvoker::invoke(&receiver, "ZEBReplyShare", args) == ReplyInvoker::Outcome::Delivered)
                    ++delivered;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(delivered.load(), 2000);
}

QTEST_GUILESS_MAIN(TestGatewayInvoker)
#include "test_gateway_invoker.moc"
