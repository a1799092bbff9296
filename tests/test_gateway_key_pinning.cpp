// Which gateway key a client trusts: the pin belongs to the gateway, so another spelling of its
// server's address is no new first use that a rogue answering first could win.
#include "gateway/transport/gateway_key_pinning.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {
const QByteArray Real(32, '\x11');
const QByteArray Rogue(32, '\x22');
const QByteArray Other(32, '\x33');
} // namespace

class TestGatewayKeyPinning : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;

    // A fresh known gateways file holding `lines`, in use for the next checks.
    void useFile(const QByteArray &lines)
    {
        const QString name = m_dir.filePath(QStringLiteral("known_%1").arg(++m_files));
        if (!lines.isEmpty()) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(lines);
        }
        qputenv("QDX_KNOWN_GATEWAYS", name.toLocal8Bit());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        qunsetenv("QDX_GATEWAY_KEY");
    }

    // The key pinned for 127.0.0.1:P, then the same gateway reached under other spellings.
    void pinHoldsUnderEverySpelling_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QByteArray>("offered");
        QTest::addColumn<int>("verdict");
        const int trusted = int(GatewayKeyPinning::Verdict::Trusted);
        const int changed = int(GatewayKeyPinning::Verdict::Changed);
        QTest::newRow("same spelling, real key") << "nats://127.0.0.1:4333"
                                                 << "qdx" << Real << trusted;
        QTest::newRow("same spelling, rogue key") << "nats://127.0.0.1:4333"
                                                  << "qdx" << Rogue << changed;
        QTest::newRow("localhost, rogue key") << "nats://localhost:4333"
                                              << "qdx" << Rogue << changed;
        QTest::newRow("127.1, rogue key") << "nats://127.1:4333"
                                          << "qdx" << Rogue << changed;
        QTest::newRow("another address, rogue key") << "nats://192.0.2.7:4333"
                                                    << "qdx" << Rogue << changed;
        QTest::newRow("tls spelling, rogue key") << "tls://localhost:4333"
                                                 << "qdx" << Rogue << changed;
        QTest::newRow("server list, rogue key") << "nats://127.1:4333,nats://localhost:4333"
                                                << "qdx" << Rogue << changed;
        QTest::newRow("localhost, real key") << "nats://localhost:4333"
                                             << "qdx" << Real << trusted;
        QTest::newRow("127.1, real key") << "nats://127.1:4333"
                                         << "qdx" << Real << trusted;
        // Another gateway is another name: its first use still pins.
        QTest::newRow("another gateway, first use") << "nats://localhost:4333"
                                                    << "billing" << Rogue << trusted;
    }
    void pinHoldsUnderEverySpelling()
    {
        QFETCH(QString, url);
        QFETCH(QString, gateway);
        QFETCH(QByteArray, offered);
        QFETCH(int, verdict);
        useFile({});
        QString detail;
        QCOMPARE(
            GatewayKeyPinning::check(QStringLiteral("nats://127.0.0.1:4333"), QStringLiteral("qdx"), Real, &detail),
            GatewayKeyPinning::Verdict::Trusted);
        QCOMPARE(int(GatewayKeyPinning::check(url, gateway, offered, &detail)), verdict);
        if (verdict == int(GatewayKeyPinning::Verdict::Changed) && url != u"nats://127.0.0.1:4333")
            QVERIFY2(detail.contains(u"nats://127.0.0.1:4333/QDX"), qPrintable(detail)); // says where it was pinned
        // A refused key is never pinned: asking again gives the same verdict.
        QCOMPARE(int(GatewayKeyPinning::check(url, gateway, offered, &detail)), verdict);
    }

    // Lines written before (or by hand): a line for the exact spelling binds it to its own key; two
    // deployments of one name are both accepted under a spelling of neither, a third key is not.
    void handWrittenLines_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QByteArray>("offered");
        QTest::addColumn<int>("verdict");
        const int trusted = int(GatewayKeyPinning::Verdict::Trusted);
        const int changed = int(GatewayKeyPinning::Verdict::Changed);
        const QByteArray two =
            "nats://dev:4222/QDX " + Real.toHex() + "\n# comment\nnats://prod:4222/QDX " + Other.toHex() + "\n";
        QTest::newRow("exact line binds its own key") << two << "nats://dev:4222" << Other << changed;
        QTest::newRow("exact line, its key") << two << "nats://prod:4222" << Other << trusted;
        QTest::newRow("new spelling, first deployment's key") << two << "nats://dev.example:4222" << Real << trusted;
        QTest::newRow("new spelling, second deployment's key") << two << "nats://10.0.0.9:4222" << Other << trusted;
        QTest::newRow("new spelling, a third key") << two << "nats://10.0.0.9:4222" << Rogue << changed;
        QTest::newRow("gateway name in another case")
            << QByteArray("nats://a:1/qdx " + Real.toHex() + "\n") << "nats://b:1" << Rogue << changed;
        QTest::newRow("upper-case hex") << QByteArray("nats://a:1/QDX " + Real.toHex().toUpper() + "\n") << "nats://b:1"
                                        << Real << trusted;
        QTest::newRow("a name that only ends like it")
            << QByteArray("nats://a:1/XQDX " + Real.toHex() + "\n") << "nats://b:1" << Rogue << trusted;
    }
    void handWrittenLines()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QString, url);
        QFETCH(QByteArray, offered);
        QFETCH(int, verdict);
        useFile(lines);
        QString detail;
        QCOMPARE(int(GatewayKeyPinning::check(url, QStringLiteral("qdx"), offered, &detail)), verdict);
    }
};

QTEST_GUILESS_MAIN(TestGatewayKeyPinning)
#include "test_gateway_key_pinning.moc"
