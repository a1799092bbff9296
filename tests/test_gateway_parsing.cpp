// The embedded gateway's widget-free pieces: timeouts, QDX names, directives, host replies, error
// texts, latency figures and the statistics balance.
#include "gateway/core/gateway_args.h"
#include "gateway/core/gateway_error.h"
#include "gateway/core/gateway_status.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/request_directives.h"
#include "gateway/stats/gateway_statistics.h"
#include "gateway/stats/latency_stats.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <limits>
#include <numeric>

// Q_DECLARE_METATYPE lets these enums be used as QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(GatewayArgs::Route::Kind)
Q_DECLARE_METATYPE(HostReply::Kind)

class TestGatewayParsing final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void timeout_data();
    void timeout();
    void badTimeout_data();
    void badTimeout();
    void route_data();
    void route();
    void serverLists_data();
    void serverLists();
    void directives_data();
    void directives();
    void badDirectives_data();
    void badDirectives();
    void hostReplies_data();
    void hostReplies();
    void shareAndSession();
    void filler();
    void errorTexts_data();
    void errorTexts();
    void errorTextDetail();
    void errorTextsNameTheFault_data();
    void errorTextsNameTheFault();
    void malformedDirectiveStopsTheOthers_data();
    void malformedDirectiveStopsTheOthers();
    void directiveStrippingIsLinear();
    void latencyFigures();
    void latencyBuckets();
    void balance();
};

// Empty, blank and zero inputs all fall back to 60 seconds. Text is trimmed and may have leading
// zeros ("007" gives 7), and integers of any width or a whole-valued double are taken as they are.
void TestGatewayParsing::timeout_data()
{
    QTest::addColumn<QVariant>("given");
    QTest::addColumn<int>("seconds");
    QTest::newRow("empty variant") << QVariant() << 60;
    QTest::newRow("empty text") << QVariant(QString()) << 60;
    QTest::newRow("blank text") << QVariant(QStringLiteral("  ")) << 60;
    QTest::newRow("zero number") << QVariant(0) << 60;
    QTest::newRow("zero text") << QVariant(QStringLiteral("0")) << 60;
    QTest::newRow("text") << QVariant(QStringLiteral("19")) << 19;
    QTest::newRow("text with blanks") << QVariant(QStringLiteral(" 3 ")) << 3;
    QTest::newRow("leading zeros") << QVariant(QStringLiteral("007")) << 7;
    QTest::newRow("16-bit number") << QVariant::fromValue(qint16(1)) << 1;
    // 32767 is the largest timeout that is taken; the refused rows in badTimeout_data use 32768
    // and 99999, just past it.
    QTest::newRow("largest") << QVariant(QStringLiteral("32767")) << 32767;
    QTest::newRow("whole double") << QVariant(5.0) << 5;
}

void TestGatewayParsing::timeout()
{
    QFETCH(QVariant, given);
    QFETCH(int, seconds);
    QCOMPARE(GatewayArgs::timeoutSeconds(given), seconds);
}

// Every row must be refused with InvalidTimeout. They cover a bad sign, a fraction in text and in
// number form, an inner blank, a trailing NUL, a non-ASCII digit and a bool that could otherwise
// convert to 1.
void TestGatewayParsing::badTimeout_data()
{
    QTest::addColumn<QVariant>("given");
    QTest::newRow("letters") << QVariant(QStringLiteral("abc"));
    QTest::newRow("negative text") << QVariant(QStringLiteral("-1"));
    QTest::newRow("negative number") << QVariant(-1);
    QTest::newRow("too large text") << QVariant(QStringLiteral("99999"));
    QTest::newRow("too large number") << QVariant(32768);
    QTest::newRow("huge text") << QVariant(QStringLiteral("99999999999999999999"));
    QTest::newRow("fraction text") << QVariant(QStringLiteral("1.5"));
    QTest::newRow("fraction number") << QVariant(1.5);
    QTest::newRow("sign") << QVariant(QStringLiteral("+5"));
    QTest::newRow("inner blank") << QVariant(QStringLiteral("1 0"));
    QTest::newRow("NUL") << QVariant(QStringLiteral("1") + QChar(0));
    QTest::newRow("non-ASCII digits") << QVariant(QStringLiteral("\u0663"));
    QTest::newRow("truth value") << QVariant(true);
}

void TestGatewayParsing::badTimeout()
{
    QFETCH(QVariant, given);
    try {
        GatewayArgs::timeoutSeconds(given);
        QFAIL("no error raised");
    } catch (const GatewayError &error) {
        QCOMPARE(error.number(), GatewayErrors::InvalidTimeout);
        // The message must state the accepted range, so a caller learns what to send instead of
        // only learning that the value failed.
        QVERIFY2(error.description().contains(QStringLiteral("0 to 32767")), qPrintable(error.description()));
    }
}

