/*
 * Builds the simulated host's replies. answer() switches on the query kind and hands the request
 * to qdx, zeb, srv, ciProgram, subjectStatus or listdev, and each of these splits the text into
 * its first word and the rest and matches that word. Replies come from fixed tables and from the
 * host values carried in the Query: session fields, outstanding count, share generation and
 * routing. Between calls the functions keep only function-local constant command lists. A success
 * is status Ok with text, and a refusal is HostRefused with a substatus for the kind of failure
 * and a detail for ErrorText; multi-line text is joined with CR LF, and tabular output goes
 * through options() and table().
 */
#include "gateway/host/host_reply.h"

#include "gateway/core/gateway_status.h"
#include "gateway/core/host_words.h"

#include <suite_version.h>

#include <QList>
#include <QTime>

#include <iterator>

namespace HostReply {
namespace {
// The line separator for every multi-line reply, table rows included, whatever the platform.
const QString CrLf = QStringLiteral("\r\n");

struct Words
{
    QString word; // upper case
    QString rest; // trimmed
};

// First word (upper-cased) and the rest of a request text.
Words split(QStringView text)
{
    // Trimming first keeps leading blanks from giving an empty word: "  ping  x " gives word
    // "PING" and rest "x". All-blank text gives an empty word, which callers turn into "(none)" or
    // a default.
    text = text.trimmed();
    qsizetype end = 0;
    while (end < text.size() && !text.at(end).isSpace())
        ++end;
    // Only the word is upper-cased; the rest keeps its case, which is why ECHO gives back text as
    // written.
    return {text.left(end).toString().toUpper(), text.mid(end).trimmed().toString()};
}

Answer ok(QString text)
{
    // A success carries no substatus and no detail.
    return {GatewayStatus::Ok, 0, std::move(text), {}};
}

Answer refused(qint16 subStatus, QString text, QString detail)
{
    return {GatewayStatus::HostRefused, subStatus, std::move(text), std::move(detail)};
}

// A request word the host knows with a value it does not take. `why` names the request, the value and
// what it accepts; it is the reply text and what ErrorText tells.
Answer badArgument(const QString &why)
{
    // Reply text and ErrorText detail are the same sentence here, unlike the other refusals, whose
    // detail is only the offending word.
    return refused(GatewayStatus::BadArgument, why, why);
}

Answer unknownRequest(const QString &word, const QString &kind)
{
    // The word goes through GatewayStatus::shown before it appears in either the text or the
    // detail.
    const QString shown = GatewayStatus::shown(word);
    return refused(GatewayStatus::UnknownRequest,
                   kind + QStringLiteral(": request type \"") + shown + QStringLiteral("\" is not known"), shown);
}

QString hostLabel(const QString &name)
{
    // An empty QDX name is the default instance; naming it keeps reply lines from having a gap
    // where the name goes.
    return name.isEmpty() ? QStringLiteral("(default)") : name;
}

QString orNone(const QString &text)
{
    return text.isEmpty() ? QStringLiteral("(none)") : text;
}

// Options after the subject: "\*,RAW,TAB" -> subject "\*", raw, tab.
struct Options
{
    QString subject;
    bool raw = false;
    bool tab = false;
    QStringList other;
};

// Example: "\*, raw ,tab,e3" gives subject "\*", raw and tab both true, and other ["E3"]. Text
// without a comma is all subject. Empty pieces between commas are skipped, and the subject keeps
// its case while options are upper-cased.
Options options(const QString &text)
{
    Options result;
    const QStringList parts = text.split(u',');
    result.subject = parts.value(0).trimmed();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString option = parts.at(i).trimmed().toUpper();
        if (option == u"RAW")
            result.raw = true;
        else if (option == u"TAB")
            result.tab = true;
        else if (!option.isEmpty())
            result.other.append(option);
    }
    return result;
}

// Rows as a padded table with a head line, or comma/tab separated without padding; RAW drops the head.
QString table(const QStringList &head, const QList<QStringList> &rows, const Options &how)
{
    QString out;
    // RAW alone gives comma-separated rows with no head, TAB alone tab-separated rows with the
    // head, and both give tab-separated rows with no head.
    if (how.raw || how.tab) {
        const QChar separator = how.tab ? u'\t' : u',';
        if (!how.raw)
            out += head.join(separator);
        for (const QStringList &row : rows) {
            // CR LF goes before each line except the first, so RAW output starts straight with
            // data; with RAW and no rows the result is empty.
            if (!out.isEmpty())
                out += CrLf;
            out += row.join(separator);
        }
        return out;
    }
    // Each column starts at its head's width and widens to its longest cell; cells past the head's
    // column count do not count toward any width.
    QList<qsizetype> widths;
    for (const QString &cell : head)
        widths.append(cell.size());
    for (const QStringList &row : rows) {
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row.at(i).size());
    }
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            // Every cell but the last is padded to its column width plus two, and the last is left
            // bare so lines carry no trailing blanks. Example: column width 7 pads "UP" to 9
            // characters. A column beyond the head gets width 0 from value(), so its cell is
            // padded to at least 2.
            text += i + 1 < cells.size() ? cells.at(i).leftJustified(widths.value(i) + 2) : cells.at(i);
        }
        return text;
    };
    out += line(head);
    for (const QStringList &row : rows)
        out += CrLf + line(row);
    return out;
}

