/*
 * Dispatches the qdx command line: the word after the program name picks the command, and every
 * later argument goes to that command's function, whose return value becomes the process exit
 * code. Help and version are answered here without touching a gateway. A missing command prints
 * the general help on stderr as a usage error, while an asked-for help prints it on stdout and
 * succeeds. Unknown words go through usageError, with a separate message when the word looks like
 * an option placed before the command.
 */
#include "qdx/qdx_app.h"

#include "qdx/commands/command_line.h"
#include "qdx/commands/commands.h"
#include "qdx/commands/serve.h"
#include "qdx/exit_codes.h"
#include "qdx/output.h"

namespace {

// Printed by run() both for an asked-for help and for a missing command; its command list and
// exit-code table describe the commands dispatched below, so a new command or exit code belongs
// here too.
const QString GeneralHelp = QStringLiteral(R"(Usage: qdx COMMAND [options] [arguments]

qdx sends requests to a QDX gateway from scripts, CI jobs and load runs. It reads request lines the
way the Kelvo console does and prints the same reply blocks.

Commands:
  send LINE            send one request line, print its reply block
  run FILE             send the request lines of FILE as a load, print a summary
  status               show the gateway's session state
  session start|stop   open or close a gateway session (password never on the command line)
  cancel ID|--all      cancel outstanding no-wait requests of a client context
  serve                answer a server class behind a network gateway (a backend server)
  capture list|export  read what qdxd --record captured of a gateway (JSON lines)
  replay FILE          send a capture's requests again and compare the replies

Run 'qdx COMMAND --help' for the options of a command.

Options:
  -h, --help     Displays help on commandline options.
  -v, --version  Displays version information.

Gateway names: empty (the default) or a plain name is the gateway embedded in the process; any other
name the gateway library knows (a network gateway) works the same way.

Exit codes:
  0    ReplyStatus 0; a run that balanced with no more errors than --max-errors
  1    the gateway answered with a status other than 0; a run with too many errors;
       a session operation the gateway refused
  2    bad command line or input (unknown option, malformed request line, bad number); nothing sent
  3    the send was refused (non-zero return code) or the gateway library raised an error
  4    time-out: no reply within --timeout (ReplyStatus 3, substatus 19)
  5    run: the balance check failed (sent != replied + timed out + cancelled + failed)
  7    a reply failed an expectation (send: --expect-*; run: the file's expect lines)
  8    replay: a reply differed from the recorded one, was missing or was a new error
  130  run: interrupted (SIGINT or SIGTERM); the summary is printed
)");

} // namespace

namespace QdxApp {

using namespace QdxOutput;

// Expects the program name at index 0 and the command at index 1.
int run(const QStringList &arguments)
{
    // mid(2) gives an empty list when there are fewer than three arguments, so each command sees
    // only its own options: `qdx send X --timeout 5` hands send the list [X, --timeout, 5].
    const QStringList rest = arguments.mid(2);
    // value(1) gives an empty string when only the program name is present, which the next check
    // treats as no command.
    const QString command = arguments.value(1);
    // No command at all is bad input: the help goes to stderr so stdout stays empty for a script
    // reading it.
    if (command.isEmpty()) {
        err(GeneralHelp);
        return ExitCode::Usage;
    }
    // An asked-for help is a success and goes to stdout, unlike the missing-command case above.
    if (command == QLatin1String("-h") || command == QLatin1String("--help") || command == QLatin1String("help")) {
        out(GeneralHelp);
        return ExitCode::Ok;
    }
    if (command == QLatin1String("-v") || command == QLatin1String("--version")) {
        // The version line ends in a line feed because out() adds none.
        out(QStringLiteral("qdx ") + QdxCommands::version() + QLatin1Char('\n'));
        return ExitCode::Ok;
    }
    // Commands match exactly and case-sensitively; every known word is tried before the dash test
    // below.
    if (command == QLatin1String("send"))
        return QdxCommands::send(rest);
    if (command == QLatin1String("run"))
        return QdxCommands::run(rest);
    if (command == QLatin1String("status"))
        return QdxCommands::status(rest);
    if (command == QLatin1String("session"))
        return QdxCommands::session(rest);
    if (command == QLatin1String("cancel"))
        return QdxCommands::cancel(rest);
    // serve is handled by serveCommand rather than a function of QdxCommands.
    if (command == QLatin1String("serve"))
        return serveCommand(rest);
    if (command == QLatin1String("capture"))
        return QdxCommands::capture(rest);
    if (command == QLatin1String("replay"))
        return QdxCommands::replay(rest);
    // A leading dash means an option came before the command, as in `qdx --timeout 5 send X`; only
    // help and version are accepted in that position.
    if (command.startsWith(QLatin1Char('-')))
        return usageError(QString(),
                          QStringLiteral("unknown option '%1'; options come after the command").arg(command));
    // The empty command name makes usageError report without a command prefix.
    return usageError(
        QString(), QStringLiteral("unknown command '%1' (send, run, status, session, cancel, serve, capture, replay)")
                       .arg(command));
}

} // namespace QdxApp
