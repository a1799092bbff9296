#include "qdxd/qdxd_main.h"

#include "gateway/core/secret_wipe.h"
#include "qdxd/key_file.h"
#include "qdxd/qdxd_options.h"
#include "qdxd/qdxd_service.h"
#include "qdxd/user_store.h"

#include <suite_version.h>

#include <sodium.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[0], &byte, 1);
}

// One line from standard input into `buffer`, without its line end; echo off on a terminal. A line
// that does not fit is read to its end and reported in `tooLong`, never cut.
bool readSecretLine(const char *prompt, char *buffer, size_t size, bool *tooLong)
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    size_t length = 0;
    bool any = false;
    *tooLong = false;
    for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        any = true;
        if (length + 1 < size)
            buffer[length++] = char(c);
        else
            *tooLong = true;
    }
    any = any || !std::feof(stdin);
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    buffer[length] = '\0';
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    return any;
}
} // namespace

int qdxdPasswd(const QStringList &arguments)
{
    if (arguments.size() != 2) {
        std::fputs("usage: qdxd passwd FILE USER\n", stderr);
        return 2;
    }
    if (sodium_init() < 0)
        return 1;
    char first[1024];
    char second[1024];
    auto wipe = qScopeGuard([&] {
        Secret::wipe(first, sizeof first);
        Secret::wipe(second, sizeof second);
    });
    bool tooLong = false;
    if (!readSecretLine("Password: ", first, sizeof first, &tooLong)) {
        std::fputs("qdxd: no password given\n", stderr);
        return 1;
    }
    if (tooLong) {
        std::fprintf(stderr,
                     "qdxd: the password is longer than %d characters, more than a logon can carry: it was "
                     "not set (nothing is cut off)\n",
                     int(UserStore::MaxPasswordLength));
        return 1;
    }
    if (::isatty(STDIN_FILENO)) {
        if (!readSecretLine("Password again: ", second, sizeof second, &tooLong) || tooLong
            || std::strcmp(first, second) != 0) {
            std::fputs("qdxd: the passwords differ\n", stderr);
            return 1;
        }
    }
    QByteArray password(first);
    QString error;
    if (!UserStore::setPassword(arguments.at(0), arguments.at(1), password, &error)) {
        std::fprintf(stderr, "qdxd: %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "qdxd: password of %s set in %s (mode 0640)\n", qPrintable(arguments.at(1)),
                 qPrintable(arguments.at(0)));
    return 0;
}

int qdxdKeygen(const QStringList &arguments)
{
    if (arguments.size() != 1) {
        std::fputs("usage: qdxd keygen FILE\n", stderr);
        return 2;
    }
    QString error;
    if (!GatewayKeys::generate(arguments.at(0), &error)) {
        std::fprintf(stderr, "qdxd: %s\n", qPrintable(error));
        return 1;
    }
    QString loadError;
    const auto keys = GatewayKeys::load(arguments.at(0), &loadError);
    if (!keys) {
        std::fprintf(stderr, "qdxd: %s\n", qPrintable(loadError));
        return 1;
    }
    // The public half is no secret: clients may be given it to pin (QDX_GATEWAY_KEY).
    std::fprintf(stdout, "%s\n", keys->publicKey().toHex().constData());
    std::fprintf(stderr, "qdxd: keys written to %s (mode 0640); give every qdxd of the gateway this file\n",
                 qPrintable(arguments.at(0)));
    return 0;
}

int qdxdMain(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("qdxd"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(SuiteVersion::text));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 1 && arguments.at(1) == u"passwd")
        return qdxdPasswd(arguments.mid(2));
    if (arguments.size() > 1 && arguments.at(1) == u"keygen")
        return qdxdKeygen(arguments.mid(2));

    QString error;
    QString help;
    const std::optional<QdxdOptions> options = QdxdOptions::parse(arguments, &error, &help);
    if (!options) {
        if (!help.isEmpty()) {
            std::fputs(qPrintable(help), stdout);
            return 0;
        }
        std::fprintf(stderr, "qdxd: %s\n", qPrintable(error));
        return 2;
    }

    if (!options->record.isEmpty()) {
        // A recording qdxd allocates and frees a batch of a quarter MiB several times a second (its
        // JSON, and the library's copy until JetStream acknowledges it). With glibc's defaults the
        // freed memory went back to the system and was faulted in again page by page, a quarter of
        // the recorder's time; these keep it for the next batch.
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("qdxd: socketpair");
        return 1;
    }
    // Before the service says it is serving: a SIGTERM from then on must drain, never kill outright.
    // Until the loop runs, the signal waits in the pipe.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    QdxdService service(*options);
    if (!service.start(&error)) {
        std::fprintf(stderr, "qdxd: %s\n", qPrintable(error));
        return 1;
    }
    QSocketNotifier notifier(signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &service, [&service] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(signalPipe[1], &byte, 1);
        service.drain();
    });
    QObject::connect(&service, &QdxdService::drained, &application, &QCoreApplication::quit);
    return application.exec();
}