// ---- ZEB status subjects and server classes

struct Subject
{
    const char *name;
    const char *state;
    // Queue length shown for the subject before the host's own outstanding requests are added.
    int baseQueue;
};
// The names come from the shared vocabulary, so error texts list exactly the subjects answered here.
constexpr Subject Subjects[] = {
    {HostWords::StatusSubjectNames[0], "UP", 0},
    {HostWords::StatusSubjectNames[1], "UP", 2},
    {HostWords::StatusSubjectNames[2], "DRAINING", 5},
    {HostWords::StatusSubjectNames[3], "UP", 1},
};
// Fails the build when the shared vocabulary and this table differ in count, so a subject name
// cannot be added without a row here.
static_assert(std::size(Subjects) == std::size(HostWords::StatusSubjectNames));

Answer subjectStatus(const QString &subjectText, int outstanding, const QString &title)
{
    const QString wanted = subjectText.trimmed().toUpper();
    QList<QStringList> rows;
    for (const Subject &subject : Subjects) {
        // An empty subject or "*" selects every row. Anything else must equal a stored name
        // exactly after upper-casing.
        if (wanted.isEmpty() || wanted == u"*" || wanted == QLatin1String(subject.name)) {
            // Only the KASTRUM row adds the outstanding count: a base of 2 with 3 requests
            // outstanding shows 5.
            const int queue = subject.baseQueue + (QLatin1String(subject.name) == u"KASTRUM" ? outstanding : 0);
            rows.append(
                {QString::fromLatin1(subject.name), QString::fromLatin1(subject.state), QString::number(queue)});
        }
    }
    if (rows.isEmpty()) {
        // The refusal shows the trimmed text as the caller wrote it, not the upper-cased form used
        // for matching.
        const QString shown = GatewayStatus::shown(subjectText.trimmed());
        return refused(GatewayStatus::UnknownSubject,
                       title + QStringLiteral(": subject \"") + shown + QStringLiteral("\" is not known"), shown);
    }
    return ok(title + CrLf
              + table({QStringLiteral("Subject"), QStringLiteral("State"), QStringLiteral("Queue")}, rows, {}));
}

// ---- LISTDEV

struct Device
{
    const char *name;
    const char *type;
    const char *state;
};
// A type is either "DISK" or a number without leading zeros. It is compared as text with the type
// worked out from the request.
constexpr Device Devices[] = {
    {"DSK001", "DISK", "ONLINE"}, {"DSK002", "DISK", "ONLINE"}, {"DSK003", "DISK", "OFFLINE"},
    {"D51A01", "51", "ONLINE"},   {"D51A02", "51", "OFFLINE"},  {"D53B01", "53", "ONLINE"},
    {"D63C01", "63", "ONLINE"},   {"D63C02", "63", "ONLINE"},   {"D63C03", "63", "RESERVED"},
};

