#include "qdx/commands/serve.h"

#include "gateway/server/backend_server.h"
#include "gateway/core/gateway_status.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QQueue>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;

void onStopSignal(int)
{
    stopRequested = 1;
}

void err(const QString &text)
{
    std::fputs(qPrintable(text), stderr);
    std::fflush(stderr);
}

constexpr int Usage = 2;

// The environment a command gets: the Qdx-* fields of its request.
QProcessEnvironment requestEnvironment(const Backend::Incoming &request)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const std::pair<const char *, const QString *> fields[] = {
        {"QDX_GATEWAY", &request.gateway}, {"QDX_KIND", &request.kind},          {"QDX_SERVER", &request.server},
        {"QDX_VONDREL", &request.vondrel}, {"QDX_KEY", &request.key},            {"QDX_CONTEXT", &request.context},
        {"QDX_REQUEST_ID", &request.requestId}, {"QDX_USER", &request.user},    {"QDX_ZEB_ID", &request.zebId},
        {"QDX_TYPE", &request.type},       {"QDX_CI", &request.ci}};
    for (const auto &[name, value] : fields)
        environment.insert(QString::fromLatin1(name), *value);
    environment.insert(QStringLiteral("QDX_DEADLINE"), QString::number(request.deadlineMs));
    return environment;
}

// Runs the command for requests, at most `concurrency` at once; the rest wait their turn in order.
class Executor final : public QObject
{
public:
    Executor(QString program, QStringList arguments, int concurrency)
        : m_program(std::move(program))
        , m_arguments(std::move(arguments))
        , m_concurrency(concurrency)
    {
    }

    void take(const Backend::Incoming &request, const Backend::Responder &responder)
    {
        m_waiting.enqueue({request, responder});
        next();
    }

private:
    struct Job
    {
        Backend::Incoming request;
        Backend::Responder responder;
    };

    void next()
    {
        while (m_running < m_concurrency && !m_waiting.isEmpty()) {
            Job job = m_waiting.dequeue();
            if (job.request.expired()) {
                job.responder.drop(); // its deadline passed while it waited: nobody reads the answer
                continue;
            }
            start(std::move(job));
        }
    }

    void start(Job job)
    {
        ++m_running;
        auto *process = new QProcess(this);
        auto *deadline = new QTimer(process);
        auto output = std::make_shared<QByteArray>();
        auto tooLarge = std::make_shared<bool>(false);
        auto finished = std::make_shared<bool>(false);
        auto pastDeadline = std::make_shared<bool>(false);
        process->setProgram(m_program);
        process->setArguments(m_arguments); // an argument list: no shell ever sees the request
        // The command gets standard input, output and error and nothing else of this process: not its
        // NATS connections, which the C client opens without close-on-exec.
        process->setChildProcessModifier([] { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); });
        process->setProcessEnvironment(requestEnvironment(job.request));
        const Backend::Responder responder = job.responder;
        auto done = [this, process, finished] {
            if (*finished)
                return;
            *finished = true;
            --m_running;
            process->deleteLater();
            QTimer::singleShot(0, this, [this] { next(); });
        };
        connect(process, &QProcess::readyReadStandardOutput, this, [process, output, tooLarge] {
            *output += process->readAllStandardOutput();
            if (output->size() > GatewayStatus::MaxReplySize && !*tooLarge) {
                *tooLarge = true;
                process->kill();
            }
        });
        connect(process, &QProcess::errorOccurred, this, [process, responder, done](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            responder.answer({ServeExit::CannotStart, 0,
                              QStringLiteral("cannot start %1: %2").arg(process->program(), process->errorString()),
                              {}, {}});
            done();
        });
        connect(process, &QProcess::finished, this,
                [process, output, tooLarge, pastDeadline, responder, done](int exitCode, QProcess::ExitStatus status) {
                    if (*pastDeadline) {
                        responder.drop(); // the client has stopped waiting
                        done();
                        return;
                    }
                    *output += process->readAllStandardOutput();
                    Backend::Answer answer;
                    if (*tooLarge) {
                        answer.status = ServeExit::OutputTooLarge;
                        answer.text = QStringLiteral("the command printed more than the %1 bytes a reply may hold; it "
                                                     "was stopped")
                                          .arg(GatewayStatus::MaxReplySize);
                    } else if (status == QProcess::CrashExit) {
                        answer.status = ServeExit::Stopped;
                        answer.text = QStringLiteral("the command was stopped by a signal");
                    } else {
                        answer.status = qint16(exitCode);
                        answer.text = QString::fromUtf8(*output);
                        if (exitCode != 0 && answer.text.trimmed().isEmpty())
                            answer.text = QString::fromUtf8(process->readAllStandardError().left(64 * 1024)).trimmed();
                        if (exitCode != 0 && answer.text.trimmed().isEmpty())
                            answer.text = QStringLiteral("the command ended with exit code %1").arg(exitCode);
                    }
                    responder.answer(answer); // dropped when the deadline has passed
                    done();
                });
        // Killed at the deadline: the client has stopped waiting.
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, process, [process, pastDeadline] {
            *pastDeadline = true;
            process->kill();
        });
        deadline->start(int(std::min<qint64>(job.request.remainingMs(), 24 * 3600 * 1000)));
        process->start(QIODevice::ReadWrite);
        if (process->state() != QProcess::NotRunning || process->waitForStarted(0)) {
            process->write(job.request.text.toUtf8());
            process->closeWriteChannel();
        }
    }

    const QString m_program;
    const QStringList m_arguments;
    const int m_concurrency;
    int m_running = 0;
    QQueue<Job> m_waiting;
};
} // namespace