// An empty or plain name routes to the embedded gateway under a lower-cased key: "Prod1" becomes
// "prod1", and the number 5 becomes "5". A single host:port routes to Network. Any blank, a NUL, a
// bad or missing port number, an empty host, a second colon or a 256-character name makes the
// route Invalid.
void TestGatewayParsing::route_data()
{
    using Kind = GatewayArgs::Route::Kind;
    QTest::addColumn<QVariant>("name");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("key");
    QTest::newRow("empty variant") << QVariant() << Kind::Embedded << QString();
    QTest::newRow("empty text") << QVariant(QString()) << Kind::Embedded << QString();
    QTest::newRow("plain name, any case") << QVariant(QStringLiteral("Prod1")) << Kind::Embedded << QStringLiteral("prod1");
    QTest::newRow("number") << QVariant(5) << Kind::Embedded << QStringLiteral("5");
    QTest::newRow("non-ASCII name") << QVariant(QStringLiteral("Grüße")) << Kind::Embedded << QStringLiteral("grüße");
    QTest::newRow("host:port") << QVariant(QStringLiteral("gw.example:7001")) << Kind::Network << QString();
    QTest::newRow("blank inside") << QVariant(QStringLiteral("my gateway")) << Kind::Invalid << QString();
    QTest::newRow("blank only") << QVariant(QStringLiteral(" ")) << Kind::Invalid << QString();
    QTest::newRow("trailing blank") << QVariant(QStringLiteral("gw ")) << Kind::Invalid << QString();
    QTest::newRow("NUL") << QVariant(QStringLiteral("gw") + QChar(0)) << Kind::Invalid << QString();
    QTest::newRow("port not a number") << QVariant(QStringLiteral("gw:http")) << Kind::Invalid << QString();
    QTest::newRow("port out of range") << QVariant(QStringLiteral("gw:70000")) << Kind::Invalid << QString();
    QTest::newRow("no host") << QVariant(QStringLiteral(":7001")) << Kind::Invalid << QString();
    QTest::newRow("two colons") << QVariant(QStringLiteral("a:1:2")) << Kind::Invalid << QString();
    QTest::newRow("too long") << QVariant(QString(256, u'g')) << Kind::Invalid << QString();
}

void TestGatewayParsing::route()
{
    using Kind = GatewayArgs::Route::Kind;
    QFETCH(QVariant, name);
    QFETCH(Kind, kind);
    QFETCH(QString, key);
    const GatewayArgs::Route route = GatewayArgs::route(name);
    QCOMPARE(route.kind, kind);
    // Only embedded routes are checked for a key, because the rows give an expected key for that
    // kind alone.
    if (kind == Kind::Embedded)
        QCOMPARE(route.key, key);
}

// Network names with one server or a cluster's list: what a valid list gives, and why a faulty one
// is refused (the reason reaches ErrorText).
void TestGatewayParsing::serverLists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("servers"); // serverUrl() when valid
    QTest::addColumn<QString>("problem"); // the reason when not
    QTest::newRow("one server") << "nats://127.0.0.1:4222/QDX" << "nats://127.0.0.1:4222" << "";
    QTest::newRow("three servers") << "nats://h1:1,h2:2,H3:3/QDX" << "nats://h1:1,nats://h2:2,nats://h3:3" << "";
    QTest::newRow("three on one host") << "nats://127.0.0.1:1,127.0.0.1:2,127.0.0.1:3/QDX"
                                       << "nats://127.0.0.1:1,nats://127.0.0.1:2,nats://127.0.0.1:3" << "";
    QTest::newRow("scheme repeated") << "tls://a:1,tls://b:2/QDX" << "tls://a:1,tls://b:2" << "";
    QTest::newRow("scheme repeated in other case") << "nats://a:1,NATS://b:2/QDX" << "nats://a:1,nats://b:2" << "";
    // A bracketed IPv6 address keeps its own colons and counts as one entry with port 1.
    QTest::newRow("IPv6 in a list") << "nats://[::1]:1,a:2/QDX" << "nats://[::1]:1,nats://a:2" << "";
    QTest::newRow("sixteen servers")
        << "nats://a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9,a:10,a:11,a:12,a:13,a:14,a:15,a:16/QDX"
        << "nats://a:1,nats://a:2,nats://a:3,nats://a:4,nats://a:5,nats://a:6,nats://a:7,nats://a:8,nats://a:9,"
           "nats://a:10,nats://a:11,nats://a:12,nats://a:13,nats://a:14,nats://a:15,nats://a:16"
        << "";
    // Positions in the reasons are 1-based and count every comma-separated entry, empty ones
    // included: "a:1,,b:2" has 3 entries, and the second is empty.
    QTest::newRow("empty entry") << "nats://a:1,,b:2/QDX" << "" << "server 2 of 3 is empty";
    QTest::newRow("trailing comma") << "nats://a:1,/QDX" << "" << "server 2 of 2 is empty";
    QTest::newRow("leading comma") << "nats://,a:1/QDX" << "" << "server 1 of 2 is empty";
    QTest::newRow("bad port") << "nats://a:1,b:65536/QDX" << "" << "server 2 of 2 \"b:65536\" has a port that is not";
    QTest::newRow("port not a number") << "nats://a:x/QDX" << "" << "server 1 of 1 \"a:x\" has a port";
    QTest::newRow("no port") << "nats://a:1,b/QDX" << "" << "server 2 of 2 \"b\" has no port";
    QTest::newRow("bad host") << "nats://a:1,b$:2/QDX" << "" << "is not a host name or address";
    QTest::newRow("mixed schemes") << "nats://a:1,tls://b:2/QDX" << "" << "mixes nats:// and tls://";
    QTest::newRow("other scheme") << "nats://a:1,http://b:2/QDX" << "" << "has a scheme other than nats://";
    // The duplicate check ignores the case of the host: "A:1" matches the earlier "a:1", so the
    // third entry is the one reported.
    QTest::newRow("twice") << "nats://a:1,b:2,A:1/QDX" << "" << "server 3 of 3 \"A:1\" is listed twice";
    // Seventeen entries are refused, while the sixteen-entry row above is taken; the reason states
    // both counts.
    QTest::newRow("too many")
        << "nats://a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9,a:10,a:11,a:12,a:13,a:14,a:15,a:16,a:17/QDX" << ""
        << "names 17 servers; at most 16";
    // A blank after a comma is refused, not trimmed away.
    QTest::newRow("blank in the list") << "nats://a:1, b:2/QDX" << "" << "blanks";
    QTest::newRow("no servers") << "nats:///QDX" << "" << "names no server";
    // The path after the server list names the gateway. A missing or empty path is refused, and so
    // is a path with a character outside what it may hold, such as the dot in "Q.X".
    QTest::newRow("no gateway") << "nats://a:1,b:2" << "" << "names no gateway";
    QTest::newRow("empty gateway") << "nats://a:1,b:2/" << "" << "names no gateway";
    QTest::newRow("bad gateway") << "nats://a:1,b:2/Q.X" << "" << "gateway name may hold only";
}