Answer listdev(const QString &request)
{
    const Words words = split(request);
    QString type;
    if (words.word == u"DISK") {
        type = QStringLiteral("DISK");
    } else if (words.word == u"TYPE") {
        bool isNumber = false;
        // Example: "TYPE 051" parses to 51 and matches the two "51" devices; "TYPE 7" matches none
        // and still answers Ok with "No devices of this type". "TYPE 1000", "TYPE x" and a bare
        // "TYPE" are refused, with wording that tells range from non-number.
        const int number = words.rest.toInt(&isNumber);
        if (!isNumber || number < 0 || number > 999) {
            const QString why = QStringLiteral("LISTDEV TYPE \"") + GatewayStatus::shown(words.rest)
                                + (isNumber ? QStringLiteral("\": the device type number is out of range; ")
                                            : QStringLiteral("\": the device type is not a number; "))
                                + QStringLiteral("give a whole number from 0 to 999");
            return badArgument(why);
        }
        type = QString::number(number);
    } else if (!words.word.isEmpty() && words.word != u"*" && words.word != u"ALL") {
        return unknownRequest(QStringLiteral("LISTDEV ") + words.word, QStringLiteral("ZEB"));
    }
    QList<QStringList> rows;
    for (const Device &device : Devices) {
        if (type.isEmpty() || type == QLatin1String(device.type))
            rows.append({QString::fromLatin1(device.name), QString::fromLatin1(device.type),
                         QString::fromLatin1(device.state)});
    }
    const QString title =
        type.isEmpty() ? QStringLiteral("Devices: all")
                       : (type == u"DISK" ? QStringLiteral("Devices: DISK") : QStringLiteral("Devices: TYPE ") + type);
    if (rows.isEmpty())
        return ok(title + CrLf + QStringLiteral("No devices of this type"));
    return ok(title + CrLf
              + table({QStringLiteral("Device"), QStringLiteral("Type"), QStringLiteral("State")}, rows, {}));
}

// ---- CI programs

// ":=alias COMMAND args" -> alias dropped.
QString withoutAlias(const QString &request)
{
    const QString trimmed = request.trimmed();
    // Example: ":=myalias CPU 1" becomes "CPU 1". A bare ":=name" becomes empty, which the CI
    // programs refuse as command "(none)".
    if (!trimmed.startsWith(QStringLiteral(":=")))
        return trimmed;
    qsizetype end = 2;
    while (end < trimmed.size() && !trimmed.at(end).isSpace())
        ++end;
    return trimmed.mid(end).trimmed();
}

QString unquoted(QString text)
{
    text = text.trimmed();
    // Strips one pair of quotes only when the text both starts and ends with one; a lone quote is
    // left as it is.
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"'))
        return text.mid(1, text.size() - 2);
    return text;
}

Answer unknownCommand(const QString &ci, const QString &word, const QStringList &commands)
{
    // The detail is the CI name and the word, so ErrorText can name both.
    const QString shown = word.isEmpty() ? QStringLiteral("(none)") : GatewayStatus::shown(word);
    return refused(GatewayStatus::UnknownCommand,
                   ci + QStringLiteral(": command \"") + shown + QStringLiteral("\" is not known; commands: ")
                       + commands.join(QStringLiteral(", ")),
                   ci + u' ' + shown);
}

Answer hov(const Words &words)
{
    static const QStringList commands = {QStringLiteral("CPU"),     QStringLiteral("LH"),  QStringLiteral("OMF"),
                                         QStringLiteral("PROCESS"), QStringLiteral("SET"), QStringLiteral("HELP")};
    const Options how = options(words.rest);
    // A missing subject means all, so the title reads "*".
    const QString subject = how.subject.isEmpty() ? QStringLiteral("*") : how.subject;
    if (words.word == u"CPU") {
        static const QList<QStringList> cpus = {{"0", "12", "1"}, {"1", "7", "0"}, {"2", "31", "2"}, {"3", "4", "0"}};
        QList<QStringList> rows;
        for (const QStringList &cpu : cpus) {
            // A CPU is chosen by "*", "\*" or its exact number text; "01" does not match "1".
            if (subject == u"*" || subject == u"\\*" || subject == cpu.at(0))
                rows.append(cpu);
        }
        // Only an unmatched CPU subject is refused. LH, OMF and PROCESS ignore the subject except
        // to echo it in their title.
        if (rows.isEmpty()) {
            QStringList known;
            for (const QStringList &cpu : cpus)
                known.append(cpu.at(0));
            return badArgument(QStringLiteral("HOV CPU \"") + GatewayStatus::shown(subject)
                               + QStringLiteral("\": HOV has no such CPU; give ") + known.join(QStringLiteral(", "))
                               + QStringLiteral(" or * for all"));
        }
        const QString body =
            table({QStringLiteral("CPU"), QStringLiteral("Busy%"), QStringLiteral("Queue")}, rows, how);
        // With RAW the title line goes along with the head, leaving only data rows.
        return ok(how.raw ? body : QStringLiteral("HOV CPU ") + subject + CrLf + body);
    }
    if (words.word == u"LH") {
        const QList<QStringList> rows = {
            {"08:00", "23", "1.2"}, {"08:15", "31", "1.6"}, {"08:30", "18", "0.9"}, {"08:45", "27", "1.3"}};
        const QString body =
            table({QStringLiteral("Time"), QStringLiteral("Busy%"), QStringLiteral("Load")}, rows, how);
        return ok(how.raw ? body : QStringLiteral("HOV load history ") + subject + CrLf + body);
    }
    if (words.word == u"OMF") {
        const QList<QStringList> rows = {
            {"OMF0001", "ACTIVE", "1204"}, {"OMF0002", "CLOSED", "88"}, {"OMF0003", "ACTIVE", "5120"}};
        const QString body =
            table({QStringLiteral("File"), QStringLiteral("State"), QStringLiteral("Records")}, rows, how);
        return ok(how.raw ? body : QStringLiteral("HOV OMF files ") + subject + CrLf + body);
    }
    if (words.word == u"PROCESS") {
        QList<QStringList> rows = {
            {"1021", "SCHED", "RUN", "3"}, {"1022", "SPOOLER", "WAIT", "0"}, {"1107", "NETMON", "RUN", "1"}};
        // Option E3 adds a fourth process; HOV ignores any other unrecognised option.
        if (how.other.contains(QStringLiteral("E3")))
            rows.append({"1311", "E3AGENT", "RUN", "2"});
        const QString body =
            table({QStringLiteral("PID"), QStringLiteral("Name"), QStringLiteral("State"), QStringLiteral("CPU%")},
                  rows, how);
        return ok(how.raw ? body : QStringLiteral("HOV processes ") + subject + CrLf + body);
    }
    if (words.word == u"SET")
        return ok(QStringLiteral("HOV settings") + CrLf + QStringLiteral("INTERVAL=900") + CrLf
                  + QStringLiteral("SAMPLES=4") + CrLf + QStringLiteral("UNITS=PERCENT"));
    if (words.word == u"HELP")
        return ok(QStringLiteral("HOV commands: ") + commands.join(QStringLiteral(", ")));
    return unknownCommand(QStringLiteral("HOV"), words.word, commands);
}

