/*
 * Reads a gateway's JetStream capture stream and passes it to a caller's callback as JSON lines.
 * timeMs turns --since and --until text into epoch milliseconds, and filterSubject turns a
 * KIND:CLASS filter into a subject. read connects to the NATS server the route names, notes the
 * stream's last sequence, and subscribes with an ordered consumer from the start time or the first
 * message. It then walks the messages, splitting each payload into records, until it passes that
 * sequence or the until time, or until the callback asks it to stop.
 */
#include "qdx/capture_stream.h"

#include "gateway/core/gateway_args.h"
#include "gateway/nats/nats_handles.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "qdx/commands/command_line.h"

namespace CaptureStream {

namespace {
// Frees metadata from natsMsg_GetMetaData with jsMsgMetaData_Destroy when a Meta pointer goes out
// of scope.
struct MetaDeleter
{
    void operator()(jsMsgMetaData *meta) const { jsMsgMetaData_Destroy(meta); }
};
using Meta = std::unique_ptr<jsMsgMetaData, MetaDeleter>;

// Accepts 1 to 64 characters of lowercase letters, digits, '-' or '_'. filterSubject lowercases
// its input first, so upper case passes there.
bool isToken(const QString &text)
{
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (QChar c : text) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_'))
            return false;
    }
    return true;
}
} // namespace

std::optional<qint64> timeMs(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Tries the form with milliseconds first, then plain ISO 8601.
    QDateTime at = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!at.isValid())
        at = QDateTime::fromString(trimmed, Qt::ISODate);
    if (at.isValid()) {
        // A time without a zone parses as local time; unless it ends in Z or has a '+' offset, it
        // is reread as UTC, so "2026-12-14T20:00:00" means 20:00 UTC.
        if (at.timeSpec() == Qt::LocalTime && !trimmed.endsWith(u'Z') && !trimmed.contains(u'+'))
            at.setTimeSpec(Qt::UTC);
        return at.toMSecsSinceEpoch();
    }
    // Text that is not a time is tried as a duration before now: "15m" gives the current time
    // minus 900000 ms.
    if (const std::optional<qint64> ago = QdxCommands::durationMs(trimmed))
        return QDateTime::currentMSecsSinceEpoch() - *ago;
    return std::nullopt;
}

QByteArray filterSubject(const QString &gatewayKey, const QString &filter, QString *error)
{
    const QByteArray base = "qdx." + gatewayKey.toUtf8() + ".capture.";
    // An empty filter matches every kind and class under the gateway's capture prefix.
    if (filter.trimmed().isEmpty())
        return base + '>';
    const QStringList parts = filter.trimmed().toLower().split(u':');
    if (parts.size() > 2) {
        *error = QStringLiteral("--filter takes KIND or KIND:CLASS, as in srv:payroll");
        return {};
    }
    QByteArray subject = base;
    // Always writes two tokens, kind then class, with * for a missing class: "srv" gives
    // qdx.KEY.capture.srv.* and "*:payroll" gives qdx.KEY.capture.*.payroll.
    for (qsizetype i = 0; i < 2; ++i) {
        const QString part = i < parts.size() ? parts.at(i) : QStringLiteral("*");
        if (part != u"*" && !isToken(part)) {
            *error = QStringLiteral("--filter: \"%1\" is no kind or class (letters, digits, '-', '_' or *)")
                         .arg(part.left(64));
            return {};
        }
        subject += part.toUtf8() + (i == 0 ? "." : "");
    }
    return subject;
}