void TestGatewayParsing::serverLists()
{
    QFETCH(QString, name);
    QFETCH(QString, servers);
    QFETCH(QString, problem);
    const GatewayArgs::Route route = GatewayArgs::route(name);
    if (problem.isEmpty()) {
        QCOMPARE(route.kind, GatewayArgs::Route::Nats);
        QCOMPARE(route.serverUrl(), servers);
        // Every valid row ends in "/QDX", and the key is that gateway name in lower case.
        QCOMPARE(route.key, QStringLiteral("qdx"));
        // The host shared by all servers, or none: the password rule looks at it.
        const bool oneHost = std::all_of(route.servers.cbegin(), route.servers.cend(), [&](const auto &server) {
            return server.host == route.servers.constFirst().host;
        });
        // For "three on one host" route.host is 127.0.0.1. For "three servers" the hosts differ,
        // so it must be empty.
        QCOMPARE(route.host, oneHost ? route.servers.constFirst().host : QString());
        return;
    }
    QCOMPARE(route.kind, GatewayArgs::Route::Invalid);
    QVERIFY2(route.problem.contains(problem), qPrintable(route.problem));
    // refusalDetail() is passed to errorText so that the parser's own reason, stored in
    // route.problem, shows up after " is not valid: " in the user-facing text.
    const QString text = GatewayStatus::errorText(GatewayStatus::SendFailed, GatewayStatus::InvalidName,
                                                  route.refusalDetail());
    QVERIFY2(text.contains(QStringLiteral(" is not valid: ") + route.problem), qPrintable(text));
}

// The sentinels -1 and -1000 in the columns mean "not given". take() removes each directive in
// place and leaves everything else, including the blanks around it, so "CPU \\* !delay=0" leaves
// "CPU \\* " with its trailing blank.
void TestGatewayParsing::directives_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("left");
    QTest::addColumn<int>("delay");   // -1: none
    QTest::addColumn<bool>("noReply");
    QTest::addColumn<int>("status");  // -1000: none
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<int>("size");    // -1: none

    QTest::newRow("none") << "CPU \\*" << "CPU \\*" << -1 << false << -1000 << 0 << -1;
    // A lone '!' is not a directive, and neither is a longer word that only starts like one
    // ("!delayed"). Both stay in the request unchanged.
    QTest::newRow("exclamation that is no directive") << "HELLO!" << "HELLO!" << -1 << false << -1000 << 0 << -1;
    QTest::newRow("longer word") << "!delayed" << "!delayed" << -1 << false << -1000 << 0 << -1;
    QTest::newRow("delay at end") << "CPU \\* !delay=0" << "CPU \\* " << 0 << false << -1000 << 0 << -1;
    QTest::newRow("delay in front") << "!delay=250 INFO" << " INFO" << 250 << false << -1000 << 0 << -1;
    // Directive names match without regard to case.
    QTest::newRow("noreply, upper case") << "INFO !NOREPLY" << "INFO " << -1 << true << -1000 << 0 << -1;
    QTest::newRow("status with substatus") << "X !status=5,12" << "X " << -1 << false << 5 << 12 << -1;
    // The status may be negative; giving only the status, as in the next row, leaves the substatus
    // at 0.
    QTest::newRow("negative status") << "!status=-1,7" << "" << -1 << false << -1 << 7 << -1;
    QTest::newRow("status alone") << "!status=4" << "" << -1 << false << 4 << 0 << -1;
    QTest::newRow("size") << "VARS !size=100" << "VARS " << -1 << false << -1000 << 0 << 100;
    // Directives need no blanks between them: "A!delay=1!noreply!status=2,3!size=0 B" drops all
    // four and leaves "A B".
    QTest::newRow("all, run together")
        << "A!delay=1!noreply!status=2,3!size=0 B" << "A B" << 1 << true << 2 << 3 << 0;
    // When a directive is repeated, the later value wins. Both copies are removed, leaving only
    // the blank that stood between them.
    QTest::newRow("last wins") << "!delay=5 !delay=6" << " " << 6 << false << -1000 << 0 << -1;
}

void TestGatewayParsing::directives()
{
    QFETCH(QString, request);
    QFETCH(QString, left);
    QFETCH(int, delay);
    QFETCH(bool, noReply);
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(int, size);
    // take() rewrites request in place, which is why the next line compares request itself with
    // the expected remainder.
    const RequestDirectives found = RequestDirectives::take(request);
    QCOMPARE(request, left);
    QVERIFY2(found.error.isEmpty(), qPrintable(found.error));
    QCOMPARE(found.delayMs.value_or(-1), delay);
    QCOMPARE(found.noReply, noReply);
    QCOMPARE(found.status ? int(*found.status) : -1000, status);
    // The substatus only has meaning when a status was given, so it is checked only then.
    if (found.status)
        QCOMPARE(int(found.subStatus), subStatus);
    QCOMPARE(found.size.value_or(-1), size);
}

// Each malformed directive sets error and is still removed from the request. "!delay= x" removes
// just "!delay=", which leaves " x".
void TestGatewayParsing::badDirectives_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("left");
    QTest::newRow("delay not a number") << "INFO !delay=abc" << "INFO ";
    QTest::newRow("delay negative") << "!delay=-5" << "";
    QTest::newRow("delay too long") << "!delay=3600001" << "";
    QTest::newRow("delay without value") << "!delay" << "";
    QTest::newRow("delay with empty value") << "!delay= x" << " x";
    QTest::newRow("status out of range") << "!status=40000,1" << "";
    QTest::newRow("status substatus letters") << "!status=5,x" << "";
    QTest::newRow("size too large") << "!size=4194305" << "";
    QTest::newRow("size huge") << "!size=99999999999999" << "";
}

