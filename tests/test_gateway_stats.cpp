// The library's statistics window, shown through GatewayStats.
#include "gateway/api/gateway_client.h"
#include "gateway/core/gateway_error.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/stats/statistics_window_hook.h"
#include "gateway/stats_window/statistics_window.h"
#include "gateway/transport/embedded_gateway.h"

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <numeric>

// Tests the statistics window opened through GatewayStats::Statistics(). At most one window is
// open at a time, reached through StatisticsWindow::current(). cleanup() closes it after every
// test, so each test starts with none open.
class TestGatewayStats final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void oneWindowRaisedAgain();
    void refreshesWhileOpen();
    void histogramPaints();
    void latencyOverTimeAndExport();
    void onlyFromGuiThread();
    void cellsAreReadOnly();
    void totalsRowFirst();
    void histogramLabelsDoNotOverlap_data();
    void histogramLabelsDoNotOverlap();
    void outstandingRequestsListedAndCancelled();
    void lateRepliesShown();
    void programWithoutTheWindow();
    void cleanup();
};

namespace {
// Sends a ZEB PING that the host answers with no delay, waits with a timeout of "5", and returns
// the call's result; the tests expect 0.
qint64 waitedPing(GatewayClient &client)
{
    qint16 status = 0, sub = 0;
    QString context = QStringLiteral("Stats.1");
    QString request = QStringLiteral("PING !delay=0");
    QVariant name, key, vondrel, server, optional, timeout = QStringLiteral("5");
    return client.ZEBSendWait(status, sub, context, request, name, key, vondrel, server, optional, timeout);
}

// Finds the operations grid by its object name; returns null if the window has no such child.
QTableWidget *table(QWidget *window)
{
    return window->findChild<QTableWidget *>(QStringLiteral("grdOperations"));
}
} // namespace

// Runs once before all tests. A test that removes the hook must install it again, or later tests
// get no window.
void TestGatewayStats::initTestCase()
{
    // The window is a library of its own that a program installs, as the console does.
    StatisticsWindow::install();
}

// A program that did not install the window gets the library's error, and no window.
void TestGatewayStats::programWithoutTheWindow()
{
    // Installing an empty hook makes the program look like one that never installed the window.
    StatisticsWindowHook::install({});
    QVERIFY(!StatisticsWindowHook::installed());
    try {
        EmbeddedGateway::createStats()->Statistics();
        // Reinstalls before QFAIL, so later tests still have the window even when this one fails.
        StatisticsWindow::install();
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        // Reinstalls first in the catch, because a failing QCOMPARE returns from the test and
        // would otherwise leave the hook empty.
        StatisticsWindow::install();
        QCOMPARE(error.number(), GatewayErrors::NoApplication);
        QCOMPARE(error.description(), QStringLiteral("The statistics window is not part of this program"));
    }
    // The refused call must not have left a window behind.
    QVERIFY(!StatisticsWindow::current());
    QVERIFY(StatisticsWindowHook::installed());
    // Once reinstalled, the same call opens the window.
    EmbeddedGateway::createStats()->Statistics();
    QVERIFY(StatisticsWindow::current());
}

void TestGatewayStats::cleanup()
{
    if (StatisticsWindow *window = StatisticsWindow::current()) {
        window->close();
        // QTRY_VERIFY keeps polling while processing events, because current() is not expected to
        // clear the moment close() returns.
        QTRY_VERIFY(!StatisticsWindow::current());
    }
}