Answer skav(const Words &words)
{
    static const QStringList commands = {QStringLiteral("CPU"), QStringLiteral("HELP")};
    if (words.word == u"CPU") {
        bool isNumber = false;
        const int cpu = words.rest.toInt(&isNumber);
        // Only CPUs 0 and 1 exist; a blank or non-numeric argument fails toInt and is refused the
        // same way.
        if (!isNumber || cpu < 0 || cpu > 1)
            return badArgument(QStringLiteral("SKAV CPU \"") + GatewayStatus::shown(words.rest)
                               + QStringLiteral("\": SKAV has no such CPU; give 0 or 1"));
        return ok(QStringLiteral("SKAV CPU %1: busy %2%, queue %3, state ONLINE")
                      .arg(cpu)
                      .arg(cpu == 0 ? 41 : 17)
                      .arg(cpu == 0 ? 2 : 0));
    }
    if (words.word == u"HELP")
        return ok(QStringLiteral("SKAV commands: ") + commands.join(QStringLiteral(", ")));
    return unknownCommand(QStringLiteral("SKAV"), words.word, commands);
}

Answer mirt(const Words &words)
{
    static const QStringList commands = {QStringLiteral("STARTUP"), QStringLiteral("HELP")};
    if (words.word == u"STARTUP") {
        // Quotes are removed before options are parsed, so "\"*,SHORT\"" gives subject "*" and
        // SHORT; SHORT keeps only each program's name and state.
        const Options how = options(unquoted(words.rest));
        const bool shortForm = how.other.contains(QStringLiteral("SHORT"));
        QString text =
            QStringLiteral("MIRT startup list ") + (how.subject.isEmpty() ? QStringLiteral("*") : how.subject);
        const QList<QStringList> rows = {{"MIRT001", "STARTED", "08:00:01", "network monitor"},
                                         {"MIRT002", "STARTED", "08:00:03", "spool feeder"},
                                         {"MIRT003", "FAILED", "08:00:04", "tape daemon"}};
        for (const QStringList &row : rows) {
            text += CrLf + row.at(0) + u' ' + row.at(1);
            if (!shortForm)
                text += u' ' + row.at(2) + u' ' + row.at(3);
        }
        return ok(text);
    }
    if (words.word == u"HELP")
        return ok(QStringLiteral("MIRT commands: ") + commands.join(QStringLiteral(", ")));
    return unknownCommand(QStringLiteral("MIRT"), words.word, commands);
}