void TestGatewayParsing::badDirectives()
{
    QFETCH(QString, request);
    QFETCH(QString, left);
    const RequestDirectives found = RequestDirectives::take(request);
    QVERIFY(!found.error.isEmpty());
    QCOMPARE(request, left);
    // A malformed directive must leave delay, size and status all unset, not partly filled.
    QVERIFY(!found.delayMs && !found.size && !found.status);
}

// Each row runs HostReply::answer on one query. Successful rows give 0/0 and a text fragment.
// Refused rows give status 4 with a substatus for the kind of fault, matching the errorTexts_data
// pairs: 1 unknown CI, 2 unknown request word, 3 unknown subject, 4 unknown CI command, 6 bad
// argument.
void TestGatewayParsing::hostReplies_data()
{
    using Kind = HostReply::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("ci");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("contains");

    // Every request of the console's canned list.
    QTest::newRow("QDX INFO") << Kind::Qdx << "" << "INFO " << 0 << 0 << "Release 2.2.8";
    QTest::newRow("QDX VERSION") << Kind::Qdx << "" << "VERSION " << 0 << 0 << "QDX 2.2.8";
    QTest::newRow("QDX BIND VERSION") << Kind::Qdx << "" << "BIND VERSION" << 0 << 0 << "protocol level";
    QTest::newRow("QDX STATUS SESSION") << Kind::Qdx << "" << "STATUS SESSION" << 0 << 0 << "Session: none";
    QTest::newRow("LISTDEV DISK") << Kind::ZebListdev << "" << "DISK" << 0 << 0 << "DSK001";
    QTest::newRow("LISTDEV TYPE 51") << Kind::ZebListdev << "" << "TYPE 51" << 0 << 0 << "D51A01";
    QTest::newRow("LISTDEV TYPE 53") << Kind::ZebListdev << "" << "TYPE 53" << 0 << 0 << "D53B01";
    QTest::newRow("LISTDEV TYPE 63") << Kind::ZebListdev << "" << "TYPE 63" << 0 << 0 << "D63C03";
    QTest::newRow("PRIVATE MIRT") << Kind::ZebPrivate << "MIRT" << ":=mirt STARTUP \"*,short\"" << 0 << 0 << "MIRT003 FAILED";
    QTest::newRow("PRIVATE HOV CPU") << Kind::ZebPrivate << "HOV" << "CPU \\*" << 0 << 0 << "Busy%";
    QTest::newRow("PRIVATE HOV CPU RAW") << Kind::ZebPrivate << "HOV" << "CPU \\*,RAW" << 0 << 0 << "2,31,2";
    QTest::newRow("PRIVATE HOV CPU RAW TAB") << Kind::ZebPrivate << "HOV" << "CPU \\*,RAW,TAB" << 0 << 0 << "2\t31\t2";
    QTest::newRow("PRIVATE HOV LH") << Kind::ZebPrivate << "HOV" << "LH \\*" << 0 << 0 << "08:15";
    QTest::newRow("PRIVATE HOV LH RAW,TAB") << Kind::ZebPrivate << "HOV" << "LH \\*,RAW,TAB" << 0 << 0 << "08:15\t31";
    QTest::newRow("PRIVATE HOV OMF") << Kind::ZebPrivate << "HOV" << "OMF \\*" << 0 << 0 << "OMF0003";
    QTest::newRow("PRIVATE HOV OMF RAW") << Kind::ZebPrivate << "HOV" << "OMF \\*,RAW" << 0 << 0 << "OMF0002,CLOSED";
    QTest::newRow("PRIVATE HOV PROCESS E3") << Kind::ZebPrivate << "HOV" << "PROCESS \\*,E3" << 0 << 0 << "E3AGENT";
    QTest::newRow("PRIVATE HOV PROCESS RAW,TAB") << Kind::ZebPrivate << "HOV" << "PROCESS \\*,E3,RAW,TAB" << 0 << 0 << "1311\tE3AGENT";
    QTest::newRow("PRIVATE SKAV CPU 0") << Kind::ZebPrivate << "SKAV" << ":=skav CPU 0" << 0 << 0 << "SKAV CPU 0";
    QTest::newRow("PRIVATE SKAV CPU 1") << Kind::ZebPrivate << "SKAV" << ":=skav CPU 1" << 0 << 0 << "SKAV CPU 1";
    QTest::newRow("PRIVATE JOR INFO") << Kind::ZebPrivate << "JOR" << "INFO *" << 0 << 0 << "JOR file utility";
    QTest::newRow("SHARE HOV CPU") << Kind::ZebShare << "HOV" << "CPU \\*" << 0 << 0 << "Shared copy, generation";
    // CI names match without regard to case: "hov" is answered like "HOV".
    QTest::newRow("SHARE HOV SET") << Kind::ZebShare << "hov" << "SET" << 0 << 0 << "INTERVAL=";
    QTest::newRow("STATUS") << Kind::ZebStatus << "" << "" << 0 << 0 << "VONDREL";
    QTest::newRow("STATUS *") << Kind::ZebStatus << "" << "*" << 0 << 0 << "LUMORA";
    QTest::newRow("STATUS KASTRUM") << Kind::ZebStatus << "" << "KASTRUM" << 0 << 0 << "KASTRUM";
    QTest::newRow("STATUS VONDREL") << Kind::ZebStatus << "" << "VONDREL" << 0 << 0 << "VONDREL";
    QTest::newRow("STATUS LUMORA") << Kind::ZebStatus << "" << "LUMORA" << 0 << 0 << "LUMORA";
    QTest::newRow("STATUS VEK") << Kind::ZebStatus << "" << "vek" << 0 << 0 << "DRAINING";
    QTest::newRow("ZEB VERSION") << Kind::Zeb << "" << "VERSION " << 0 << 0 << "ZEB 4.1.7";
    QTest::newRow("ZEB VARS") << Kind::Zeb << "" << "VARS " << 0 << 0 << "ZEBID=(none)";
    QTest::newRow("SRV VARS") << Kind::Srv << "" << "VARS" << 0 << 0 << "SERVERCLASS=KASTRUM";
    QTest::newRow("SRV STATUS KASTRUM") << Kind::Srv << "" << "STATUS KASTRUM" << 0 << 0 << "KASTRUM";
    // Other words of the generic operation.
    QTest::newRow("ZEB PING") << Kind::Zeb << "" << "PING" << 0 << 0 << "PONG";
    QTest::newRow("ZEB ECHO non-ASCII") << Kind::Zeb << "" << "ECHO Grüße 日本" << 0 << 0 << "Grüße 日本";
    QTest::newRow("ZEB HELP") << Kind::Zeb << "" << "HELP" << 0 << 0 << "VERSION";
    QTest::newRow("ZEB STATUS via generic") << Kind::Zeb << "" << "STATUS VEK" << 0 << 0 << "VEK";
    // What the host does not know.
    QTest::newRow("unknown CI") << Kind::ZebPrivate << "FOO" << "CPU" << 4 << 1 << "HOV, JOR, MIRT, SKAV";
    // An empty CI is named "(none)" in the text, as are the empty command and request in the rows
    // below.
    QTest::newRow("empty CI") << Kind::ZebShare << "" << "CPU" << 4 << 1 << "(none)";
    QTest::newRow("unknown CI command") << Kind::ZebPrivate << "HOV" << "FLY" << 4 << 4 << "FLY";
    QTest::newRow("empty CI command") << Kind::ZebPrivate << "JOR" << "" << 4 << 4 << "(none)";
    QTest::newRow("SKAV CPU out of range") << Kind::ZebPrivate << "SKAV" << "CPU 9" << 4 << 6 << "give 0 or 1";
    QTest::newRow("unknown QDX word") << Kind::Qdx << "" << "FROB" << 4 << 2 << "FROB";
    QTest::newRow("empty QDX request") << Kind::Qdx << "" << "" << 4 << 2 << "(none)";
    QTest::newRow("unknown ZEB word") << Kind::Zeb << "" << "FROB x" << 4 << 2 << "FROB";
    QTest::newRow("unknown SRV word") << Kind::Srv << "" << "PING" << 4 << 2 << "PING";
    QTest::newRow("unknown subject") << Kind::ZebStatus << "" << "NOWHERE" << 4 << 3 << "NOWHERE";
    QTest::newRow("unknown QDX STATUS") << Kind::Qdx << "" << "STATUS MOON" << 4 << 6 << "MOON";
    QTest::newRow("unknown LISTDEV") << Kind::ZebListdev << "" << "TAPE" << 4 << 2 << "TAPE";
    QTest::newRow("LISTDEV TYPE letters") << Kind::ZebListdev << "" << "TYPE x" << 4 << 6 << "0 to 999";
    // A valid device type with no devices is a success (0/0) with a "No devices" text, not a
    // refusal.
    QTest::newRow("LISTDEV TYPE without devices") << Kind::ZebListdev << "" << "TYPE 7" << 0 << 0 << "No devices";
    // A 5000-character CI is cut short and ends in "...", which keeps the answer under the
    // 2000-character bound checked in hostReplies. The next row shows a NUL in the CI printed as
    // '?'.
    QTest::newRow("long unknown CI is shortened") << Kind::ZebPrivate << QString(5000, u'Q') << "CPU" << 4 << 1 << "QQQ...";
    QTest::newRow("NUL in CI shown as ?") << Kind::ZebPrivate << QStringLiteral("A") + QChar(0) << "CPU" << 4 << 1 << "A?";
}