void TestGatewayStats::oneWindowRaisedAgain()
{
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    // A QPointer turns null once the window object is destroyed, which lets the test see the
    // window end after cmdClose.
    QPointer<StatisticsWindow> first = StatisticsWindow::current();
    QVERIFY(first);
    QVERIFY(first->isVisible());
    QVERIFY(!first->isModal());
    QCOMPARE(first->objectName(), QStringLiteral("frmGatewayStatistics"));
    // Each object name the window must expose; QVERIFY2 prints the missing name on failure.
    for (const char *name : {"grdOperations", "lblBalance", "lblLatency", "lblLateReplies", "lblUndelivered",
                             "picLatencyHistogram", "lblOutstanding", "grdOutstanding", "cmdCancelSelected",
                             "tmrRefresh", "cmdClose", "picLatencyOverTime", "cmdExportReport"})
        QVERIFY2(first->findChild<QObject *>(QString::fromLatin1(name)), name);
    // One row per operation plus the totals row at row 0, so operation rows start at 1 and
    // ZEBSendWait is row 2.
    QCOMPARE(table(first)->rowCount(), GatewayOperationCount + 1);
    QCOMPARE(table(first)->verticalHeaderItem(0)->text(), QStringLiteral("Total"));
    QCOMPARE(table(first)->verticalHeaderItem(2)->text(), QStringLiteral("ZEBSendWait"));

    // Minimizing first lets the second Statistics() call prove that it restores the existing
    // window instead of opening another.
    first->showMinimized();
    const std::unique_ptr<GatewayStats> second = EmbeddedGateway::createStats();
    second->Statistics();
    QCOMPARE(StatisticsWindow::current(), first.data());
    QVERIFY(!first->isMinimized());
    // Counts the visible statistics windows among all top-level widgets; exactly one may be shown.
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
    const int row = StatisticsWindow::rowOf(GatewayOperation::ZEBSendWait);
    // Column 0 holds the sent count. It is read before the ping, so the check holds whatever
    // earlier tests already sent.
    const qint64 before = grid->item(row, sentColumn)->text().toLongLong();

    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    QCOMPARE(waitedPing(*client), qint64(0));
    // No call to refresh(): the window's own timer picks the new counts up.
    QTRY_COMPARE_WITH_TIMEOUT(grid->item(row, sentColumn)->text().toLongLong(), before + 1, 10000);
    // Column 1, the reply count, must match column 0, the sent count, for this row.
    QCOMPARE(grid->item(row, 1)->text(), grid->item(row, 0)->text()); // every waited PING replied
    const auto *balance = window->findChild<QLabel *>(QStringLiteral("lblBalance"));
    QVERIFY2(balance->text().startsWith(QStringLiteral("Balanced: ")), qPrintable(balance->text()));
    const auto *latency = window->findChild<QLabel *>(QStringLiteral("lblLatency"));
    QVERIFY2(latency->text().contains(QStringLiteral("median")), qPrintable(latency->text()));
    const int total = StatisticsWindow::TotalRow;
    // The totals row adds every operation, so it can be no smaller than any single row.
    QVERIFY(grid->item(total, 0)->text().toLongLong() >= grid->item(row, 0)->text().toLongLong());
}

void TestGatewayStats::histogramPaints()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    // The ping is sent before the window opens, so its latency is in the histogram when the window
    // is first shown.
    QCOMPARE(waitedPing(*client), qint64(0));
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    auto *histogram = StatisticsWindow::current()->findChild<LatencyHistogram *>(QStringLiteral("picLatencyHistogram"));
    QVERIFY(histogram);
    const auto counts = histogram->counts();
    QVERIFY(std::accumulate(counts.begin(), counts.end(), qint64(0)) >= 1);
    // grab() renders the widget to a pixmap, so the test can inspect pixels without reading the
    // screen.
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

