// The client's table of requests waiting for their reply: a reply is matched by its identifier's
// number, so what must not match (another prefix, another spelling of the number, junk a stranger
// publishes to the inbox) is checked here, with the memory of requests settled a while ago.
#include "gateway/transport/nats_pending.h"

#include <QtTest>

using Nats::NetPending;
using Nats::PendingTable;

namespace {
std::shared_ptr<NetPending> pending(const QString &id, GatewayOperation operation = GatewayOperation::SRVSend,
                                    bool counted = true)
{
    auto made = std::make_shared<NetPending>();
    made->requestId = id;
    made->operation = operation;
    made->counted = counted;
    return made;
}

// A request id of this library's form with that number.
QString net(quint64 number)
{
    return QStringLiteral("NET") + QString::number(number).rightJustified(8, u'0');
}
} // namespace

class TestNatsPending final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Only the very identifier that went out takes its request, once.
    void takeMatchesTheWholeIdentifier_data()
    {
        QTest::addColumn<QString>("asked");
        QTest::newRow("another prefix, same number") << QStringLiteral("SID00000007");
        QTest::newRow("the number spelled shorter") << QStringLiteral("NET7");
        QTest::newRow("lower case") << QStringLiteral("net00000007");
        QTest::newRow("empty") << QString();
        QTest::newRow("prefix only") << QStringLiteral("NET");
        QTest::newRow("not a number") << QStringLiteral("NETx0000007");
        QTest::newRow("a sign") << QStringLiteral("NET-0000007");
        QTest::newRow("non-ASCII digits") << QStringLiteral("NET٠٠٠٠٠٠٠7");
        QTest::newRow("past 64 bits") << QStringLiteral("NET") + QString(40, u'9');
        QTest::newRow("another token") << QStringLiteral("ANYTHING");
    }
    void takeMatchesTheWholeIdentifier()
    {
        QFETCH(QString, asked);
        PendingTable table;
        table.expect(pending(net(7)));
        QVERIFY(!table.take(asked));
        QVERIFY(!table.settledOperation(asked));
        QCOMPARE(table.takeIds({asked}).size(), 0);
        const auto taken = table.take(net(7));
        QVERIFY(taken);
        QCOMPARE(taken->requestId, net(7));
        QVERIFY(!table.take(net(7)));
    }

    // A reply after its request settled is known as late; a stranger's identifier, a request not
    // counted, and one settled MaxSettledKept numbers ago are not.
    void settledRequestsAreRememberedAWhile()
    {
        PendingTable table;
        table.expect(pending(net(7), GatewayOperation::SRVSend));
        table.expect(pending(net(8), GatewayOperation::ZEBSendPrivate));
        table.expect(pending(QStringLiteral("SID00000009"), GatewayOperation::SRVSend, false));
        QVERIFY(!table.settledOperation(net(7))); // still waiting
        QVERIFY(table.take(net(7)));
        QVERIFY(table.take(net(8)));
        QVERIFY(table.take(QStringLiteral("SID00000009")));
        QCOMPARE(table.settledOperation(net(7)), std::optional(GatewayOperation::SRVSend));
        QCOMPARE(table.settledOperation(net(8)), std::optional(GatewayOperation::ZEBSendPrivate));
        QVERIFY(!table.settledOperation(QStringLiteral("SID00000007")));
        QVERIFY(!table.settledOperation(QStringLiteral("SID00000009")));

        const quint64 later = 7 + PendingTable::MaxSettledKept;
        table.expect(pending(net(later), GatewayOperation::ZEBSend));
        QVERIFY(table.take(net(later)));
        QVERIFY(!table.settledOperation(net(7)));
        QCOMPARE(table.settledOperation(net(later)), std::optional(GatewayOperation::ZEBSend));
        QCOMPARE(table.settledOperation(net(8)), std::optional(GatewayOperation::ZEBSendPrivate));
    }

    // Cancels by identifier and the list of outstanding requests see the same table.
    void cancelsAndTheOutstandingList()
    {
        PendingTable table;
        for (quint64 number : {12, 11, 13})
            table.expect(pending(net(number)));
        auto waited = pending(net(14));
        waited->waited = true;
        table.expect(waited);

        QList<OutstandingRequest> listed = table.listNoWait();
        std::sort(listed.begin(), listed.end(),
                  [](const OutstandingRequest &a, const OutstandingRequest &b) { return a.sequence < b.sequence; });
        QCOMPARE(listed.size(), 3);
        QCOMPARE(listed.at(0).id, net(11));
        QCOMPARE(listed.at(0).sequence, quint64(11));
        QCOMPARE(listed.at(2).id, net(13));

        const auto cancelled = table.takeIds({net(12), net(14), QStringLiteral("SID00000013")});
        QCOMPARE(cancelled.size(), 1); // a waited request is not cancelled this way
        QCOMPARE(cancelled.at(0)->requestId, net(12));
        QCOMPARE(table.listNoWait().size(), 2);
        QVERIFY(table.take(net(14)));
    }
};

QTEST_MAIN(TestNatsPending)
#include "test_nats_pending.moc"
