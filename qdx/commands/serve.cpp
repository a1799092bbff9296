#include "qdx/commands/serve.h"

#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_status.h"
#include "gateway/server/backend_protocol.h"
#include "gateway/server/backend_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QQueue>
#include <QRegularExpression>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <signal.h>
#include <sys/prctl.h>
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

// The longest a command may run: the largest timeout a client can give. A request whose deadline is
// further away, or that names none, is given this one (a sender of raw requests could name a day).
constexpr qint64 MaxCommandMs = qint64(GatewayArgs::MaxTimeoutSeconds) * 1000;
// Of a command's standard error only this much is kept (the gateway shows no more of an error text);
// the rest is read and dropped, so a command that writes without end cannot fill our memory.
constexpr qsizetype MaxErrorBytes = 64 * 1024;

// The request fields a command gets, each as the variable and the header it comes from.
struct Field
{
    const char *variable;
    const char *header;
    QString Backend::Incoming::*member;
};
constexpr Field RequestFields[] = {
    {"QDX_GATEWAY", Backend::Header::Gateway, &Backend::Incoming::gateway},
    {"QDX_KIND", Backend::Header::Kind, &Backend::Incoming::kind},
    {"QDX_SERVER", Backend::Header::Server, &Backend::Incoming::server},
    {"QDX_VONDREL", Backend::Header::Vondrel, &Backend::Incoming::vondrel},
    {"QDX_KEY", Backend::Header::Key, &Backend::Incoming::key},
    {"QDX_CONTEXT", Backend::Header::Context, &Backend::Incoming::context},
    {"QDX_REQUEST_ID", Backend::Header::RequestId, &Backend::Incoming::requestId},
    {"QDX_USER", Backend::Header::User, &Backend::Incoming::user},
    {"QDX_ZEB_ID", Backend::Header::ZebId, &Backend::Incoming::zebId},
    {"QDX_TYPE", Backend::Header::Type, &Backend::Incoming::type},
    {"QDX_CI", Backend::Header::Ci, &Backend::Incoming::ci},
};
constexpr const char *DeadlineVariable = "QDX_DEADLINE";

// What every command gets of this process's environment: enough to run as its user in its locale and
// time zone. Nothing else, so never the NATS credentials (QDX_NATS_*) the backend connects with.
bool baseVariable(const QString &name)
{
    static const QStringList names{QStringLiteral("PATH"),    QStringLiteral("HOME"),  QStringLiteral("USER"),
                                   QStringLiteral("LOGNAME"), QStringLiteral("LANG"),  QStringLiteral("LANGUAGE"),
                                   QStringLiteral("TZ"),      QStringLiteral("TMPDIR")};
    return names.contains(name) || name.startsWith(QLatin1String("LC_"));
}

// Why `name` cannot be passed with --pass-env; empty when it can.
QString passEnvProblem(const QString &name)
{
    static const QRegularExpression form(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]{0,127}$"));
    if (!form.match(name).hasMatch())
        return QStringLiteral("--pass-env \"%1\" is not a variable name (letters, digits and '_')")
            .arg(GatewayStatus::shown(name));
    if (name.startsWith(QLatin1String("QDX_NATS_")))
        return QStringLiteral("--pass-env %1: the backend's NATS settings and credentials are never given to a command")
            .arg(name);
    for (const Field &field : RequestFields) {
        if (name == QLatin1String(field.variable))
            return QStringLiteral("--pass-env %1: the request sets it").arg(name);
    }
    if (name == QLatin1String(DeadlineVariable))
        return QStringLiteral("--pass-env %1: the request sets it").arg(name);
    return {};
}

// The header of a request that cannot become a variable (control characters, over 4096 bytes); null
// when every field can. qdxd never forwards such a field: only a raw sender can make one.
const char *badField(const Backend::Incoming &request)
{
    for (const Field &field : RequestFields) {
        if (!Backend::headerValueOk(request.*field.member))
            return field.header;
    }
    return nullptr;
}

// Ends a command and everything it started: it runs in a process group of its own.
void killGroup(pid_t group)
{
    if (group > 0)
        ::kill(-group, SIGKILL);
}

