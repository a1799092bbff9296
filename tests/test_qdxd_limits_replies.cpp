// qdxd on a shared NATS server: what other users of the server can make it hold is bounded. Many
// clients never stop it; delayed replies are capped per client and in all, cancels find their
// replies by key and a drain ends in time.
#include "gateway/core/gateway_status.h"
#include "gateway/host/embedded_host.h"
#include "qdxd/client_hosts.h"
#include "qdxd/held_replies.h"
#include "qdxd/qdxd_service.h"
#include "tests/support/nats_server_fixture.h"
#include "tests/support/raw_wire_client.h"

#include <QTest>

#include <sodium.h>

using namespace RawWire;

class TestQdxdLimitsReplies final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // sodium_init returns 0 on first success and 1 if already initialised, and only a negative
    // value on failure, so both success cases pass here before any slot runs.
    void initTestCase() { QVERIFY(sodium_init() >= 0); }

    // Fault: past 10 000 client identities the old code cleared its map and called itself under its
    // own lock, and never answered again.
    void clientHostsEvictTheLeastRecentlyUsed()
    {
        // A capacity of three, so a fourth distinct key forces one eviction. The checks rely on
        // get returning the stored pointer for a key it still holds and calling make for one it
        // does not, so a different pointer for b shows that b was dropped.
        ClientHosts hosts(3);
        auto make = [] {
            return std::make_shared<EmbeddedHost>(QStringLiteral("QDX"), EmbeddedHost::Served::OverNetwork);
        };
        const auto a = hosts.get(QStringLiteral("a"), make);
        const auto b = hosts.get(QStringLiteral("b"), make);
        // Recency now runs a, b, c, with c the most recent.
        hosts.get(QStringLiteral("c"), make);
        QCOMPARE(hosts.get(QStringLiteral("a"), make), a); // used again: now the most recent
        hosts.get(QStringLiteral("d"), make);              // pushes out b, the least recently used
        QCOMPARE(hosts.size(), qsizetype(3));
        // Adding d pushed out b, the one eviction so far.
        QCOMPARE(hosts.evicted(), quint64(1));
        // Touching a again leaves the recency order c, d, a.
        QCOMPARE(hosts.get(QStringLiteral("a"), make), a);
        QVERIFY(hosts.get(QStringLiteral("b"), make) != b); // made anew
        // Taking b back in while three are held pushes out c, now the least recently used, and
        // makes two evictions.
        QCOMPARE(hosts.evicted(), quint64(2));
    }

    // Ten thousand one hundred QueryStatus messages, each from a fresh random client, go past the
    // default of 10 000 kept hosts. A final INFO must then still be answered.
    void manyClientIdentitiesNeverStopTheService()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdService service(serviceOptions(server)); // the default of 10 000 clients kept
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));

        // One hundred more than the cap, so evictions happen while requests are still arriving.
        const int clients = 10100;
        for (int i = 0; i < clients; ++i)
            QVERIFY(raw.send(Requests, raw.inbox(QString::number(i)),
                             sessionMessage(Wire::Type::QueryStatus, randomClient())));
        // Pushes every buffered publish to the server before replies are awaited.
        raw.flush();
        int answered = 0;
        // raw.next gives an empty optional after 5 s of silence, which ends the loop early and
        // leaves the count short.
        while (answered < clients && raw.next(5000))
            ++answered;
        QCOMPARE(answered, clients);
        // A further distinct client, the 10 101st identity.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("R1"))));
        const std::optional<Wire::Message> info = raw.next(5000);
        QVERIFY2(info, "QDX INFO unanswered after many client identities");
        QCOMPARE(info->status, 0);
        const QdxdService::Counters counters = service.counters();
        // The kept hosts stay at the cap however many identities arrive.
        QCOMPARE(counters.hosts, qsizetype(10000));
        // Worked: 10 100 status clients plus the INFO client make 10 101 identities, and with 10
        // 000 kept, 10 101 - 10 000 = 101 were evicted.
        QCOMPARE(counters.hostsEvicted, quint64(clients + 1 - 10000));
    }

    // Fault: 200 `!size=4194304 !delay=3600000` requests held 836 MiB; nothing bounded what was held.
    void heldRepliesAreCappedPerClientAndInAll()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.heldPerClient = 5;
        options.heldMiBPerClient = 1;
        // A total of 8 lies below two clients' worth of 5, so the second client reaches the
        // overall cap before its own.
        options.heldTotal = 8;
        options.heldMiBTotal = 64;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const QByteArray inbox = raw.inbox(QStringLiteral("r"));

        const QString a = randomClient();
        // Six delayed INFOs come from client a. The first five are held for 60 s. The sixth goes
        // past the per-client count of 5 and is refused at once, so it is the only reply within 5
        // s.
        for (int i = 1; i <= 6; ++i)
            QVERIFY(raw.send(Requests, inbox,
                             request(a, QStringLiteral("INFO !delay=60000"), QStringLiteral("A%1").arg(i))));
        std::optional<Wire::Message> reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("A6"));
        QCOMPARE(reply->status, qint64(GatewayStatus::HostRefused));
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::TooManyHeld));
        // The wording tells a per-client refusal apart from the overall one checked below.
        QVERIFY2(reply->text.contains(u"for one client"), qPrintable(reply->text));
        QCOMPARE(service.delayedInHand(), 5);

        const QString b = randomClient();
        // Client b's first three bring the total to 8. B4 would be the ninth, so it is refused
        // against heldTotal even though b holds only 3 of its 5.
        for (int i = 1; i <= 4; ++i)
            QVERIFY(raw.send(Requests, inbox,
                             request(b, QStringLiteral("INFO !delay=60000"), QStringLiteral("B%1").arg(i))));
        reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("B4"));
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::TooManyHeld));
        QVERIFY2(reply->detail.contains(u"in all"), qPrintable(reply->detail));
        // Five from a plus three from b.
        QCOMPARE(service.delayedInHand(), 8);

        // A cancel frees room at once; a cancel of a whole client context frees all of it.
        Wire::Message cancel = request(a, QString(), QStringLiteral("A2"));
        // A cancel carries no reply inbox. Built from client a with request id A2, it names one
        // held reply.
        cancel.type = Wire::Type::Cancel;
        QVERIFY(raw.send(Cancels, QByteArray(), cancel));
        raw.flush();
        // The cancel is handled by the running service, so the count is polled: 8 - 1 = 7.
        QTRY_COMPARE(service.delayedInHand(), 7);
        // With 7 in hand, B5 fits under the total of 8 and under b's count of 5, since it is b's
        // fourth.
        QVERIFY(raw.send(Requests, inbox, request(b, QStringLiteral("INFO !delay=10"), QStringLiteral("B5"))));
        reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("B5"));
        QCOMPARE(reply->status, qint64(0)); // held, then answered after its 10 ms
        // Clearing the request id turns the same cancel into one for the whole of a's context.
        cancel.requestId.clear();
        QVERIFY(raw.send(Cancels, QByteArray(), cancel));
        raw.flush();
        // B5 has been answered, so 7 are held again. Dropping a's remaining four (A1, A3, A4, A5)
        // leaves b's three.
        QTRY_COMPARE(service.delayedInHand(), 3);
        // The two refusals were A6 and B4.
        QCOMPARE(service.counters().heldRefused, quint64(2));
        // For 200 ms nothing arrives: none of a's cancelled replies is sent, and b's three are
        // still held for 60 s.
        QVERIFY(!raw.next(200)); // nothing cancelled was answered
    }

    // Fault: a `!size=` reply was made when it was taken and counted at its size while held: 64
    // `PING !size=4194304 !delay=600000` filled the budget of every client (4/8) and qdxd's memory.
    void sizedRepliesAreMadeWhenDue()
    {
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.heldMiBPerClient = 1;
        // Both byte budgets of 1 MiB are smaller than one 4 MiB reply. No sized request could be
        // held if it were counted at its final size.
        options.heldMiBTotal = 1;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const QByteArray inbox = raw.inbox(QStringLiteral("sized"));
        const int sized = 8;
        // Each sized request comes from a new random client, so only the byte budgets are under
        // test, not the count per client.
        for (int i = 0; i < sized; ++i)
            QVERIFY(raw.send(Requests, inbox,
                             request(randomClient(), QStringLiteral("INFO !size=4194304 !delay=400"),
                                     QStringLiteral("S%1").arg(i))));
        // Due after 1 ms, well before the 400 ms sized ones, so it arrives first. It shows the
        // service still answers while the eight are held.
        QVERIFY(raw.send(Requests, inbox,
                         request(randomClient(), QStringLiteral("INFO !delay=1"), QStringLiteral("other"))));
        std::optional<Wire::Message> reply = raw.next(5000);
        QVERIFY(reply);
        QCOMPARE(reply->requestId, QStringLiteral("other"));
        QCOMPARE(reply->status, qint64(0));
        QCOMPARE(service.delayedInHand(), sized);
        // The limit is 65 536 bytes for eight, far below eight times 4 MiB. The sized text is not
        // built while a reply waits.
        QVERIFY2(service.counters().heldBytes < sized * 8 * 1024,
                 qPrintable(QString::number(service.counters().heldBytes)));
        for (int i = 0; i < sized; ++i) {
            reply = raw.next(10000);
            QVERIFY(reply);
            QCOMPARE(reply->status, qint64(0));
            // 4 194 304 characters, that is 4 MiB, built once the reply is due.
            QCOMPARE(reply->text.size(), qsizetype(4194304));
        }
        // None was refused despite the 1 MiB budgets.
        QCOMPARE(service.counters().heldRefused, quint64(0));
    }

    // The test directives bounded, or switched off, by the operator of a shared gateway.
    void directiveSettings_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("refusal"); // empty: answered, with a text of `size` characters
        QTest::addColumn<int>("size");
        const QStringList bounded{QStringLiteral("--max-delay-ms"), QStringLiteral("50"), QStringLiteral("--max-size"),
                                  QStringLiteral("100")};
        // A request exactly at both bounds is allowed.
        QTest::newRow("within") << bounded << "INFO !delay=50 !size=100" << QString() << 100;
        // One past either bound is refused, with the bound named in the refusal.
        QTest::newRow("delay past") << bounded << "INFO !delay=51"
                                    << "!delay=51: at most 50 ms on this gateway" << 0;
        QTest::newRow("size past") << bounded << "INFO !size=101"
                                   << "!size=101: at most 100 characters on this gateway" << 0;
        // A maximum of 0 ms refuses any delay at all.
        QTest::newRow("no delays") << QStringList{QStringLiteral("--max-delay-ms"), QStringLiteral("0")}
                                   << "INFO !delay=1"
                                   << "!delay=1: at most 0 ms on this gateway" << 0;
        // With --no-directives any directive is refused, whatever its value.
        QTest::newRow("off") << QStringList{QStringLiteral("--no-directives")} << "INFO !status=9,9"
                             << "directives are off on this gateway" << 0;
        // A plain INFO is still answered with directives off. A size of -1 skips the length check.
        QTest::newRow("off, none given") << QStringList{QStringLiteral("--no-directives")} << "INFO" << QString() << -1;
    }
    // Parses the row's arguments as qdxd would, then copies only the three directive fields onto
    // the fixture's options, so the rest of the setup matches the other tests.
    void directiveSettings()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, text);
        QFETCH(QString, refusal);
        QFETCH(int, size);
        NatsServerFixture server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // The server, gateway and --no-session-store arguments make a complete command line, so
        // parse can fail only on the row's own arguments.
        const std::optional<QdxdOptions> parsed = QdxdOptions::parse(
            QStringList{QStringLiteral("qdxd"), QStringLiteral("--server"), server.url(), QStringLiteral("--gateway"),
                        QStringLiteral("QDX"), QStringLiteral("--no-session-store")}
                + arguments,
            &error);
        QVERIFY2(parsed, qPrintable(error));
        QdxdOptions options = serviceOptions(server);
        options.directives = parsed->directives;
        options.maxDelayMs = parsed->maxDelayMs;
        options.maxSize = parsed->maxSize;
        QdxdService service(options);
        QVERIFY2(service.start(&error), qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        QVERIFY(
            raw.send(Requests, raw.inbox(QStringLiteral("d")), request(randomClient(), text, QStringLiteral("D1"))));
        const std::optional<Wire::Message> reply = raw.next(5000);
        QVERIFY(reply);
        if (refusal.isEmpty()) {
            QCOMPARE(reply->status, qint64(0));
            if (size >= 0)
                QCOMPARE(reply->text.size(), qsizetype(size));
            return;
        }
        QCOMPARE(reply->status, qint64(GatewayStatus::HostRefused));
        QCOMPARE(reply->subStatus, qint64(GatewayStatus::BadDirective));
        // The detail must match the refusal exactly, while the text need only contain it.
        QCOMPARE(reply->detail, refusal);
        QVERIFY2(reply->text.contains(refusal), qPrintable(reply->text));
    }

    // Fault: each cancel scanned every held reply (2 000 cancels against 100 000 held: 20 s).
    void cancelsLookOnlyAtTheirOwnReplies()
    {
        // All four limits lie far above what is held here, so reserve never refuses.
        HeldReplies held({1000000, qint64(1) << 40, 1000000, qint64(1) << 40});
        const int contexts = 1000;
        const int perContext = 100;
        for (int c = 0; c < contexts; ++c) {
            // 1000 contexts are spread over ten clients by c % 10. Each context holds R0 to R99,
            // due at 3600000 + r.
            const QString client = QStringLiteral("client%1").arg(c % 10);
            const QString context = client + QStringLiteral("/ctx%1").arg(c);
            for (int r = 0; r < perContext; ++r) {
                QCOMPARE(held.reserve(client, 1024), HeldReplies::Refusal::None);
                held.hold(client, 1024, context, QStringLiteral("R%1").arg(r), 3600000 + r,
                          {QByteArrayLiteral("_INBOX.x.1"), QByteArray(100, 'x')});
            }
        }
        QCOMPARE(held.size(), qsizetype(contexts * perContext));
        int dropped = 0;
        for (int i = 0; i < 2000; ++i) {
            // Worked: 7 and 1000 share no factor, so (i * 7) % 1000 visits every context once for
            // i in 0..999 and again for 1000..1999. i / 1000 names R0 on the first pass and R1 on
            // the second, giving 2000 distinct held replies.
            const int c = (i * 7) % contexts;
            dropped += held.cancel(QStringLiteral("client%1/ctx%2").arg(c % 10).arg(c),
                                   QStringLiteral("R%1").arg(i / contexts));
        }
        QCOMPARE(dropped, 2000);
        QCOMPARE(held.size(), qsizetype(contexts * perContext - 2000));
        QCOMPARE(held.cancelVisits(), quint64(2000)); // one held reply looked at per cancel
        // A whole context: only its own.
        QCOMPARE(held.cancel(QStringLiteral("client3/ctx3"), QString()), perContext - 2);
        QCOMPARE(held.cancelVisits(), quint64(2000 + perContext - 2));
        // An unknown context drops nothing and looks at nothing.
        QCOMPARE(held.cancel(QStringLiteral("nobody/ctx"), QString()), 0);
        QCOMPARE(held.cancelVisits(), quint64(2000 + perContext - 2));
        // The same request again replaces the one held, and its bytes.
        QCOMPARE(held.reserve(QStringLiteral("client1"), 1024), HeldReplies::Refusal::None);
        const qint64 before = held.bytes();
        // client1/ctx1 still holds R50, so holding R50 again replaces it. The count is unchanged,
        // and the 1024 bytes of the old entry are released against the 1024 just reserved.
        held.hold(QStringLiteral("client1"), 1024, QStringLiteral("client1/ctx1"), QStringLiteral("R50"), 10,
                  {QByteArrayLiteral("_INBOX.x.1"), QByteArray(100, 'x')});
        QCOMPARE(held.size(), qsizetype(contexts * perContext - 2000 - (perContext - 2)));
        QCOMPARE(held.bytes(), before - 1024);
        // Due order, and a drain answers early what is due after it.
        const auto due = held.takeDue(10, 100);
        QCOMPARE(due.size(), size_t(1));
        // At 11 nothing more is due.
        QVERIFY(held.takeDue(11, 100).empty());
        // The last of every context but the one cancelled whole.
        QCOMPARE(held.takeDue(11, 100000, 3600000 + perContext - 2).size(), size_t(contexts - 1));
    }

    // Fault: 100 000 held `!delay=3600000` replies took 122 s to exit on SIGTERM.
    void sigtermWithManyHeldRepliesExitsInTime()
    {
        NatsServerFixture server;
        QdxdProcess qdxd;
        // The drain time handed to qdxd, which also sets how long the test waits for exit below.
        const int drainSeconds = 5;
        QString error;
        QVERIFY2(server.startServed(qdxd,
                                    {QStringLiteral("--no-session-store"), QStringLiteral("--drain-seconds"),
                                     QString::number(drainSeconds)},
                                    &error),
                 qPrintable(error));
        RawClient raw;
        QVERIFY2(raw.connect(server.url(), &error), qPrintable(error));
        const int clients = 10;
        const int perClient = 10000; // the default cap per client; 100 000 in all is the default total
        const QByteArray inbox = raw.inbox(QStringLiteral("held"));
        for (int c = 0; c < clients; ++c) {
            const QString client = randomClient();
            for (int i = 0; i < perClient; ++i)
                QVERIFY(raw.send(Requests, inbox,
                                 request(client, QStringLiteral("INFO !delay=3600000"), QString::number(i))));
            raw.flush();
        }
        // This request is sent behind the 100 000 delayed ones. A refusal of any of them would
        // have been read before this answer.
        QVERIFY(raw.send(Requests, raw.inbox(QStringLiteral("info")),
                         request(randomClient(), QStringLiteral("INFO"), QStringLiteral("last"))));
        std::optional<Wire::Message> reply = raw.next(60000);
        QVERIFY2(reply, qdxd.output().right(2000).constData());
        QCOMPARE(reply->requestId, QStringLiteral("last")); // every one before it is held, none refused

        QElapsedTimer stopping;
        stopping.start();
        qdxd.terminate();
        // The bound is the drain time plus 10 s of slack.
        QVERIFY2(qdxd.waitForExit((drainSeconds + 10) * 1000), "qdxd did not exit within its drain time");
        // A drain that finishes exits with code 0.
        QCOMPARE(qdxd.exitCode(), 0);
        QVERIFY2(stopping.elapsed() < (drainSeconds + 10) * 1000, qPrintable(QString::number(stopping.elapsed())));
        qInfo("qdxd exited %lld ms after SIGTERM, holding %d delayed replies", stopping.elapsed(), clients * perClient);
        // Answered early rather than never.
        int answered = 0;
        // Each held reply must arrive with status 0. The loop stops at the first 5 s gap, so the
        // count shows any that were never sent.
        while (answered < clients * perClient) {
            reply = raw.next(5000);
            if (!reply)
                break;
            QCOMPARE(reply->status, qint64(0));
            ++answered;
        }
        QCOMPARE(answered, clients * perClient);
    }
};

QTEST_MAIN(TestQdxdLimitsReplies)
#include "test_qdxd_limits_replies.moc"
