// The embedded gateway's widget-free request handling: the directives a request carries and the
// host's replies.
#include "gateway/core/gateway_status.h"
#include "gateway/host/host_reply.h"
#include "gateway/host/request_directives.h"

#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <limits>

// Registers the reply kind with Qt's meta-type system so it can be a data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(HostReply::Kind)

class TestGatewayParsingDirectives final : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void directives_data();
    void directives();
    void badDirectives_data();
    void badDirectives();
    void hostReplies_data();
    void hostReplies();
    void shareAndSession();
    void filler();
    void malformedDirectiveStopsTheOthers_data();
    void malformedDirectiveStopsTheOthers();
    void directiveStrippingIsLinear();
};

void TestGatewayParsingDirectives::directives_data()
{
    // left is the request text expected once the directives are taken out of it. The sentinels
    // mark absent values: -1 for delay and size, and -1000 for status, because -1 is itself a
    // valid status.
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("left");
    QTest::addColumn<int>("delay"); // -1: none
    QTest::addColumn<bool>("noReply");
    QTest::addColumn<int>("status"); // -1000: none
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<int>("size"); // -1: none

    // "CPU \\*" is the C++ spelling of CPU \*. It holds no '!', so it comes back unchanged.
    QTest::newRow("none") << "CPU \\*"
                          << "CPU \\*" << -1 << false << -1000 << 0 << -1;
    // A '!' counts as a directive only when a known word follows it exactly. A bare exclamation
    // mark, or a longer word that merely starts with one ("!delayed"), stays in the text.
    QTest::newRow("exclamation that is no directive") << "HELLO!"
                                                      << "HELLO!" << -1 << false << -1000 << 0 << -1;
    QTest::newRow("longer word") << "!delayed"
                                 << "!delayed" << -1 << false << -1000 << 0 << -1;
    // Only the directive is removed, and the blanks around it stay: the trailing blank before
    // "!delay=0" remains. A delay of 0 is valid and differs from no delay.
    QTest::newRow("delay at end") << "CPU \\* !delay=0"
                                  << "CPU \\* " << 0 << false << -1000 << 0 << -1;
    QTest::newRow("delay in front") << "!delay=250 INFO"
                                    << " INFO" << 250 << false << -1000 << 0 << -1;
    // Directive words are matched regardless of case.
    QTest::newRow("noreply, upper case") << "INFO !NOREPLY"
                                         << "INFO " << -1 << true << -1000 << 0 << -1;
    // status takes "status,substatus". When the substatus is left out, as in "status alone", it is
    // 0.
    QTest::newRow("status with substatus") << "X !status=5,12"
                                           << "X " << -1 << false << 5 << 12 << -1;
    QTest::newRow("negative status") << "!status=-1,7"
                                     << "" << -1 << false << -1 << 7 << -1;
    QTest::newRow("status alone") << "!status=4"
                                  << "" << -1 << false << 4 << 0 << -1;
    QTest::newRow("size") << "VARS !size=100"
                          << "VARS " << -1 << false << -1000 << 0 << 100;
    // Directives need no blanks between them: a value ends at the next '!' or blank. Removing all
    // four from "A…B" leaves "A B".
    QTest::newRow("all, run together") << "A!delay=1!noreply!status=2,3!size=0 B"
                                       << "A B" << 1 << true << 2 << 3 << 0;
    // A repeated directive keeps its last value, and every occurrence is removed, so only the
    // blank between them is left.
    QTest::newRow("last wins") << "!delay=5 !delay=6"
                               << " " << 6 << false << -1000 << 0 << -1;
}

// take edits request in place. Its text is compared with left after the call.
void TestGatewayParsingDirectives::directives()
{
    QFETCH(QString, request);
    QFETCH(QString, left);
    QFETCH(int, delay);
    QFETCH(bool, noReply);
    QFETCH(int, status);
    QFETCH(int, subStatus);
    QFETCH(int, size);
    const RequestDirectives found = RequestDirectives::take(request);
    QCOMPARE(request, left);
    QVERIFY2(found.error.isEmpty(), qPrintable(found.error));
    QCOMPARE(found.delayMs.value_or(-1), delay);
    QCOMPARE(found.noReply, noReply);
    QCOMPARE(found.status ? int(*found.status) : -1000, status);
    // subStatus is compared only when a status was found, because the rows give 0 for it when
    // there is none.
    if (found.status)
        QCOMPARE(int(found.subStatus), subStatus);
    QCOMPARE(found.size.value_or(-1), size);
}