Answer jor(const Words &words)
{
    static const QStringList commands = {QStringLiteral("INFO"), QStringLiteral("HELP")};
    if (words.word == u"INFO") {
        // The pattern is only echoed in the head line; the three files listed are the same for any
        // pattern.
        const QString pattern = words.rest.isEmpty() ? QStringLiteral("*") : words.rest;
        return ok(QStringLiteral("JOR file utility 3.2, files matching ") + GatewayStatus::shown(pattern) + CrLf
                  + QStringLiteral("JOR.CFG      1204 bytes  2023-03-01") + CrLf
                  + QStringLiteral("JOR.LOG     88311 bytes  2023-03-14") + CrLf
                  + QStringLiteral("SPOOL.DAT  512000 bytes  2023-03-14") + CrLf + QStringLiteral("3 files"));
    }
    if (words.word == u"HELP")
        return ok(QStringLiteral("JOR commands: ") + commands.join(QStringLiteral(", ")));
    return unknownCommand(QStringLiteral("JOR"), words.word, commands);
}

Answer ciProgram(const QString &ciText, const QString &request)
{
    // The CI name is matched case-insensitively after trimming. The alias is dropped before
    // splitting, so the command word is the one after the alias.
    const QString ci = ciText.trimmed().toUpper();
    const Words words = split(withoutAlias(request));
    if (ci == u"HOV")
        return hov(words);
    if (ci == u"SKAV")
        return skav(words);
    if (ci == u"MIRT")
        return mirt(words);
    if (ci == u"JOR")
        return jor(words);
    // The refusal lists HostWords::knownCiNames, so its list follows the shared vocabulary rather
    // than the four branches above.
    const QString shown = ci.isEmpty() ? QStringLiteral("(none)") : GatewayStatus::shown(ciText.trimmed());
    return refused(GatewayStatus::UnknownCi,
                   QStringLiteral("CI \"") + shown + QStringLiteral("\" is not known; known CI names: ")
                       + HostWords::knownCiNames().join(QStringLiteral(", ")),
                   shown);
}

// ---- request kinds

QString sessionLine(const Query &query)
{
    // Without a session none of the session fields are shown, even if the query carries them.
    if (!query.inSession)
        return QStringLiteral("Session: none");
    return QStringLiteral("Session: open, user ") + query.userId + QStringLiteral(", ZEB ID ") + orNone(query.zebId)
           + QStringLiteral(", control node ") + orNone(query.controlNode);
}

Answer qdx(const Query &query)
{
    const Words words = split(query.request);
    const QString host = hostLabel(query.hostName);
    // The routing lines are appended only when the query has them, which the Query type describes
    // as network INFO.
    if (words.word == u"INFO")
        return ok(QStringLiteral("QDX gateway ") + host
                  + (query.network ? QStringLiteral(" (network service qdxd)")
                                   : QStringLiteral(" (embedded in this process)"))
                  + CrLf + QStringLiteral("Release ") + release() + CrLf + sessionLine(query) + CrLf
                  + QStringLiteral("Queue depth: ") + QString::number(query.outstanding)
                  + (query.routing.isEmpty() ? QString() : CrLf + query.routing));
    if (words.word == u"VERSION")
        return ok(QStringLiteral("QDX ") + release()
                  + (query.network ? QStringLiteral(" network service qdxd") : QStringLiteral(" embedded gateway")));
    if (words.word == u"BIND") {
        const QString what = words.rest.toUpper();
        // No argument binds to VERSION, the same as naming it.
        if (what.isEmpty() || what == u"VERSION")
            return ok(QStringLiteral("Bound to QDX ") + release() + QStringLiteral(", protocol level 3"));
        if (what == u"ZEB")
            return ok(QStringLiteral("Bound to ZEB 4.1.7, protocol level 3"));
        if (what == u"SRV")
            return ok(QStringLiteral("Bound to SRV 2.3, protocol level 2"));
        return badArgument(QStringLiteral("QDX BIND \"") + GatewayStatus::shown(words.rest)
                           + QStringLiteral("\": nothing of that name to bind to; give VERSION, ZEB or SRV "
                                            "(nothing binds to VERSION)"));
    }
    if (words.word == u"STATUS") {
        const QString what = words.rest.toUpper();
        if (what == u"SESSION")
            return ok(sessionLine(query));
        // Empty, "*" and GATEWAY give the gateway line and the session line; SESSION gives the
        // session line alone.
        if (what.isEmpty() || what == u"*" || what == u"GATEWAY")
            return ok(QStringLiteral("Gateway ") + host + QStringLiteral(" up, queue depth ")
                      + QString::number(query.outstanding) + CrLf + sessionLine(query));
        return badArgument(QStringLiteral("QDX STATUS \"") + GatewayStatus::shown(words.rest)
                           + QStringLiteral("\": no such status; give SESSION, GATEWAY or * "
                                            "(nothing gives the gateway's)"));
    }
    // An empty request is refused as type "(none)" rather than with an empty name.
    return unknownRequest(words.word.isEmpty() ? QStringLiteral("(none)") : words.word, QStringLiteral("QDX"));
}

