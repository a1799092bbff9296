// The library's statistics window, shown through GatewayStats.
#include "embedded_gateway.h"
#include "gateway_client.h"
#include "gateway_error.h"
#include "gateway_statistics.h"
#include "statistics_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <numeric>

class TestGatewayStats final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void oneWindowRaisedAgain();
    void refreshesWhileOpen();
    void histogramPaints();
    void onlyFromGuiThread();
    void cleanup();
};

namespace {
qint64 waitedPing(GatewayClient &client)
{
    qint16 status = 0, sub = 0;
    QString context = QStringLiteral("Stats.1");
    QString request = QStringLiteral("PING !delay=0");
    QVariant name, key, vondrel, server, optional, timeout = QStringLiteral("5");
    return client.ZEBSendWait(status, sub, context, request, name, key, vondrel, server, optional, timeout);
}

QTableWidget *table(QWidget *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("grdOperations"));
}
} // namespace

void TestGatewayStats::cleanup()
{
    if (StatisticsWindow *window = StatisticsWindow::current()) {
        window->close();
        QTRY_VERIFY(!StatisticsWindow::current());
    }
}

void TestGatewayStats::oneWindowRaisedAgain()
{
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    QPointer<StatisticsWindow> first = StatisticsWindow::current();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!first->isModal());
    QCOMPARE(first->objectName(), QStringLiteral("frmGatewayStatistics"));
    for (const char *name : {"grdOperations", "lblBalance", "lblLatency", "lblUndelivered", "picLatencyHistogram",
                             "tmrRefresh", "cmdClose"})
        QVERIFY2(first->findChild<QObject *>(QString::fromLatin1(name)), name);
    QCOMPARE(table(first)->rowCount(), GatewayOperationCount + 1);
    QCOMPARE(table(first)->verticalHeaderItem(1)->text(), QStringLiteral("ZEBSendWait"));

    first->showMinimized();
    const std::unique_ptr<GatewayStats> second = EmbeddedGateway::createStats();
    second->Statistics();
    QCOMPARE(StatisticsWindow::current(), first.data());
    QVERIFY(!first->isMinimized());
    int windows = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        windows += qobject_cast<StatisticsWindow *>(widget) && widget->isVisible() ? 1 : 0;
    QCOMPARE(windows, 1);

    // Closing it ends it; the next call opens a new one.
    first->findChild<QPushButton *>(QStringLiteral("cmdClose"))->click();
    QTRY_VERIFY(!first);
    stats->Statistics();
    QVERIFY(StatisticsWindow::current());
}

void TestGatewayStats::refreshesWhileOpen()
{
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    StatisticsWindow *window = StatisticsWindow::current();
    QTableWidget *grid = table(window);
    const int sentColumn = 0;
    const int row = int(GatewayOperation::ZEBSendWait);
    const qint64 before = grid->item(row, sentColumn)->text().toLongLong();

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    QCOMPARE(waitedPing(*client), qint64(0));
    // No call to refresh(): the window's own timer picks the new counts up.
    QTRY_COMPARE_WITH_TIMEOUT(grid->item(row, sentColumn)->text().toLongLong(), before + 1, 10000);
    QCOMPARE(grid->item(row, 1)->text(), grid->item(row, 0)->text()); // every waited PING replied
    const auto *balance = window->findChild<QLabel *>(QStringLiteral("lblBalance"));
    QVERIFY2(balance->text().startsWith(QStringLiteral("Balanced: ")), qPrintable(balance->text()));
    const auto *latency = window->findChild<QLabel *>(QStringLiteral("lblLatency"));
    QVERIFY2(latency->text().contains(QStringLiteral("median")), qPrintable(latency->text()));
    const int total = GatewayOperationCount;
    QVERIFY(grid->item(total, 0)->text().toLongLong() >= grid->item(row, 0)->text().toLongLong());
}

void TestGatewayStats::histogramPaints()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    QCOMPARE(waitedPing(*client), qint64(0));
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    auto *histogram = StatisticsWindow::current()->findChild<LatencyHistogram *>(QStringLiteral("picLatencyHistogram"));
    QVERIFY(histogram);
    const auto counts = histogram->counts();
    QVERIFY(std::accumulate(counts.begin(), counts.end(), qint64(0)) >= 1);
    const QImage image = histogram->grab().toImage();
    QVERIFY(!image.isNull());
    // Some bar is drawn in the highlight colour.
    const QRgb bar = histogram->palette().highlight().color().rgb();
    bool found = false;
    for (int y = 0; y < image.height() && !found; ++y) {
        for (int x = 0; x < image.width() && !found; ++x)
            found = image.pixel(x, y) == bar;
    }
    QVERIFY(found);
}

void TestGatewayStats::onlyFromGuiThread()
{
    int number = 0;
    QThread *thread = QThread::create([&number] {
        try {
            EmbeddedGateway::createStats()->Statistics();
        } catch (const GatewayError &error) {
            number = error.number();
        }
    });
    thread->start();
    QVERIFY(thread->wait(10000));
    delete thread;
    QCOMPARE(number, GatewayErrors::WrongThread);
    QVERIFY(!StatisticsWindow::current());
}

QTEST_MAIN(TestGatewayStats)
#include "test_gateway_stats.moc"
