// Why an open-model run does not flatter a slow server. A backend that stalls for 1 s of every 2 s
// is loaded twice for 4 s at 200 requests per second with 2 in flight:
//
// - open model (--arrival-rate): requests are due every 5 ms whatever the replies do. While the two
//   in flight are stuck, the requests that come due wait for a slot; when the stall ends they leave
//   at once. Their response time runs from when they were due, so everything due early in a stall
//   shows nearly the whole second: the response-time p99 is at least 900 ms, while the service time
//   (from when a request left) stays small for all but the few that were stuck.
// - closed model (--rate, --concurrency 2): the two workers are stuck as well, and the requests of
//   the stall leave only afterwards. Their latency is timed from when they left, so only the two
//   stuck requests of each stall see it: the p99 stays far below the stall; only the maximum shows
//   it. That is the coordinated omission the open model's response time corrects.
#include "gateway/server/backend_server.h"
#include "tests/support/backend_test.h"
#include "tests/support/test_files.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <thread>

class TestQdxOpenModel final : public BackendTest
{
    Q_OBJECT
private Q_SLOTS:
    void stallShowsInResponseTimeNotServiceTime();

private:
    QJsonObject run(const QStringList &model, const QString &file);
};

QJsonObject TestQdxOpenModel::run(const QStringList &model, const QString &file)
{
    QProcess process;
    process.start(QStringLiteral(QDX_BINARY),
                  QStringList{QStringLiteral("run"), QStringLiteral("--json"), QStringLiteral("--no-progress"),
                              QStringLiteral("--gateway"), m_server.qdxName(QStringLiteral("QDX")),
                              QStringLiteral("--server"), QStringLiteral("STALL"), QStringLiteral("--duration"),
                              QStringLiteral("4s")}
                      + model + QStringList{file});
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    const QJsonObject report = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    if (process.exitCode() != 0)
        qWarning("qdx run: %d %s", process.exitCode(), process.readAllStandardError().constData());
    return report;
}

void TestQdxOpenModel::stallShowsInResponseTimeNotServiceTime()
{
    QElapsedTimer clock;
    Backend::Server::Options options;
    options.gateway = m_server.qdxName(QStringLiteral("QDX"));
    options.serverClass = QStringLiteral("STALL");
    options.threads = 4;
    Backend::Server server(options);
    QString error;
    clock.start();
    // The backend's own behaviour: in the second half of every 2 s it holds its answer until the
    // half is over, on its own pool thread.
    QVERIFY2(server.start(
                 [&clock](const Backend::Incoming &, const Backend::Responder &responder) {
                     const qint64 phase = clock.elapsed() % 2000;
                     if (phase >= 1000)
                         std::this_thread::sleep_for(std::chrono::milliseconds(2000 - phase));
                     Backend::Answer answer;
                     answer.text = QStringLiteral("OK");
                     responder.answer(answer);
                 },
                 &error),
             qPrintable(error));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("stall.txt"));
    QVERIFY(TestFiles::write(file, "SRV PING\n"));

    const QJsonObject open = run({QStringLiteral("--arrival-rate"), QStringLiteral("200"),
                                  QStringLiteral("--max-in-flight"), QStringLiteral("2")},
                                 file);
    QVERIFY2(open.value(u"balanced").toBool() && open.value(u"errors").toInteger() == 0,
             qPrintable(QJsonDocument(open).toJson()));
    const QString openText =
        QString::fromUtf8(QJsonDocument(open.value(u"response_time_ms").toObject()).toJson(QJsonDocument::Compact)
                          + QJsonDocument(open.value(u"service_time_ms").toObject()).toJson(QJsonDocument::Compact));
    QCOMPARE(open.value(u"scheduled").toInteger(), 800);
    QVERIFY2(open.value(u"response_time_ms").toObject().value(u"p99").toDouble() >= 900, qPrintable(openText));
    QVERIFY2(open.value(u"service_time_ms").toObject().value(u"p50").toDouble() < 100, qPrintable(openText));
    QVERIFY2(open.value(u"lateStarts").toInteger() >= 100, qPrintable(QJsonDocument(open).toJson()));

    const QJsonObject closed = run(
        {QStringLiteral("--rate"), QStringLiteral("200"), QStringLiteral("--concurrency"), QStringLiteral("2")}, file);
    QVERIFY2(closed.value(u"balanced").toBool() && closed.value(u"errors").toInteger() == 0,
             qPrintable(QJsonDocument(closed).toJson()));
    const QJsonObject closedResponse = closed.value(u"response_time_ms").toObject();
    const QString closedText = QString::fromUtf8(QJsonDocument(closedResponse).toJson(QJsonDocument::Compact));
    // The stall was there (the stuck requests), yet the percentiles do not show it.
    QVERIFY2(closedResponse.value(u"max").toDouble() >= 500, qPrintable(closedText));
    QVERIFY2(closedResponse.value(u"p99").toDouble() < 500, qPrintable(closedText));
    QCOMPARE(closed.value(u"lateStarts").toInteger(), 0);
    server.stop();
}

QTEST_MAIN(TestQdxOpenModel)
#include "test_qdx_open_model.moc"