// Runs the command for requests, at most `concurrency` at once; the rest wait their turn in order.
class Executor final : public QObject
{
public:
    Executor(QString program, QStringList arguments, int concurrency, const QStringList &passed)
        : m_program(std::move(program))
        , m_arguments(std::move(arguments))
        , m_concurrency(concurrency)
    {
        const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
        for (const QString &name : own.keys()) {
            if (baseVariable(name) || passed.contains(name))
                m_base.insert(name, own.value(name));
        }
        if (!m_base.contains(QStringLiteral("PATH")))
            m_base.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    }
    ~Executor() override
    {
        // Commands still running when qdx serve ends go with it, their children too.
        for (const pid_t group : std::as_const(m_groups))
            killGroup(group);
    }

    void take(Backend::Incoming request, const Backend::Responder &responder)
    {
        if (const char *header = badField(request)) {
            responder.answer({ServeExit::BadRequest,
                              0,
                              QStringLiteral("the header %1 holds control characters or more than 4096 bytes; the "
                                             "command was not run")
                                  .arg(QString::fromLatin1(header)),
                              {},
                              {}});
            return;
        }
        const qint64 latest = QDateTime::currentMSecsSinceEpoch() + MaxCommandMs;
        if (request.deadlineMs <= 0 || request.deadlineMs > latest)
            request.deadlineMs = latest;
        m_waiting.enqueue({std::move(request), responder});
        next();
    }

private:
    struct Job
    {
        Backend::Incoming request;
        Backend::Responder responder;
    };