void TestGatewayParsing::hostReplies()
{
    QFETCH(HostReply::Kind, kind);
    QFETCH(QString, ci);
    QFETCH(QString, request);
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, contains);
    HostReply::Query query;
    query.kind = kind;
    query.ci = ci;
    query.request = request;
    const HostReply::Answer answer = HostReply::answer(query);
    QCOMPARE(int(answer.status), status);
    QCOMPARE(int(answer.subStatus), subStatus);
    QVERIFY2(answer.text.contains(contains), qPrintable(answer.text));
    // Every answer stays under 2000 characters, even when the input is much longer.
    QVERIFY(answer.text.size() < 2000);
    // Each refusal carries a detail, which errorText uses to name the fault; see
    // errorTextsNameTheFault.
    if (status != 0)
        QVERIFY(!answer.detail.isEmpty());
}

// ZebShare answers start with a line that carries ageGen, here generation 17. "CPU 2" lists only
// CPU 2, so no line starts with "1 ".
void TestGatewayParsing::shareAndSession()
{
    HostReply::Query query;
    query.kind = HostReply::Kind::ZebShare;
    query.ci = QStringLiteral("HOV");
    query.request = QStringLiteral("CPU 2");
    query.ageGen = 17;
    HostReply::Answer answer = HostReply::answer(query);
    QVERIFY(answer.text.startsWith(QStringLiteral("Shared copy, generation 17\r\n")));
    QVERIFY(answer.text.contains(QStringLiteral("2    31")));
    QVERIFY(!answer.text.contains(QStringLiteral("\r\n1 ")));

    // The query is reset so that the share fields set above do not carry over into the session
    // queries.
    query = {};
    query.kind = HostReply::Kind::Qdx;
    query.request = QStringLiteral("STATUS SESSION");
    // The user and ZEB IDs appear only because inSession is true. The Zeb VARS query below reuses
    // the same query, so it shows the same values.
    query.inSession = true;
    query.userId = QStringLiteral("ann");
    query.zebId = QStringLiteral("Z9");
    answer = HostReply::answer(query);
    QCOMPARE(answer.text, QStringLiteral("Session: open, user ann, ZEB ID Z9, control node (none)"));

    query.kind = HostReply::Kind::Zeb;
    query.request = QStringLiteral("VARS");
    answer = HostReply::answer(query);
    QVERIFY(answer.text.contains(QStringLiteral("ZEBID=Z9\r\nUSERID=ann")));
}