void TestGatewayStats::latencyOverTimeAndExport()
{
    // Whole-run percentiles, a plot of the seconds gone by, and the same reports qdx writes.
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    // Five pings, so the exported report must count at least 5 replies.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(waitedPing(*client), qint64(0));
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    StatisticsWindow *window = StatisticsWindow::current();
    const auto *latency = window->findChild<QLabel *>(QStringLiteral("lblLatency"));
    // The label must give whole-run percentiles down to the 99.9th and must not use "last"-window
    // wording.
    QVERIFY2(latency->text().contains(QStringLiteral("99.9th")) && !latency->text().contains(QStringLiteral("last")),
             qPrintable(latency->text()));
    auto *plot = window->findChild<LatencyOverTime *>(QStringLiteral("picLatencyOverTime"));
    QVERIFY(plot);
    // A second closes once the next has begun; the window's timer picks it up.
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(plot->series().cbegin(), plot->series().cend(),
                                         [](const RunSecond &s) { return s.replied > 0 && s.serviceP50Ns > 0; }),
                             5000);
    const QImage image = plot->grab().toImage();
    QVERIFY(image.width() > 100);

    QTemporaryDir dir;
    // exportReport writes base + ".json" and base + ".html"; the QTemporaryDir removes both when
    // it goes out of scope.
    const QString base = dir.filePath(QStringLiteral("gateway"));
    QString error;
    QVERIFY2(window->exportReport(base, &error), qPrintable(error));
    QFile jsonFile(base + QStringLiteral(".json"));
    QVERIFY(jsonFile.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(jsonFile.readAll()).object();
    QCOMPARE(report.value(u"title").toString(), QStringLiteral("QDX Gateway Statistics"));
    QVERIFY(report.value(u"replied").toInteger() >= 5);
    const QJsonObject response = report.value(u"response_time_ms").toObject();
    // Every response-time field the report must carry; a missing one is printed by name.
    for (const char *field : {"min", "p50", "p90", "p99", "p999", "max"})
        QVERIFY2(response.contains(QLatin1String(field)), field);
    QVERIFY(!report.value(u"series").toArray().isEmpty());
    QFile htmlFile(base + QStringLiteral(".html"));
    QVERIFY(htmlFile.open(QIODevice::ReadOnly));
    const QByteArray html = htmlFile.readAll();
    QVERIFY(html.contains("<svg id=\"percentiles\"") && html.contains("<svg id=\"service-time\""));

    // A path under folders that do not exist makes exportReport return false and put "cannot
    // write" in the error text.
    QVERIFY(!window->exportReport(dir.filePath(QStringLiteral("no/such/folder/x")), &error));
    QVERIFY2(error.contains(QStringLiteral("cannot write")), qPrintable(error));
}

void TestGatewayStats::onlyFromGuiThread()
{
    int number = 0;
    // Calls Statistics() on a worker thread. The error number is captured by reference and read
    // only after wait() has returned.
    QThread *thread = QThread::create([&number] {
        try {
            EmbeddedGateway::createStats()->Statistics();
        } catch (const GatewayError &error) {
            number = error.number();
        }
    });
    thread->start();
    // Waits at most 10 s for the worker to finish before the thread object is deleted.
    QVERIFY(thread->wait(10000));
    delete thread;
    QCOMPARE(number, GatewayErrors::WrongThread);
    // The refused call on the worker thread must not have created a window.
    QVERIFY(!StatisticsWindow::current());
}