Answer zeb(const Query &query)
{
    const Words words = split(query.request);
    if (words.word == u"VERSION")
        return ok(QStringLiteral("ZEB 4.1.7, embedded host of QDX gateway ") + hostLabel(query.hostName));
    if (words.word == u"VARS")
        return ok(QStringLiteral("ZEBID=") + orNone(query.zebId) + CrLf + QStringLiteral("USERID=")
                  + orNone(query.userId) + CrLf + QStringLiteral("CONTROLNODE=") + orNone(query.controlNode) + CrLf
                  + QStringLiteral("VONDREL=VONDREL") + CrLf + QStringLiteral("RELEASE=4.1.7"));
    if (words.word == u"STATUS")
        return subjectStatus(words.rest, query.outstanding, QStringLiteral("ZEB status"));
    if (words.word == u"LISTDEV")
        return listdev(words.rest);
    if (words.word == u"HELP")
        return ok(QStringLiteral("ZEB requests: ") + HostWords::zebWords().join(QStringLiteral(", ")));
    if (words.word == u"PING")
        return ok(QStringLiteral("PONG"));
    if (words.word == u"TIME")
        return ok(QStringLiteral("Host time ") + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    // Gives back the trimmed rest with its case kept; ECHO with nothing after it answers Ok with
    // empty text.
    if (words.word == u"ECHO")
        return ok(words.rest);
    return unknownRequest(words.word.isEmpty() ? QStringLiteral("(none)") : words.word, QStringLiteral("ZEB"));
}

Answer srv(const Query &query)
{
    const Words words = split(query.request);
    if (words.word == u"VARS")
        return ok(QStringLiteral("SERVERCLASS=KASTRUM") + CrLf + QStringLiteral("INSTANCES=2") + CrLf
                  + QStringLiteral("MAXQUEUE=64") + CrLf + QStringLiteral("RELEASE=2.3"));
    if (words.word == u"STATUS")
        return subjectStatus(words.rest, query.outstanding, QStringLiteral("Server class status"));
    // SRV knows only VARS and STATUS.
    return unknownRequest(words.word.isEmpty() ? QStringLiteral("(none)") : words.word, QStringLiteral("SRV"));
}
} // namespace

QString release()
{
    return QString::fromLatin1(SuiteVersion::text);
}

QString filler(int size)
{
    // Each line is 64 characters: 62 printable characters, then CR LF.
    static const QString line = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\r\n");
    if (size <= 0)
        return {};
    // Left uninitialised because the loop writes every character.
    QString text(size, Qt::Uninitialized);
    QChar *out = text.data();
    // Characters repeat by index modulo 64: size 70 gives one full line and then "012345", and
    // size 63 ends on CR without LF. Zero or negative sizes give empty text.
    for (int i = 0; i < size; ++i)
        out[i] = line.at(i % line.size());
    return text;
}

Answer answer(const Query &query)
{
    switch (query.kind) {
    case Kind::Qdx:
        return qdx(query);
    case Kind::Zeb:
        return zeb(query);
    case Kind::ZebPrivate:
        return ciProgram(query.ci, query.request);
    // SHARE answers as PRIVATE does and prefixes the generation only to a success; refusals pass
    // through unchanged.
    case Kind::ZebShare: {
        Answer result = ciProgram(query.ci, query.request);
        if (result.status == GatewayStatus::Ok)
            result.text =
                QStringLiteral("Shared copy, generation ") + QString::number(query.ageGen) + CrLf + result.text;
        return result;
    }
    case Kind::ZebStatus:
        return subjectStatus(query.request, query.outstanding, QStringLiteral("ZEB status"));
    case Kind::ZebListdev:
        return listdev(query.request);
    case Kind::Srv:
        return srv(query);
    }
    // Reached only when kind holds a value that matches none of the cases above.
    return unknownRequest(QStringLiteral("(none)"), QStringLiteral("QDX"));
}

} // namespace HostReply