void TestGatewayParsingDirectives::badDirectives_data()
{
    // A malformed directive is still cut from the text. In "!delay= x" the empty value is an
    // error, and the cut stops at the blank, leaving " x".
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("left");
    QTest::newRow("delay not a number") << "INFO !delay=abc"
                                        << "INFO ";
    QTest::newRow("delay negative") << "!delay=-5"
                                    << "";
    // 3600001 ms is one hour plus one millisecond. 4194305 below is 4 MiB plus one byte.
    QTest::newRow("delay too long") << "!delay=3600001"
                                    << "";
    QTest::newRow("delay without value") << "!delay"
                                         << "";
    QTest::newRow("delay with empty value") << "!delay= x"
                                            << " x";
    QTest::newRow("status out of range") << "!status=40000,1"
                                         << "";
    QTest::newRow("status substatus letters") << "!status=5,x"
                                              << "";
    QTest::newRow("size too large") << "!size=4194305"
                                    << "";
    QTest::newRow("size huge") << "!size=99999999999999"
                               << "";
}

// On any error, the optional values must all stay unset and the text must lose the bad directive.
void TestGatewayParsingDirectives::badDirectives()
{
    QFETCH(QString, request);
    QFETCH(QString, left);
    const RequestDirectives found = RequestDirectives::take(request);
    QVERIFY(!found.error.isEmpty());
    QCOMPARE(request, left);
    QVERIFY(!found.delayMs && !found.size && !found.status);
}