void TestGatewayStats::cellsAreReadOnly()
{
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    QTableWidget *grid = table(StatisticsWindow::current());
    // NoFocus keeps the grid from taking keyboard focus, so the "999" typed below cannot reach a
    // cell.
    QCOMPARE(grid->focusPolicy(), Qt::NoFocus);
    for (int row = 0; row < grid->rowCount(); ++row) {
        for (int column = 0; column < grid->columnCount(); ++column) {
            // Every cell of every row, the totals row included, must be neither editable nor
            // selectable.
            const Qt::ItemFlags flags = grid->item(row, column)->flags();
            QVERIFY(!(flags & Qt::ItemIsEditable));
            QVERIFY(!(flags & Qt::ItemIsSelectable));
        }
    }
    // A double click and typing change nothing.
    const QString before = grid->item(3, 0)->text();
    const QRect cell = grid->visualItemRect(grid->item(3, 0));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::keyClicks(grid->viewport(), QStringLiteral("999"));
    QCOMPARE(grid->item(3, 0)->text(), before);
    QVERIFY(!grid->hasFocus());
    // Editing a cell would open a QLineEdit as a child of the grid; none may exist.
    QVERIFY(!grid->findChild<QLineEdit *>()); // no editor was opened
    auto *outstanding = StatisticsWindow::current()->findChild<QTableWidget *>(QStringLiteral("grdOutstanding"));
    // The outstanding list can be selected, as a later test does, but is never editable.
    QCOMPARE(outstanding->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestGatewayStats::totalsRowFirst()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    QCOMPARE(waitedPing(*client), qint64(0));
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    QTableWidget *grid = table(StatisticsWindow::current());
    QCOMPARE(grid->verticalHeaderItem(StatisticsWindow::TotalRow)->text(), QStringLiteral("Total"));
    const GatewayStatistics::Snapshot snapshot = GatewayStatistics::instance().snapshot();
    // Row 0 must equal the process-wide total sent, and rows 1 onward must add up to the same
    // number, so the totals row counts every operation exactly once.
    QCOMPARE(grid->item(0, 0)->text().toLongLong(), snapshot.total.sent);
    qint64 sum = 0;
    for (int row = 1; row < grid->rowCount(); ++row)
        sum += grid->item(row, 0)->text().toLongLong();
    QCOMPARE(sum, snapshot.total.sent);
    // The total is in view at the window's default size, above every operation.
    const QRect totalCell = grid->visualItemRect(grid->item(0, 0));
    // At the window's default size, the totals cell must lie wholly inside the visible viewport.
    QVERIFY(grid->viewport()->rect().contains(totalCell));
}

void TestGatewayStats::histogramLabelsDoNotOverlap_data()
{
    QTest::addColumn<int>("width");
    // A width of 0 keeps the window's default size.
    QTest::newRow("default size") << 0;
    QTest::newRow("narrow") << 380;
    QTest::newRow("very narrow") << 200;
    QTest::newRow("wide") << 1400;
}

void TestGatewayStats::histogramLabelsDoNotOverlap()
{
    QFETCH(int, width);
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    StatisticsWindow *window = StatisticsWindow::current();
    if (width > 0)
        window->resize(width, window->height());
    // Processes pending events, so the resize reaches the layout and the histogram before its
    // labels are read.
    QCoreApplication::processEvents();
    auto *histogram = window->findChild<LatencyHistogram *>(QStringLiteral("picLatencyHistogram"));
    const QList<LatencyHistogram::Label> labels = histogram->axisLabels();
    QVERIFY(labels.size() >= 2);
    // At the default size, or at 1400 px, every bucket gets a label. Narrower widths may drop
    // labels, but at least two must remain.
    if (width == 0 || width >= 1400)
        QCOMPARE(labels.size(), LatencyStats::BucketCount); // all of them at the default size
    for (qsizetype i = 0; i < labels.size(); ++i) {
        QVERIFY2(histogram->rect().contains(labels.at(i).rect), qPrintable(labels.at(i).text));
        for (qsizetype j = i + 1; j < labels.size(); ++j)
            QVERIFY2(!labels.at(i).rect.adjusted(-2, 0, 2, 0).intersects(labels.at(j).rect),
                     qPrintable(labels.at(i).text + QStringLiteral(" / ") + labels.at(j).text));
    }
}

void TestGatewayStats::outstandingRequestsListedAndCancelled()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    QObject callback;
    QStringList ids;
    for (int i = 0; i < 3; ++i) {
        QObject *cb = &callback;
        QString context = QStringLiteral("Stats.2");
        // The three requests carry !noreply, and the test expects them to stay on the outstanding
        // list until they are cancelled.
        QString request = QStringLiteral("INFO !noreply");
        QVariant name = QStringLiteral("statsgw"), optional, id;
        QCOMPARE(client->QDXSend(cb, context, request, name, optional, id), qint16(0));
        ids.append(id.toString());
    }
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    StatisticsWindow *window = StatisticsWindow::current();
    auto *list = window->findChild<QTableWidget *>(QStringLiteral("grdOutstanding"));
    auto *cancel = window->findChild<QPushButton *>(QStringLiteral("cmdCancelSelected"));
    // Looks up an id in column 0 and returns its row, or -1 when it is not listed. The lookup runs
    // afresh on each call, because a refresh may move rows.
    auto rowOf = [list](const QString &id) {
        for (int row = 0; row < list->rowCount(); ++row) {
            if (list->item(row, 0)->text() == id)
                return row;
        }
        return -1;
    };
    for (const QString &id : ids)
        QVERIFY2(rowOf(id) >= 0, qPrintable(id));
    const int first = rowOf(ids.at(0));
    QCOMPARE(list->item(first, 1)->text(), QStringLiteral("QDXSend"));
    QCOMPARE(list->item(first, 2)->text(), QStringLiteral("statsgw"));
    // Column 3 shows the request's age, ending in " ms" or in "s".
    QVERIFY(list->item(first, 3)->text().endsWith(QStringLiteral(" ms"))
            || list->item(first, 3)->text().endsWith(u's'));
    // The cancel button stays disabled until a row is selected.
    QVERIFY(!cancel->isEnabled());

    // Select two of them, by the operator's clicks; a refresh in between keeps the selection.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(rowOf(ids.at(0)), 0)).center());
    // A Ctrl-click adds the third request to the first, so two rows are selected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      list->visualItemRect(list->item(rowOf(ids.at(2)), 0)).center());
    window->refresh();
    QCOMPARE(list->selectionModel()->selectedRows().size(), 2);
    QVERIFY(cancel->isEnabled());
    const qint64 cancelsBefore =
        GatewayStatistics::instance().snapshot().operations[size_t(GatewayOperation::QDXSend)].cancels;
    // Cancelling the selection counts two QDXSend cancels, removes both rows at once, leaves the
    // unselected request listed and disables the button again.
    cancel->click();
    QCOMPARE(GatewayStatistics::instance().snapshot().operations[size_t(GatewayOperation::QDXSend)].cancels
                 - cancelsBefore,
             2);
    QCOMPARE(rowOf(ids.at(0)), -1);
    QCOMPARE(rowOf(ids.at(2)), -1);
    QVERIFY(rowOf(ids.at(1)) >= 0);
    QVERIFY(!cancel->isEnabled());

    // The window's own timer takes a request off the list once it is gone.
    QString context = QStringLiteral("Stats.2");
    QVariant id = ids.at(1), name = QStringLiteral("statsgw");
    // CancelRequest returns 1 for the single request it cancelled. The window learns of this only
    // through its timer, so the row check waits up to 5 s.
    QCOMPARE(client->CancelRequest(context, id, name), 1);
    QTRY_COMPARE_WITH_TIMEOUT(rowOf(ids.at(1)), -1, 5000);
}