// filler(n) returns exactly n characters and nothing for zero or a negative n. It is built of
// 62-character lines ended by CRLF, so index 64 begins the second line with '0'. It still returns
// the exact size at MaxReplySize.
void TestGatewayParsing::filler()
{
    QCOMPARE(HostReply::filler(0), QString());
    QCOMPARE(HostReply::filler(-3), QString());
    const QString text = HostReply::filler(200);
    QCOMPARE(text.size(), 200);
    QCOMPARE(text.mid(62, 2), QStringLiteral("\r\n"));
    QCOMPARE(text.at(64), QChar(u'0'));
    QCOMPARE(HostReply::filler(GatewayStatus::MaxReplySize).size(), GatewayStatus::MaxReplySize);
}

// Known status/substatus pairs give a fixed text. An unknown substatus under HostRefused is named
// as "substatus 77", and one under SendFailed as "code -12". An unknown status, or TimedOut with a
// substatus it has no text for, falls back to "Status N, substatus M".
void TestGatewayParsing::errorTexts_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("contains");
    using namespace GatewayStatus;
    QTest::newRow("0") << 0 << 0 << "completed normally";
    QTest::newRow("3/19") << int(TimedOut) << int(TimedOutWaiting) << "Timed out";
    QTest::newRow("4/1") << int(HostRefused) << int(UnknownCi) << "HOV, JOR, MIRT and SKAV";
    QTest::newRow("4/2") << int(HostRefused) << int(UnknownRequest) << "QDX knows BIND, INFO, STATUS and VERSION";
    QTest::newRow("4/3") << int(HostRefused) << int(UnknownSubject) << "KASTRUM, LUMORA, VEK and VONDREL";
    QTest::newRow("4/4") << int(HostRefused) << int(UnknownCommand) << "send HELP";
    QTest::newRow("4/5") << int(HostRefused) << int(BadDirective) << "!delay=MS";
    QTest::newRow("4/6") << int(HostRefused) << int(BadArgument) << "out of range or not one that request takes";
    QTest::newRow("4/8") << int(HostRefused) << int(TooManyHeld) << "holds as many delayed replies as it may";
    QTest::newRow("4/other") << int(HostRefused) << 77 << "substatus 77";
    QTest::newRow("5/1") << int(SessionFailed) << int(UserIdMissing) << "needs a user ID";
    QTest::newRow("5/2") << int(SessionFailed) << int(PasswordMissing) << "needs a password";
    QTest::newRow("5/3") << int(SessionFailed) << int(SessionFieldInvalid) << "control characters";
    QTest::newRow("5/4") << int(SessionFailed) << int(NoSessionOpen) << "No session is open";
    QTest::newRow("5/8") << int(SessionFailed) << int(SessionStoreUnavailable) << "cannot reach its session store";
    QTest::newRow("5/9") << int(SessionFailed) << int(SessionNotKept) << "could not keep the session";
    QTest::newRow("5/10") << int(SessionFailed) << int(LogonNotSealed) << "sealed to another public key";
    QTest::newRow("5/11") << int(SessionFailed) << int(LogonBusy) << "busy checking other logons";
    QTest::newRow("7/1") << int(SendFailed) << int(NoGateway) << "No gateway answers at that address";
    QTest::newRow("7/2") << int(SendFailed) << int(InvalidName) << "may not hold blanks";
    QTest::newRow("7/3") << int(SendFailed) << int(RequestTooLong) << "at most 1048576 characters";
    QTest::newRow("7/4") << int(SendFailed) << int(RequestHasNul) << "NUL";
    QTest::newRow("7/5") << int(SendFailed) << int(TooManyOutstanding) << "at most 10000 requests or 64 MiB";
    // SendFailed with substatus 0 still gives a text, one that reads as if the request was sent.
    QTest::newRow("7/0") << int(SendFailed) << 0 << "was sent";
    QTest::newRow("7/other") << int(SendFailed) << -12 << "code -12";
    QTest::newRow("generic") << 1234 << -5 << "Status 1234, substatus -5";
    QTest::newRow("3/other") << int(TimedOut) << 1 << "Status 3, substatus 1";
}

void TestGatewayParsing::errorTexts()
{
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(QString, contains);
    const QString text = GatewayStatus::errorText(qint16(status), qint16(subStatus));
    QVERIFY2(text.contains(contains), qPrintable(text));
}

// A detail replaces the general wording: the address for NoGateway, and the quoted CI or QDX name
// for the others. shown(text, n) keeps n characters and adds "...", and shows a tab or NUL as '?'.
void TestGatewayParsing::errorTextDetail()
{
    using namespace GatewayStatus;
    QCOMPARE(errorText(SendFailed, NoGateway, QStringLiteral("gw:7001")).left(30),
             QStringLiteral("No gateway answers at gw:7001:"));
    QVERIFY(errorText(HostRefused, UnknownCi, QStringLiteral("FOO")).contains(QStringLiteral("CI name \"FOO\"")));
    QVERIFY(errorText(SendFailed, InvalidName, QStringLiteral("a b")).startsWith(QStringLiteral("The QDX name \"a b\" is")));
    QCOMPARE(shown(QString(50, u'x'), 10), QStringLiteral("xxxxxxxxxx..."));
    QCOMPARE(shown(QStringLiteral("a\tb") + QChar(0)), QStringLiteral("a?b?"));
}