// Each row sends one query and expects a status, a substatus and a substring of the reply text.
// Status 0 with substatus 0 is an answer. In these rows, status 4 comes with substatus 1 for an
// unknown CI, 2 for an unknown word, 3 for an unknown subject, 4 for an unknown CI command and 6
// for a bad argument.
void TestGatewayParsingDirectives::hostReplies_data()
{
    using Kind = HostReply::Kind;
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("ci");
    QTest::addColumn<QString>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("subStatus");
    QTest::addColumn<QString>("contains");

    // Every request of the console's canned list.
    QTest::newRow("QDX INFO") << Kind::Qdx << ""
                              << "INFO " << 0 << 0 << "Release 2.2.8";
    QTest::newRow("QDX VERSION") << Kind::Qdx << ""
                                 << "VERSION " << 0 << 0 << "QDX 2.2.8";
    QTest::newRow("QDX BIND VERSION") << Kind::Qdx << ""
                                      << "BIND VERSION" << 0 << 0 << "protocol level";
    QTest::newRow("QDX STATUS SESSION") << Kind::Qdx << ""
                                        << "STATUS SESSION" << 0 << 0 << "Session: none";
    QTest::newRow("LISTDEV DISK") << Kind::ZebListdev << ""
                                  << "DISK" << 0 << 0 << "DSK001";
    QTest::newRow("LISTDEV TYPE 51") << Kind::ZebListdev << ""
                                     << "TYPE 51" << 0 << 0 << "D51A01";
    QTest::newRow("LISTDEV TYPE 53") << Kind::ZebListdev << ""
                                     << "TYPE 53" << 0 << 0 << "D53B01";
    QTest::newRow("LISTDEV TYPE 63") << Kind::ZebListdev << ""
                                     << "TYPE 63" << 0 << 0 << "D63C03";
    QTest::newRow("PRIVATE MIRT") << Kind::ZebPrivate << "MIRT"
                                  << ":=mirt STARTUP \"*,short\"" << 0 << 0 << "MIRT003 FAILED";
    QTest::newRow("PRIVATE HOV CPU") << Kind::ZebPrivate << "HOV"
                                     << "CPU \\*" << 0 << 0 << "Busy%";
    QTest::newRow("PRIVATE HOV CPU RAW") << Kind::ZebPrivate << "HOV"
                                         << "CPU \\*,RAW" << 0 << 0 << "2,31,2";
    QTest::newRow("PRIVATE HOV CPU RAW TAB") << Kind::ZebPrivate << "HOV"
                                             << "CPU \\*,RAW,TAB" << 0 << 0 << "2\t31\t2";
    QTest::newRow("PRIVATE HOV LH") << Kind::ZebPrivate << "HOV"
                                    << "LH \\*" << 0 << 0 << "08:15";
    QTest::newRow("PRIVATE HOV LH RAW,TAB") << Kind::ZebPrivate << "HOV"
                                            << "LH \\*,RAW,TAB" << 0 << 0 << "08:15\t31";
    QTest::newRow("PRIVATE HOV OMF") << Kind::ZebPrivate << "HOV"
                                     << "OMF \\*" << 0 << 0 << "OMF0003";
    QTest::newRow("PRIVATE HOV OMF RAW") << Kind::ZebPrivate << "HOV"
                                         << "OMF \\*,RAW" << 0 << 0 << "OMF0002,CLOSED";
    QTest::newRow("PRIVATE HOV PROCESS E3") << Kind::ZebPrivate << "HOV"
                                            << "PROCESS \\*,E3" << 0 << 0 << "E3AGENT";
    QTest::newRow("PRIVATE HOV PROCESS RAW,TAB") << Kind::ZebPrivate << "HOV"
                                                 << "PROCESS \\*,E3,RAW,TAB" << 0 << 0 << "1311\tE3AGENT";
    QTest::newRow("PRIVATE SKAV CPU 0") << Kind::ZebPrivate << "SKAV"
                                        << ":=skav CPU 0" << 0 << 0 << "SKAV CPU 0";
    QTest::newRow("PRIVATE SKAV CPU 1") << Kind::ZebPrivate << "SKAV"
                                        << ":=skav CPU 1" << 0 << 0 << "SKAV CPU 1";
    QTest::newRow("PRIVATE JOR INFO") << Kind::ZebPrivate << "JOR"
                                      << "INFO *" << 0 << 0 << "JOR file utility";
    QTest::newRow("SHARE HOV CPU") << Kind::ZebShare << "HOV"
                                   << "CPU \\*" << 0 << 0 << "Shared copy, generation";
    // The CI is matched regardless of case: "hov" reaches the same CI as "HOV". A status subject
    // is matched the same way, so "vek" is found.
    QTest::newRow("SHARE HOV SET") << Kind::ZebShare << "hov"
                                   << "SET" << 0 << 0 << "INTERVAL=";
    QTest::newRow("STATUS") << Kind::ZebStatus << ""
                            << "" << 0 << 0 << "VONDREL";
    QTest::newRow("STATUS *") << Kind::ZebStatus << ""
                              << "*" << 0 << 0 << "LUMORA";
    QTest::newRow("STATUS KASTRUM") << Kind::ZebStatus << ""
                                    << "KASTRUM" << 0 << 0 << "KASTRUM";
    QTest::newRow("STATUS VONDREL") << Kind::ZebStatus << ""
                                    << "VONDREL" << 0 << 0 << "VONDREL";
    QTest::newRow("STATUS LUMORA") << Kind::ZebStatus << ""
                                   << "LUMORA" << 0 << 0 << "LUMORA";
    QTest::newRow("STATUS VEK") << Kind::ZebStatus << ""
                                << "vek" << 0 << 0 << "DRAINING";
    QTest::newRow("ZEB VERSION") << Kind::Zeb << ""
                                 << "VERSION " << 0 << 0 << "ZEB 4.1.7";
    QTest::newRow("ZEB VARS") << Kind::Zeb << ""
                              << "VARS " << 0 << 0 << "ZEBID=(none)";
    QTest::newRow("SRV VARS") << Kind::Srv << ""
                              << "VARS" << 0 << 0 << "SERVERCLASS=KASTRUM";
    QTest::newRow("SRV STATUS KASTRUM") << Kind::Srv << ""
                                        << "STATUS KASTRUM" << 0 << 0 << "KASTRUM";
    // Other words of the generic operation.
    QTest::newRow("ZEB PING") << Kind::Zeb << ""
                              << "PING" << 0 << 0 << "PONG";
    QTest::newRow("ZEB ECHO non-ASCII") << Kind::Zeb << ""
                                        << "ECHO Grüße 日本" << 0 << 0 << "Grüße 日本";
    QTest::newRow("ZEB HELP") << Kind::Zeb << ""
                              << "HELP" << 0 << 0 << "VERSION";
    QTest::newRow("ZEB STATUS via generic") << Kind::Zeb << ""
                                            << "STATUS VEK" << 0 << 0 << "VEK";
    // What the host does not know.
    QTest::newRow("unknown CI") << Kind::ZebPrivate << "FOO"
                                << "CPU" << 4 << 1 << "HOV, JOR, MIRT, SKAV";
    QTest::newRow("empty CI") << Kind::ZebShare << ""
                              << "CPU" << 4 << 1 << "(none)";
    QTest::newRow("unknown CI command") << Kind::ZebPrivate << "HOV"
                                        << "FLY" << 4 << 4 << "FLY";
    QTest::newRow("empty CI command") << Kind::ZebPrivate << "JOR"
                                      << "" << 4 << 4 << "(none)";
    QTest::newRow("SKAV CPU out of range") << Kind::ZebPrivate << "SKAV"
                                           << "CPU 9" << 4 << 6 << "give 0 or 1";
    QTest::newRow("unknown QDX word") << Kind::Qdx << ""
                                      << "FROB" << 4 << 2 << "FROB";
    QTest::newRow("empty QDX request") << Kind::Qdx << ""
                                       << "" << 4 << 2 << "(none)";
    QTest::newRow("unknown ZEB word") << Kind::Zeb << ""
                                      << "FROB x" << 4 << 2 << "FROB";
    QTest::newRow("unknown SRV word") << Kind::Srv << ""
                                      << "PING" << 4 << 2 << "PING";
    QTest::newRow("unknown subject") << Kind::ZebStatus << ""
                                     << "NOWHERE" << 4 << 3 << "NOWHERE";
    QTest::newRow("unknown QDX STATUS") << Kind::Qdx << ""
                                        << "STATUS MOON" << 4 << 6 << "MOON";
    QTest::newRow("unknown LISTDEV") << Kind::ZebListdev << ""
                                     << "TAPE" << 4 << 2 << "TAPE";
    QTest::newRow("LISTDEV TYPE letters") << Kind::ZebListdev << ""
                                          << "TYPE x" << 4 << 6 << "0 to 999";
    // A device type that is valid but has no devices is an answer with status 0, not an error.
    QTest::newRow("LISTDEV TYPE without devices") << Kind::ZebListdev << ""
                                                  << "TYPE 7" << 0 << 0 << "No devices";
    // A 5000-character CI is shortened with "...", and a NUL is shown as '?'. This keeps the reply
    // under the 2000-character check in hostReplies.
    QTest::newRow("long unknown CI is shortened")
        << Kind::ZebPrivate << QString(5000, u'Q') << "CPU" << 4 << 1 << "QQQ...";
    QTest::newRow("NUL in CI shown as ?")
        << Kind::ZebPrivate << QStringLiteral("A") + QChar(0) << "CPU" << 4 << 1 << "A?";
}