std::optional<qint64> read(const Query &query, const std::function<bool(const QByteArray &line)> &each, QString *error)
{
    const GatewayArgs::Route route = GatewayArgs::route(query.qdxName);
    // Only a NATS route can carry a capture stream.
    if (route.kind != GatewayArgs::Route::Nats) {
        *error = QStringLiteral("--gateway must name a network gateway (nats://host:port/GATEWAY), not \"%1\"")
                     .arg(query.qdxName.left(200));
        return std::nullopt;
    }
    const QByteArray subject = filterSubject(route.key, query.filter, error);
    // filterSubject returns empty only after setting error.
    if (subject.isEmpty())
        return std::nullopt;
    const QByteArray stream = QStringLiteral("QDX_CAPTURE_%1").arg(route.key.toUpper()).toUtf8();
    QString problem;
    Nats::Options options = Nats::makeOptions(route.serverUrl(), route.tls, QStringLiteral("qdx capture"), &problem);
    if (!options) {
        *error = problem;
        return std::nullopt;
    }
    // Reconnects are turned off, so a lost connection is not retried during the read.
    natsOptions_SetMaxReconnect(options.get(), 0);
    natsConnection *raw = nullptr;
    natsStatus status = natsConnection_Connect(&raw, options.get());
    Nats::Connection connection(raw);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot reach the NATS server %1: %2").arg(route.serverUrl(), Nats::errorText(status));
        return std::nullopt;
    }
    jsCtx *context = nullptr;
    status = natsConnection_JetStream(&context, connection.get(), nullptr);
    Nats::JetStream jetStream(context);
    // Where the stream ends now: the read stops there, so records that come meanwhile do not keep it going.
    jsStreamInfo *info = nullptr;
    jsErrCode code = jsErrCode(0);
    // After a server's loss the cluster elects new leaders (seconds, more on a busy machine); until
    // then JetStream does not answer or says it is unavailable. Such answers are asked again, within
    // ElectionPatienceMs; any other answer stands.
    const QDeadlineTimer patience(ElectionPatienceMs);
    // Sleeps 250 ms and returns true only when the answer looks like an election in progress and
    // patience remains, which makes the surrounding do-while ask again.
    const auto electing = [&patience](natsStatus asked, jsErrCode said) {
        const bool unanswered = asked == NATS_TIMEOUT || asked == NATS_NO_RESPONDERS || said == JSClusterNotAvailErr;
        if (!unanswered || patience.hasExpired())
            return false;
        QThread::msleep(250);
        return true;
    };
    // If getting the JetStream context failed, status stays non-OK and leads to the error below.
    if (status == NATS_OK) {
        do {
            // Frees the info from an earlier attempt before asking again.
            jsStreamInfo_Destroy(info);
            info = nullptr;
            code = jsErrCode(0);
            status = js_GetStreamInfo(&info, jetStream.get(), stream.constData(), nullptr, &code);
        } while (status != NATS_OK && electing(status, code));
    }
    if (status != NATS_OK) {
        *error = QStringLiteral("No capture stream %1 on %2 (is qdxd started with --record %3?): %4")
                     .arg(QString::fromUtf8(stream), route.serverUrl(), route.key, Nats::errorText(status));
        return std::nullopt;
    }
    // lastSeq fixes where the read ends; Msgs tells whether the stream holds anything at all.
    const quint64 lastSeq = info->State.LastSeq;
    const quint64 count = info->State.Msgs;
    jsStreamInfo_Destroy(info);
    // An empty stream yields 0 records without subscribing.
    if (count == 0)
        return 0;

    jsSubOptions subOptions;
    jsSubOptions_Init(&subOptions);
    subOptions.Stream = stream.constData();
    subOptions.Ordered = true;
    if (query.sinceMs) {
        subOptions.Config.DeliverPolicy = js_DeliverByStartTime;
        // OptStartTime is in nanoseconds and sinceMs in milliseconds, hence the factor of a
        // million.
        subOptions.Config.OptStartTime = *query.sinceMs * 1000000;
    } else {
        subOptions.Config.DeliverPolicy = js_DeliverAll;
    }
    natsSubscription *rawSubscription = nullptr;
    do {
        rawSubscription = nullptr;
        code = jsErrCode(0);
        status = js_SubscribeSync(&rawSubscription, jetStream.get(), subject.constData(), nullptr, &subOptions, &code);
    } while (status != NATS_OK && electing(status, code));
    Nats::Subscription subscription(rawSubscription);
    if (status != NATS_OK) {
        *error = QStringLiteral("Cannot read the capture stream %1: %2")
                     .arg(QString::fromUtf8(stream), Nats::errorText(status));
        return std::nullopt;
    }
    // How many the consumer has to deliver: none means done at once (a filter or --since that
    // matches nothing), otherwise the last comes with nothing pending behind it.
    jsConsumerInfo *consumer = nullptr;
    // If consumer info cannot be fetched, the read goes on and relies on the message loop to end.
    if (natsSubscription_GetConsumerInfo(&consumer, subscription.get(), nullptr, &code) == NATS_OK) {
        // Pending plus already delivered is how many messages the consumer will deliver in all.
        const quint64 total = consumer->NumPending + consumer->Delivered.Consumer;
        jsConsumerInfo_Destroy(consumer);
        if (total == 0)
            return 0;
    }
    qint64 read = 0;
    for (;;) {
        natsMsg *rawMessage = nullptr;
        // Each wait lasts at most idleTimeoutMs. A timeout or any other failure fails the whole
        // read, even after earlier records have gone to each.
        status = natsSubscription_NextMsg(&rawMessage, subscription.get(), query.idleTimeoutMs);
        const Nats::Message message(rawMessage);
        if (status != NATS_OK) {
            *error = QStringLiteral("The capture stream %1 delivered nothing for %2 s: %3")
                         .arg(QString::fromUtf8(stream))
                         .arg(query.idleTimeoutMs / 1000)
                         .arg(Nats::errorText(status));
            return std::nullopt;
        }
        jsMsgMetaData *rawMeta = nullptr;
        if (natsMsg_GetMetaData(&rawMeta, message.get()) != NATS_OK)
            continue; // not a stream message (a flow control or heartbeat the library passed on)
        const Meta meta(rawMeta);
        // The timestamp is in nanoseconds; dividing gives the milliseconds that --until is
        // compared with and that "stored" shows.
        const qint64 storedMs = meta->Timestamp / 1000000;
        // Stops at the first message past the fixed last sequence or stored after --until;
        // messages arrive in stream order, so no later one qualifies.
        if (meta->Sequence.Stream > lastSeq || (query.untilMs && storedMs > *query.untilMs))
            break;
        // One message holds one or more records, a JSON object and a line break each.
        const QString stored = QDateTime::fromMSecsSinceEpoch(storedMs, Qt::UTC).toString(Qt::ISODateWithMs);
        const QByteArray payload = Nats::payload(message.get());
        bool more = true;
        qint64 part = 0;
        // Splits on '\n'. A trailing newline leaves start equal to the payload size, so no empty
        // record follows. A line that is not a JSON object is skipped without using up a part
        // number.
        for (qsizetype start = 0; more && start < payload.size();) {
            qsizetype end = payload.indexOf('\n', start);
            if (end < 0)
                end = payload.size();
            QJsonDocument document =
                QJsonDocument::fromJson(QByteArrayView(payload).sliced(start, end - start).toByteArray());
            start = end + 1;
            if (!document.isObject())
                continue;
            QJsonObject record = document.object();
            record.insert(QStringLiteral("seq"), qint64(meta->Sequence.Stream));
            // part numbers the records within one message from 0.
            record.insert(QStringLiteral("part"), part++);
            record.insert(QStringLiteral("stored"), stored);
            ++read;
            // A false return from each ends both this loop and the message loop.
            more = each(QJsonDocument(record).toJson(QJsonDocument::Compact));
        }
        if (!more)
            break;
        // Ends after the last message without waiting out the idle timeout: either nothing is
        // pending or the fixed last sequence has been reached.
        if (meta->NumPending == 0 || meta->Sequence.Stream >= lastSeq)
            break;
    }
    return read;
}

} // namespace CaptureStream