int serveCommand(const QStringList &arguments)
{
    // Everything after --exec is the command and its arguments, never options of serve.
    const qsizetype execAt = arguments.indexOf(QStringLiteral("--exec"));
    const QStringList own = execAt < 0 ? arguments : arguments.mid(0, execAt);
    const QStringList command = execAt < 0 ? QStringList() : arguments.mid(execAt + 1);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Serves a server class behind a network gateway: answers its SRV requests.\n"
        "  qdx serve --gateway nats://host:port/GATEWAY --class NAME --echo\n"
        "  qdx serve --gateway nats://host:port/GATEWAY --class NAME --reply-file FILE\n"
        "  qdx serve --gateway nats://host:port/GATEWAY --class NAME [--concurrency N] --exec CMD [ARGS...]\n"
        "--exec runs CMD (no shell) for each request: the request text on its standard input, the Qdx-* fields\n"
        "in QDX_GATEWAY, QDX_KIND, QDX_SERVER, QDX_VONDREL, QDX_KEY, QDX_CONTEXT, QDX_REQUEST_ID, QDX_DEADLINE\n"
        "(Unix ms), QDX_USER, QDX_ZEB_ID, QDX_TYPE and QDX_CI. Its standard output is the reply; its exit code\n"
        "the reply's status (0 success; 1-250 that status, the output or else standard error its text);\n"
        "253 output past the 4 MiB reply limit; 254 the command could not start; 255 stopped by a signal.\n"
        "It is killed at the request's deadline. SIGINT or SIGTERM: stop taking requests, finish those in hand."));
    parser.addHelpOption();
    const QCommandLineOption gateway({QStringLiteral("g"), QStringLiteral("gateway")},
                                     QStringLiteral("The network gateway: nats://host:port/GATEWAY."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption serverClass(QStringLiteral("class"), QStringLiteral("The server class to serve."),
                                         QStringLiteral("NAME"));
    const QCommandLineOption echo(QStringLiteral("echo"), QStringLiteral("Answer every request with its own text."));
    const QCommandLineOption replyFile(QStringLiteral("reply-file"),
                                       QStringLiteral("Answer every request with this file's text (read each time)."),
                                       QStringLiteral("FILE"));
    const QCommandLineOption concurrency({QStringLiteral("c"), QStringLiteral("concurrency")},
                                         QStringLiteral("Commands running at once (default 4, at most 256)."),
                                         QStringLiteral("N"));
    const QCommandLineOption name(QStringLiteral("name"),
                                  QStringLiteral("Service name for discovery (default qdx-backend)."),
                                  QStringLiteral("NAME"));
    parser.addOptions({gateway, serverClass, echo, replyFile, concurrency, name});
    if (!parser.parse(QStringList{QStringLiteral("qdx serve")} + own)) {
        err(QStringLiteral("qdx serve: %1\n").arg(parser.errorText()));
        return Usage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    const int modes = int(parser.isSet(echo)) + int(parser.isSet(replyFile)) + int(execAt >= 0);
    if (modes != 1) {
        err(QStringLiteral("qdx serve: give one of --echo, --reply-file FILE or --exec CMD [ARGS...]\n"));
        return Usage;
    }
    if (execAt >= 0 && command.isEmpty()) {
        err(QStringLiteral("qdx serve: --exec needs the command to run\n"));
        return Usage;
    }
    if (!parser.isSet(gateway) || !parser.isSet(serverClass)) {
        err(QStringLiteral("qdx serve: give --gateway nats://host:port/GATEWAY and --class NAME\n"));
        return Usage;
    }
    int running = 4;
    if (parser.isSet(concurrency)) {
        bool ok = false;
        running = parser.value(concurrency).toInt(&ok);
        if (!ok || running < 1 || running > 256) {
            err(QStringLiteral("qdx serve: --concurrency must be a number from 1 to 256\n"));
            return Usage;
        }
    }
    if (parser.isSet(replyFile) && !QFileInfo(parser.value(replyFile)).isReadable()) {
        err(QStringLiteral("qdx serve: cannot read \"%1\"\n").arg(parser.value(replyFile)));
        return Usage;
    }

    Backend::Server::Options options;
    options.gateway = parser.value(gateway);
    options.serverClass = parser.value(serverClass);
    // An echo is answered where it arrives; reading a file or running a command belongs on the loop.
    options.delivery = parser.isSet(echo) ? Backend::Server::Delivery::Direct : Backend::Server::Delivery::EventLoop;
    options.maxInHand = std::max(64, running * 16);
    if (parser.isSet(name))
        options.name = parser.value(name);
    options.version = QCoreApplication::applicationVersion();
    Backend::Server server(options);

    std::unique_ptr<Executor> executor;
    Backend::Server::Handler handler;
    if (parser.isSet(echo)) {
        handler = [](const Backend::Incoming &request, const Backend::Responder &responder) {
            responder.answer({0, 0, request.text, {}, {}});
        };
    } else if (parser.isSet(replyFile)) {
        const QString file = parser.value(replyFile);
        handler = [file](const Backend::Incoming &, const Backend::Responder &responder) {
            QFile reply(file);
            if (!reply.open(QIODevice::ReadOnly)) {
                responder.answer({ServeExit::CannotStart, 0, QStringLiteral("cannot read the reply file"), {}, {}});
                return;
            }
            const QByteArray text = reply.read(GatewayStatus::MaxReplySize + 1);
            if (text.size() > GatewayStatus::MaxReplySize)
                responder.answer({ServeExit::OutputTooLarge, 0, QStringLiteral("the reply file is larger than a reply may be"), {}, {}});
            else
                responder.answer({0, 0, QString::fromUtf8(text), {}, {}});
        };
    } else {
        executor = std::make_unique<Executor>(command.first(), command.mid(1), running);
        handler = [&executor](const Backend::Incoming &request, const Backend::Responder &responder) {
            executor->take(request, responder);
        };
    }

    QString error;
    if (!server.start(handler, &error)) {
        err(QStringLiteral("qdx serve: %1\n").arg(error));
        return 3;
    }
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    err(QStringLiteral("qdx serve: serving class %1 on %2 (subject %3, queue group qdx-srv)\n")
            .arg(options.serverClass, options.gateway, QString::fromUtf8(server.subject())));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watch, [] {
        if (stopRequested)
            QCoreApplication::quit();
    });
    watch.start(100);
    QCoreApplication::exec();
    server.stop(10000);
    const Backend::ServerStats stats = server.stats();
    err(QStringLiteral("qdx serve: stopped; answered %1, errors %2, past their deadline %3, refused busy %4\n")
            .arg(stats.requests)
            .arg(stats.errors)
            .arg(stats.expired)
            .arg(stats.busy));
    return 0;
}