// Every reply must stay under 2000 characters, and any reply with a non-zero status must also
// carry a detail.
void TestGatewayParsingDirectives::hostReplies()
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
    QVERIFY(answer.text.size() < 2000);
    if (status != 0)
        QVERIFY(!answer.detail.isEmpty());
}

void TestGatewayParsingDirectives::shareAndSession()
{
    HostReply::Query query;
    query.kind = HostReply::Kind::ZebShare;
    query.ci = QStringLiteral("HOV");
    query.request = QStringLiteral("CPU 2");
    // ageGen appears as the generation in the first line of a shared copy. Lines end in CRLF.
    query.ageGen = 17;
    HostReply::Answer answer = HostReply::answer(query);
    QVERIFY(answer.text.startsWith(QStringLiteral("Shared copy, generation 17\r\n")));
    QVERIFY(answer.text.contains(QStringLiteral("2    31")));
    // "CPU 2" limits the table to CPU 2, so no line may start with "1 ".
    QVERIFY(!answer.text.contains(QStringLiteral("\r\n1 ")));

    // Assigning {} resets every field, so the share's CI and generation do not carry over into the
    // session query.
    query = {};
    query.kind = HostReply::Kind::Qdx;
    query.request = QStringLiteral("STATUS SESSION");
    query.inSession = true;
    query.userId = QStringLiteral("ann");
    query.zebId = QStringLiteral("Z9");
    answer = HostReply::answer(query);
    // The session's user and ZEB ID appear in the reply. The control node was never set, so it
    // reads "(none)".
    QCOMPARE(answer.text, QStringLiteral("Session: open, user ann, ZEB ID Z9, control node (none)"));

    // The session fields stay set, and only the kind and the request change. ZEB VARS must then
    // show the same IDs in the order ZEBID, USERID.
    query.kind = HostReply::Kind::Zeb;
    query.request = QStringLiteral("VARS");
    answer = HostReply::answer(query);
    QVERIFY(answer.text.contains(QStringLiteral("ZEBID=Z9\r\nUSERID=ann")));
}