void TestGatewayStats::lateRepliesShown()
{
    const std::unique_ptr<GatewayClient> client = EmbeddedGateway::createClient();
    const std::unique_ptr<GatewayStats> stats = EmbeddedGateway::createStats();
    stats->Statistics();
    auto *late = StatisticsWindow::current()->findChild<QLabel *>(QStringLiteral("lblLateReplies"));
    const qint64 before = GatewayStatistics::instance().snapshot().total.late;
    // The label ends with ": " followed by the process-wide late-reply count.
    QVERIFY2(late->text().endsWith(QStringLiteral(": ") + QString::number(before)), qPrintable(late->text()));
    QObject callback;
    QObject *cb = &callback;
    QString context = QStringLiteral("Stats.3");
    // The reply is delayed 50 ms. Cancelling at once means the reply arrives after its request is
    // gone, and the test then expects the late count to rise by one.
    QString request = QStringLiteral("INFO !delay=50");
    QVariant name, optional, id;
    QCOMPARE(client->QDXSend(cb, context, request, name, optional, id), qint16(0));
    QCOMPARE(client->CancelRequest(context, id, name), 1);
    QTRY_VERIFY_WITH_TIMEOUT(late->text().endsWith(QStringLiteral(": ") + QString::number(before + 1)), 5000);
}

// Unlike the widget-free tests, this one needs a full application, because it creates widgets.
QTEST_MAIN(TestGatewayStats)
#include "test_gateway_stats.moc"
