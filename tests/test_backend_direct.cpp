// Backend servers whose handler runs on the NATS thread that brings the request: answered waited and
// no-wait without a thread hop, and drained by stop() like the other deliveries.
#include "gateway/server/backend_server.h"
#include "tests/support/backend_test.h"

#include <QMutex>
#include <QScopeGuard>
#include <QSet>
#include <QTest>
#include <QThread>

using namespace GatewayCalls;

class TestBackendDirect final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    // The handler runs neither on the server's thread nor on a pool of its own; the answer still
    // reaches the client, waited and no-wait, and is counted.
    void directHandlerAnswers()
    {
        QMutex mutex;
        QSet<QThread *> handlerThreads;
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("Direct");
        options.delivery = Backend::Server::Delivery::Direct;
        options.threads = 1;
        Backend::Server server(options);
        QString error;
        QVERIFY2(server.start(
                     [&](const Backend::Incoming &request, const Backend::Responder &responder) {
                         {
                             const QMutexLocker lock(&mutex);
                             handlerThreads.insert(QThread::currentThread());
                         }
                         responder.answer({0, 0, QStringLiteral("DIRECT ") + request.text, {}, {}});
                     },
                     &error),
                 qPrintable(error));

        for (int i = 0; i < 3; ++i) {
            Fields f = srv(QStringLiteral("DIRECT"), QStringLiteral("RUN %1").arg(i));
            QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
            QCOMPARE(f.replyStatus, qint16(0));
            QCOMPARE(f.request, QStringLiteral("DIRECT RUN %1").arg(i));
        }
        RecordingCallback sink;
        Fields n = srv(QStringLiteral("direct"), QStringLiteral("LIST"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSend, &sink, n), qint16(0));
        QTRY_COMPARE_WITH_TIMEOUT(sink.calls.size(), 1, Patience);
        QCOMPARE(sink.calls.first().args.at(2).toString(), QStringLiteral("DIRECT LIST"));

        server.stop();
        QCOMPARE(server.stats().requests, quint64(4));
        QCOMPARE(server.stats().inHand, 0);
        {
            const QMutexLocker lock(&mutex);
            // One subscription, one delivery thread: every request ran there, off the server's thread.
            QCOMPARE(handlerThreads.size(), 1);
            QVERIFY(!handlerThreads.contains(QThread::currentThread()));
        }
        const auto counts = m_service->backendCounts();
        QVERIFY2(balanced(counts), qPrintable(countsText(counts)));
    }

    // A handler on the delivery thread may still answer later, from another thread; stop() waits for it.
    void directHandlerAnswersLater()
    {
        Backend::Server::Options options;
        options.gateway = m_server.qdxName(QStringLiteral("QDX"));
        options.serverClass = QStringLiteral("Later");
        options.delivery = Backend::Server::Delivery::Direct;
        Backend::Server server(options);
        QThread answering;
        answering.start();
        QObject worker;
        worker.moveToThread(&answering);
        const auto stopAnswering = qScopeGuard([&answering] {
            answering.quit();
            answering.wait();
        });
        QString error;
        QVERIFY2(server.start(
                     [&worker](const Backend::Incoming &request, const Backend::Responder &responder) {
                         QMetaObject::invokeMethod(&worker, [request, responder] {
                             responder.answer({0, 0, QStringLiteral("LATER ") + request.text, {}, {}});
                         });
                     },
                     &error),
                 qPrintable(error));
        Fields f = srv(QStringLiteral("LATER"), QStringLiteral("X"));
        QCOMPARE(send(*m_client, GatewayOperation::SRVSendWait, nullptr, f), qint16(0));
        QCOMPARE(f.replyStatus, qint16(0));
        QCOMPARE(f.request, QStringLiteral("LATER X"));
        server.stop();
        QCOMPARE(server.stats().requests, quint64(1));
    }

    void statisticsBalance() { verifyEverythingBalances(); }
};

QTEST_MAIN(TestBackendDirect)
#include "test_backend_direct.moc"