// The detail from answer() must make errorText name the word at fault and what the request
// accepts, not just the general text for the substatus. The last two rows check that cases which
// already named the right thing still do.
void TestGatewayParsing::errorTextsNameTheFault_data()
{
    using Kind = HostReply::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("ci");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("names");   // the fault, as the text must name it
    QTest::addColumn<QString>("accepts"); // what the request accepts
    QTest::newRow("LISTDEV TYPE out of range") << Kind::ZebListdev << "" << "TYPE 9999" << "\"9999\": the device type number is out of range" << "from 0 to 999";
    QTest::newRow("LISTDEV TYPE not a number") << Kind::ZebListdev << "" << "TYPE abc" << "\"abc\": the device type is not a number" << "from 0 to 999";
    // LISTDEV sent through the generic ZEB operation must report the bad type number, not an
    // unknown request word.
    QTest::newRow("LISTDEV TYPE through ZEB") << Kind::Zeb << "" << "LISTDEV TYPE 1000" << "out of range" << "from 0 to 999";
    QTest::newRow("SKAV CPU 7") << Kind::ZebPrivate << "SKAV" << "CPU 7" << "SKAV CPU \"7\": SKAV has no such CPU" << "give 0 or 1";
    QTest::newRow("HOV CPU 9") << Kind::ZebPrivate << "HOV" << "CPU 9" << "HOV CPU \"9\": HOV has no such CPU" << "give 0, 1, 2, 3 or * for all";
    QTest::newRow("HOV CPU 9 shared") << Kind::ZebShare << "HOV" << "CPU 9" << "HOV has no such CPU" << "0, 1, 2, 3";
    QTest::newRow("QDX BIND FOO") << Kind::Qdx << "" << "BIND FOO" << "QDX BIND \"FOO\"" << "give VERSION, ZEB or SRV";
    QTest::newRow("QDX STATUS FOO") << Kind::Qdx << "" << "STATUS FOO" << "QDX STATUS \"FOO\"" << "give SESSION, GATEWAY or *";
    // Still right where they were right.
    QTest::newRow("ZEB STATUS FOO") << Kind::ZebStatus << "" << "FOO" << "subject \"FOO\"" << "KASTRUM, LUMORA, VEK and VONDREL";
    QTest::newRow("unknown ZEB word") << Kind::Zeb << "" << "FROB" << "request type \"FROB\"" << "ZEB knows ECHO";
}

void TestGatewayParsing::errorTextsNameTheFault()
{
    QFETCH(HostReply::Kind, kind);
    QFETCH(QString, ci);
    QFETCH(QString, request);
    QFETCH(QString, names);
    QFETCH(QString, accepts);
    HostReply::Query query;
    query.kind = kind;
    query.ci = ci;
    query.request = request;
    const HostReply::Answer answer = HostReply::answer(query);
    QCOMPARE(answer.status, GatewayStatus::HostRefused);
    const QString text = GatewayStatus::errorText(answer.status, answer.subStatus, answer.detail);
    QVERIFY2(text.contains(names), qPrintable(text));
    QVERIFY2(text.contains(accepts), qPrintable(text));
    // The text must not call the LISTDEV word an unknown request type, and only ZebStatus queries
    // may list the ZEB STATUS subjects.
    QVERIFY2(!text.contains(QStringLiteral("request type \"LISTDEV")), qPrintable(text));
    if (kind != HostReply::Kind::ZebStatus)
        QVERIFY2(!text.contains(QStringLiteral("KASTRUM")), qPrintable(text)); // not the ZEB STATUS subjects
    // The codes alone still give a text that fits them.
    const QString general = GatewayStatus::errorText(answer.status, answer.subStatus);
    QVERIFY2(!general.contains(QStringLiteral("Status 4, substatus")), qPrintable(general));
}

// One malformed directive cancels every directive in the request, including well-formed ones
// before or after it. The error starts with the text of the offending directive.
void TestGatewayParsing::malformedDirectiveStopsTheOthers_data()
{
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("error");
    QTest::newRow("noreply then bad delay") << "INFO !noreply !delay=abc" << "!delay=abc";
    QTest::newRow("bad delay then noreply") << "INFO !delay=abc !noreply" << "!delay=abc";
    QTest::newRow("good delay, bad status") << "!delay=3000000 X !status=1,x" << "!status=1,x";
    QTest::newRow("size and bad size") << "!size=10 !size=-1" << "!size=-1";
    QTest::newRow("status and bare delay") << "!status=2,3 !delay" << "!delay";
}

void TestGatewayParsing::malformedDirectiveStopsTheOthers()
{
    QFETCH(QString, request);
    QFETCH(QString, error);
    const RequestDirectives found = RequestDirectives::take(request);
    QVERIFY2(found.error.startsWith(error), qPrintable(found.error));
    QVERIFY(!found.noReply);
    QVERIFY(!found.delayMs);
    QVERIFY(!found.status);
    QVERIFY(!found.size);
}

void TestGatewayParsing::directiveStrippingIsLinear()
{
    // 1 MiB of directives: removing them one by one from the text moved the rest each time. The cost
    // of 64 times the text is compared with the cost of the small one in the same run (best of three
    // each, against a busy machine): linear gives about 64, quadratic about 4096.
    const QString unit = QStringLiteral("!noreply ");
    // Each "!noreply " unit is 9 characters. many fills MaxRequestLength with such units, and few
    // has 1/64 as many, so their sizes differ by a factor of 64.
    const QString many = unit.repeated(int(GatewayStatus::MaxRequestLength / unit.size()));
    const QString few = unit.repeated(int(many.size() / unit.size() / 64));
    auto bestOfThree = [](const QString &text) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int round = 0; round < 3; ++round) {
            QString request = text;
            // The copy is detached before the clock starts, so the copy-on-write copy that take()
            // would otherwise trigger is not counted in the timing.
            request.detach();
            QElapsedTimer clock;
            clock.start();
            const RequestDirectives found = RequestDirectives::take(request);
            // The elapsed time is clamped to at least 1 ns, so that a timer reading of zero cannot
            // make the ratio check meaningless.
            best = std::min(best, std::max<qint64>(clock.nsecsElapsed(), 1));
            // Each unit leaves its single blank, so a correct result is text.size() / 9 blanks. A
            // wrong result returns -1, which then fails the > 0 check.
            if (!found.noReply || request != QString(text.size() / 9, u' '))
                return qint64(-1);
        }
        return best;
    };
    const qint64 fewNs = bestOfThree(few);
    const qint64 manyNs = bestOfThree(many);
    QVERIFY(fewNs > 0 && manyNs > 0);
    // The limit 640 is ten times the linear ratio of 64 and still far below the quadratic ratio of
    // 4096. This leaves room for noise while catching quadratic work.
    QVERIFY2(manyNs < 640 * fewNs, qPrintable(QStringLiteral("%1 ns for 1/64, %2 ns for all").arg(fewNs).arg(manyNs)));
}