void TestGatewayParsingDirectives::filler()
{
    // A zero or negative size gives empty text, not an error.
    QCOMPARE(HostReply::filler(0), QString());
    QCOMPARE(HostReply::filler(-3), QString());
    const QString text = HostReply::filler(200);
    QCOMPARE(text.size(), 200);
    // The filler is built from lines of 62 characters plus CRLF, 64 in all, so index 64 is the
    // first character of the second line, '0'. The length is exact even when it cuts a line, up to
    // MaxReplySize.
    QCOMPARE(text.mid(62, 2), QStringLiteral("\r\n"));
    QCOMPARE(text.at(64), QChar(u'0'));
    QCOMPARE(HostReply::filler(GatewayStatus::MaxReplySize).size(), GatewayStatus::MaxReplySize);
}

void TestGatewayParsingDirectives::malformedDirectiveStopsTheOthers_data()
{
    // error is the prefix the reported error must start with: the bad directive as written.
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("error");
    // One malformed directive cancels all the others, valid ones included, whether they come
    // before it or after it.
    QTest::newRow("noreply then bad delay") << "INFO !noreply !delay=abc"
                                            << "!delay=abc";
    QTest::newRow("bad delay then noreply") << "INFO !delay=abc !noreply"
                                            << "!delay=abc";
    QTest::newRow("good delay, bad status") << "!delay=3000000 X !status=1,x"
                                            << "!status=1,x";
    // A valid size is dropped as well when a later size is bad. Here "last wins" does not apply.
    QTest::newRow("size and bad size") << "!size=10 !size=-1"
                                       << "!size=-1";
    QTest::newRow("status and bare delay") << "!status=2,3 !delay"
                                           << "!delay";
}

void TestGatewayParsingDirectives::malformedDirectiveStopsTheOthers()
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

void TestGatewayParsingDirectives::directiveStrippingIsLinear()
{
    // 1 MiB of directives: removing them one by one from the text moved the rest each time. The cost
    // of 64 times the text is compared with the cost of the small one in the same run (best of three
    // each, against a busy machine): linear gives about 64, quadratic about 4096.
    const QString unit = QStringLiteral("!noreply ");
    // many holds as many "!noreply " units as fit in MaxRequestLength. few holds 1/64 of that
    // count.
    const QString many = unit.repeated(int(GatewayStatus::MaxRequestLength / unit.size()));
    const QString few = unit.repeated(int(many.size() / unit.size() / 64));
    auto bestOfThree = [](const QString &text) {
        qint64 best = std::numeric_limits<qint64>::max();
        for (int round = 0; round < 3; ++round) {
            QString request = text;
            // take edits request in place. Detaching before the timer starts keeps the copy of the
            // shared text out of the measured time.
            request.detach();
            QElapsedTimer clock;
            clock.start();
            const RequestDirectives found = RequestDirectives::take(request);
            // Clamping to at least 1 ns means a too-fast round cannot give 0, which the check
            // below would read as a failure.
            best = std::min(best, std::max<qint64>(clock.nsecsElapsed(), 1));
            // Each 9-character unit leaves its one blank once stripped, so the result must be
            // text.size() / 9 blanks. On any mismatch, -1 is returned, which fails the check that
            // both times are above 0.
            if (!found.noReply || request != QString(text.size() / 9, u' '))
                return qint64(-1);
        }
        return best;
    };
    const qint64 fewNs = bestOfThree(few);
    const qint64 manyNs = bestOfThree(many);
    QVERIFY(fewNs > 0 && manyNs > 0);
    // The limit of 640 is ten times the linear ratio of about 64, and still far below the
    // quadratic ratio of about 4096.
    QVERIFY2(manyNs < 640 * fewNs, qPrintable(QStringLiteral("%1 ns for 1/64, %2 ns for all").arg(fewNs).arg(manyNs)));
}

// Builds a main that runs every private slot under a QCoreApplication, with no widgets.
QTEST_GUILESS_MAIN(TestGatewayParsingDirectives)
#include "test_gateway_parsing_directives.moc"