    // The environment of a request's command: the base, what --pass-env names, the request's fields.
    QProcessEnvironment environment(const Backend::Incoming &request) const
    {
        QProcessEnvironment environment = m_base;
        for (const Field &field : RequestFields)
            environment.insert(QString::fromLatin1(field.variable), request.*field.member);
        environment.insert(QString::fromLatin1(DeadlineVariable), QString::number(request.deadlineMs));
        return environment;
    }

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
        auto errors = std::make_shared<QByteArray>();
        process->setProgram(m_program);
        process->setArguments(m_arguments); // an argument list: no shell ever sees the request
        // The command gets standard input, output and error and nothing else of this process: not its
        // NATS connections, which the C client opens without close-on-exec. It leads a session (and
        // process group) of its own, so what it starts ends with it.
        process->setChildProcessModifier([] {
            ::setsid();
            ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        });
        process->setProcessEnvironment(environment(job.request));
        const Backend::Responder responder = job.responder;
        auto done = [this, process, finished] {
            if (*finished)
                return;
            *finished = true;
            --m_running;
            // Whatever the command left running in its group (a child in the background) ends too.
            killGroup(m_groups.take(process));
            process->deleteLater();
            QTimer::singleShot(0, this, [this] { next(); });
        };
        connect(process, &QProcess::readyReadStandardOutput, this, [this, process, output, tooLarge] {
            *output += process->readAllStandardOutput();
            if (output->size() > GatewayStatus::MaxReplySize && !*tooLarge) {
                *tooLarge = true;
                killGroup(m_groups.value(process));
            }
        });
        const auto keepErrors = [process, errors] {
            const QByteArray chunk = process->readAllStandardError();
            if (errors->size() < MaxErrorBytes)
                errors->append(chunk.left(MaxErrorBytes - errors->size()));
        };
        connect(process, &QProcess::readyReadStandardError, this, keepErrors);
        connect(process, &QProcess::errorOccurred, this, [process, responder, done](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return;
            responder.answer({ServeExit::CannotStart,
                              0,
                              QStringLiteral("cannot start %1: %2").arg(process->program(), process->errorString()),
                              {},
                              {}});
            done();
        });
        connect(process, &QProcess::finished, this,
                [process, output, errors, keepErrors, tooLarge, pastDeadline, responder,
                 done](int exitCode, QProcess::ExitStatus status) {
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
                        keepErrors();
                        if (exitCode != 0 && answer.text.trimmed().isEmpty())
                            answer.text = QString::fromUtf8(*errors).trimmed();
                        if (exitCode != 0 && answer.text.trimmed().isEmpty())
                            answer.text = QStringLiteral("the command ended with exit code %1").arg(exitCode);
                    }
                    responder.answer(answer); // dropped when the deadline has passed
                    done();
                });
        // Killed at the deadline: the client has stopped waiting.
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, process, [this, process, pastDeadline] {
            *pastDeadline = true;
            killGroup(m_groups.value(process));
        });
        deadline->start(int(std::min<qint64>(job.request.remainingMs(), MaxCommandMs)));
        process->start(QIODevice::ReadWrite);
        if (process->state() != QProcess::NotRunning || process->waitForStarted(0)) {
            // Its process ID is its group's: it called setsid() before it ran the command.
            m_groups.insert(process, pid_t(process->processId()));
            process->write(job.request.text.toUtf8());
            process->closeWriteChannel();
        }
    }

    const QString m_program;
    const QStringList m_arguments;
    const int m_concurrency;
    QProcessEnvironment m_base;        // empty: nothing inherited but what the constructor puts in
    QHash<QProcess *, pid_t> m_groups; // the running commands' process groups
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
        "(Unix ms), QDX_USER, QDX_ZEB_ID, QDX_TYPE and QDX_CI. Of this environment it gets only PATH, HOME, USER,\n"
        "LOGNAME, LANG, LANGUAGE, LC_*, TZ, TMPDIR and what --pass-env names (never QDX_NATS_*). Its standard\n"
        "output is the reply; its exit code the reply's status (0 success; 1-250 that status, the output or else\n"
        "the first 64 KiB of standard error its text); 252 a header with control characters (not run); 253\n"
        "output past the 4 MiB reply limit; 254 the command could not start; 255 stopped by a signal. It runs\n"
        "in a process group of its own, killed at the request's deadline (at most 32767 s away) and when the\n"
        "command ends. SIGINT or SIGTERM: stop taking requests, finish those in hand."));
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
    const QCommandLineOption passEnv(QStringLiteral("pass-env"),
                                     QStringLiteral("Give the command this variable of qdx serve's environment too "
                                                    "(repeat for more; never QDX_NATS_*)."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption replyPrefixes(QStringLiteral("reply-prefix"),
                                           QStringLiteral("Subject prefix discovery answers may go to (default "
                                                          "_INBOX.); repeat or separate with commas."),
                                           QStringLiteral("PREFIX"));
    parser.addOptions({gateway, serverClass, echo, replyFile, concurrency, name, passEnv, replyPrefixes});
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

    const QStringList passed = parser.values(passEnv);
    for (const QString &variable : passed) {
        const QString problem = passEnvProblem(variable);
        if (!problem.isEmpty()) {
            err(QStringLiteral("qdx serve: %1\n").arg(problem));
            return Usage;
        }
    }
    if (!passed.isEmpty() && execAt < 0) {
        err(QStringLiteral("qdx serve: --pass-env is for --exec\n"));
        return Usage;
    }
    QStringList prefixes;
    for (const QString &value : parser.values(replyPrefixes)) {
        for (const QString &text : value.split(u',', Qt::SkipEmptyParts)) {
            const std::optional<QString> prefix = Backend::replyPrefix(text);
            if (!prefix) {
                err(QStringLiteral("qdx serve: the reply prefix \"%1\" is not a subject prefix such as _INBOX. (no "
                                   "blanks, wildcards or leading '$')\n")
                        .arg(GatewayStatus::shown(text.trimmed())));
                return Usage;
            }
            prefixes.append(*prefix);
        }
    }
    if (parser.isSet(replyPrefixes) && prefixes.isEmpty()) {
        err(QStringLiteral("qdx serve: name at least one reply prefix (the default is _INBOX.)\n"));
        return Usage;
    }

    if (execAt >= 0) {
        // Not dumpable: a command running as the same user can neither read this process's memory nor
        // its /proc/<pid>/environ, where the NATS credentials it connects with may be.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }

    Backend::Server::Options options;
    if (!prefixes.isEmpty())
        options.replyPrefixes = prefixes;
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
                responder.answer({ServeExit::OutputTooLarge,
                                  0,
                                  QStringLiteral("the reply file is larger than a reply may be"),
                                  {},
                                  {}});
            else
                responder.answer({0, 0, QString::fromUtf8(text), {}, {}});
        };
    } else {
        executor = std::make_unique<Executor>(command.first(), command.mid(1), running, passed);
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