// An empty summary reports zero. Samples of 1 to 100 ms give min 1 ms and max 100 ms. With the
// nearest rank, the median is the 50th value, 50 ms, and p95 is the 95th, 95 ms. percentile()
// sorts its input first: {3, 1, 2} at 0.5 gives 2, and an empty list gives 0.
void TestGatewayParsing::latencyFigures()
{
    LatencyStats stats;
    QCOMPARE(stats.summary().count, 0);
    QCOMPARE(stats.summary().medianNs, 0);
    for (qint64 ms = 1; ms <= 100; ++ms)
        stats.add(ms * 1'000'000);
    LatencyStats::Summary summary = stats.summary();
    QCOMPARE(summary.count, 100);
    QCOMPARE(summary.minNs, 1'000'000);
    QCOMPARE(summary.maxNs, 100'000'000);
    QCOMPARE(summary.medianNs, 50'000'000); // nearest rank: the 50th of 100
    QCOMPARE(summary.p95Ns, 95'000'000);

    QCOMPARE(LatencyStats::percentile({7}, 0.95), 7);
    QCOMPARE(LatencyStats::percentile({3, 1, 2}, 0.5), 2);
    QCOMPARE(LatencyStats::percentile({}, 0.5), 0);

    // Median and percentile follow the recent window; min, max and count stay all-time.
    for (int i = 0; i < LatencyStats::WindowSize; ++i)
        stats.add(2'000);
    summary = stats.summary();
    QCOMPARE(summary.count, 100 + LatencyStats::WindowSize);
    QCOMPARE(summary.medianNs, 2'000);
    QCOMPARE(summary.p95Ns, 2'000);
    QCOMPARE(summary.minNs, 2'000);
    QCOMPARE(summary.maxNs, 100'000'000);
    stats.add(-5); // a clock that went back counts as 0
    QCOMPARE(stats.summary().minNs, 0);
}

// Bucket 0 holds everything below 100 us, so 99 999 ns falls in bucket 0 and 100 000 ns in bucket
// 1. 4 999 999 ns lands in bucket 5, and 3 s in the last bucket. A label index of BucketCount or
// more gives an empty string.
void TestGatewayParsing::latencyBuckets()
{
    QCOMPARE(LatencyStats::bucketOf(0), 0);
    QCOMPARE(LatencyStats::bucketOf(99'999), 0);
    QCOMPARE(LatencyStats::bucketOf(100'000), 1);
    QCOMPARE(LatencyStats::bucketOf(4'999'999), 5);
    QCOMPARE(LatencyStats::bucketOf(3'000'000'000), LatencyStats::BucketCount - 1);
    QCOMPARE(LatencyStats::bucketLabel(0), QStringLiteral("<100 us"));
    QCOMPARE(LatencyStats::bucketLabel(3), QStringLiteral("<1 ms"));
    QCOMPARE(LatencyStats::bucketLabel(LatencyStats::BucketCount - 1), QStringLiteral(">=1 s"));
    QCOMPARE(LatencyStats::bucketLabel(LatencyStats::BucketCount), QString());

    LatencyStats stats;
    stats.add(50'000);
    stats.add(60'000);
    stats.add(7'000'000);
    // Among the samples added above, 50 us and 60 us fall in bucket 0 and 7 ms in bucket 6. The
    // buckets add up to the 3 samples.
    const auto histogram = stats.histogram();
    QCOMPARE(histogram[0], 2);
    QCOMPARE(histogram[6], 1);
    QCOMPARE(std::accumulate(histogram.begin(), histogram.end(), qint64(0)), 3);
    // Durations under a second show milliseconds to three decimals (1 234 567 ns gives "1.235
    // ms"). Longer ones show seconds to two decimals.
    QCOMPARE(LatencyStats::duration(1'234'567), QStringLiteral("1.235 ms"));
    QCOMPARE(LatencyStats::duration(2'500'000'000), QStringLiteral("2.50 s"));
}

// balances() holds when sent equals replies + timeouts + cancels + failures + outstanding: 12 = 9
// + 1 + 1 + 0 + 1. Raising sent to 14 leaves a difference of 2, which balanceText reports.
// Operator += adds field by field, so two copies give 28 sent and 18 replies.
void TestGatewayParsing::balance()
{
    OperationCounts counts;
    counts.sent = 12;
    counts.replies = 9;
    counts.timeouts = 1;
    counts.cancels = 1;
    counts.outstanding = 1;
    QVERIFY(counts.balances());
    QCOMPARE(balanceText(counts), QStringLiteral("Balanced: sent 12 = replied 9 + timed out 1 + cancelled 1 + "
                                                 "failed 0 + outstanding 1"));
    counts.sent = 14;
    QVERIFY(!counts.balances());
    QVERIFY(balanceText(counts).startsWith(QStringLiteral("Out of balance by 2: ")));
    OperationCounts total;
    total += counts;
    total += counts;
    QCOMPARE(total.sent, 28);
    QCOMPARE(total.replies, 18);
    // operationName returns the enumerator's own identifier as text.
    QCOMPARE(operationName(GatewayOperation::ZEBSendListdevWait), QStringLiteral("ZEBSendListdevWait"));
    QCOMPARE(operationName(GatewayOperation::QDXSendWait), QStringLiteral("QDXSendWait"));
}

QTEST_GUILESS_MAIN(TestGatewayParsing)
#include "test_gateway_parsing.moc"
