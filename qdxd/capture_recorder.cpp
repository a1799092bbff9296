/*
 * Records the requests and replies of the gateways that `--record` specs name, and publishes them
 * to one JetStream stream per gateway as lines of JSON. On the thread that answers a request,
 * begin() decides whether it is wanted and copies its texts into a Pending. finish() then writes
 * it, once, as a compact record into the CaptureQueue, and marker() adds session start and stop
 * records the same way. The recorder's own thread (run) takes the records, makes missing streams,
 * encodes each record into a batch for its subject, and sends batches by asynchronous publish when
 * they are due, full or stopping; onAck counts what the stream took. A record is dropped and
 * counted whenever the queue is full, the stream is not ready or the publish window is full.
 */
#include "qdxd/capture_recorder.h"
#include "qdxd/record_writer.h"

#include "gateway/host/host_reply.h"
#include "gateway/wire/wire_message.h"

#include <sodium.h>

#include <QDateTime>
#include <QLoggingCategory>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>

Q_LOGGING_CATEGORY(lcCapture, "qdxd.capture")

namespace {
// How long run waits between tries at making missing streams; it is also the longest the
// recorder's thread ever sleeps.
constexpr int StreamRetryMs = 3000;
// Records seen this lately: the recorder's thread wakes on its own after a batch's time.
constexpr int IdleAfterMs = 1000;
// Indexed by the request's kind value in kindToken (0 is "qdx", 6 is "srv"); parseSpec accepts
// exactly these names, and "*" besides.
constexpr const char *KindTokens[] = {"qdx", "zeb", "private", "share", "status", "listdev", "srv"};

// The same monotonic clock as the queue's first-record time, so run can compare the two directly.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// 1 to 64 ASCII letters, digits, '-' or '_', either case: "Gw-1" passes, "gw.1" and "" fail.
bool isToken(const QString &text)
{
    if (text.isEmpty() || text.size() > 64)
        return false;
    for (QChar c : text) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    }
    return true;
}

} // namespace

// A snapshot of a wanted request. Its texts are copied here so that finish can still read them
// after the request itself is gone.
struct CaptureRecorder::Pending
{
    QString gatewayKey;
    QString kind;
    QString serverClass;
    qint64 kindValue = 0;
    qint64 operation = 0;
    bool waited = false;
    qint64 deadlineMs = 0;
    QString client; // only ever hashed
    QString context;
    QString ci, request, tag, term, key, vondrel, server;
    bool inSession = false;
    QString userId; // empty unless users are recorded
    qint64 sentMs = 0;
    qint64 startNs = 0;
    QString answeredBy = QStringLiteral("simulation");
    // Set by the first finish; any later finish on the same Pending writes nothing.
    std::atomic_bool done{false};
};

namespace {
// A record as it waits in the queue: its numbers, then the UTF-16 of its texts, one after another.
// Made on the thread that answered the request, read on the recorder's.
enum Field : int {
    // The order of a record's texts after its head; writeRecord and RecordView both walk the
    // fields in this order.
    Gateway,
    Kind,
    Class,
    Client,
    Context,
    Ci,
    Request,
    Tag,
    Term,
    Key,
    Vondrel,
    Server,
    User,
    AnsweredBy,
    ReplyText,
    ReplyVondrel,
    ReplyServer,
    ErrorText,
    // Sizes both RecordHead::lengths and Fields.
    FieldCount
};
// RecordHead::flags
constexpr quint32 IsMarker = 1, Waited = 2, InSession = 4, Replied = 8, RequestCut = 16, TextCut = 32,
                  SessionStart = 64;
// Copied raw to the front of a record. lengths[i] is the UTF-16 unit count of field i, and the
// texts follow in field order without separators.
struct RecordHead
{
    qint64 kindValue = 0, operation = 0, deadlineMs = 0, sentMs = 0, elapsedNs = 0, status = 0, subStatus = 0;
    quint32 flags = 0;
    quint32 lengths[FieldCount] = {};
};
using Fields = std::array<QStringView, FieldCount>;
// Units of a reply's error text kept; the rest is cut without a flag.
constexpr qsizetype MaxErrorText = 4096;

// Must equal what writeRecord fills, since push hands over exactly this many bytes. For example, a
// gateway "gw" (2 units) and kind "srv" (3 units) give sizeof(RecordHead) + 10 bytes.
qsizetype recordBytes(const Fields &fields)
{
    qsizetype units = 0;
    for (const QStringView field : fields)
        units += field.size();
    return qsizetype(sizeof(RecordHead)) + units * qsizetype(sizeof(char16_t));
}

// Copies the texts first while filling the lengths into this copy of the head, then puts the head
// in front; the caller's head is left untouched.
void writeRecord(char *to, RecordHead head, const Fields &fields)
{
    char *at = to + sizeof head;
    for (int i = 0; i < FieldCount; ++i) {
        head.lengths[i] = quint32(fields[i].size());
        const size_t bytes = size_t(fields[i].size()) * sizeof(char16_t);
        if (bytes)
            std::memcpy(at, fields[i].utf16(), bytes);
        at += bytes;
    }
    std::memcpy(to, &head, sizeof head);
}
} // namespace

// Views into a queue block, valid only until that block is recycled. gather copies whatever it
// keeps (the encoded line and the subject words) before run calls recycle.
struct CaptureRecorder::RecordView
{
    RecordHead head;
    Fields fields;

    RecordView(const char *data, qsizetype bytes)
    {
        std::memcpy(&head, data, sizeof head);
        const auto *at = reinterpret_cast<const char16_t *>(data + sizeof head);
        qsizetype left = (bytes - qsizetype(sizeof head)) / qsizetype(sizeof(char16_t));
        for (int i = 0; i < FieldCount; ++i) {
            // Each length is clamped to the units still left, so a length larger than the record
            // gives a shorter view instead of reading past the record's end.
            const qsizetype length = std::min<qsizetype>(head.lengths[i], left);
            fields[i] = QStringView(at, length);
            at += length;
            left -= length;
        }
    }
    bool has(quint32 flag) const { return head.flags & flag; }
};

// "gw:srv:Payroll" gives gateway "gw" (case-folded), kind "srv" and class "payroll". "*" or a
// missing part leaves kind or class empty, which wanted treats as matching any. An empty text
// splits into one empty part and is refused.
std::optional<CaptureRecorder::Spec> CaptureRecorder::parseSpec(const QString &text, QString *error)
{
    const QStringList parts = text.trimmed().split(u':');
    if (parts.size() > 3 || !isToken(parts.at(0))) {
        *error = QStringLiteral("--record takes GATEWAY, GATEWAY:KIND or GATEWAY:KIND:CLASS (KIND one of qdx, zeb, "
                                "private, share, status, listdev, srv or *; names of letters, digits, '-' and '_'), "
                                "not \"%1\"")
                     .arg(text.left(200));
        return std::nullopt;
    }
    Spec spec;
    spec.gatewayKey = parts.at(0).toCaseFolded();
    if (parts.size() > 1 && parts.at(1) != u"*") {
        // Lower-cased before the lookup, so "SRV" is accepted as "srv".
        spec.kind = parts.at(1).toLower();
        if (std::find_if(std::begin(KindTokens), std::end(KindTokens),
                         [&](const char *token) { return spec.kind == QLatin1String(token); })
            == std::end(KindTokens)) {
            *error = QStringLiteral("--record %1: the kind \"%2\" is none of qdx, zeb, private, share, status, "
                                    "listdev, srv, *")
                         .arg(parts.at(0), parts.at(1).left(64));
            return std::nullopt;
        }
    }
    if (parts.size() > 2 && parts.at(2) != u"*") {
        if (!isToken(parts.at(2))) {
            *error = QStringLiteral("--record %1: the class \"%2\" may hold only letters, digits, '-' and '_'")
                         .arg(parts.at(0), parts.at(2).left(64));
            return std::nullopt;
        }
        // isToken lets upper case through; classToken lowers it so the class compares with the
        // classes begin computes from requests.
        spec.serverClass = classToken(parts.at(2));
    }
    return spec;
}

QString CaptureRecorder::kindToken(qint64 kind)
{
    // Made once: a token is taken for every request.
    static const QString tokens[] = {QStringLiteral("qdx"),   QStringLiteral("zeb"),    QStringLiteral("private"),
                                     QStringLiteral("share"), QStringLiteral("status"), QStringLiteral("listdev"),
                                     QStringLiteral("srv"),   QStringLiteral("other")};
    static_assert(std::size(tokens) == std::size(KindTokens) + 1);
    // Kind 6 gives "srv"; 7, -1 or any other out-of-range value gives "other".
    return kind < 0 || kind >= qint64(std::size(KindTokens)) ? tokens[std::size(KindTokens)] : tokens[kind];
}

// Turns a class into one subject token: "Payroll Svc" becomes "payroll_svc", and "", "  " and "*"
// become "_".
QString CaptureRecorder::classToken(const QString &serverClass)
{
    // One subject token whatever the client wrote: lower case, '_' for what a token cannot hold;
    // no class (or "*") is "_".
    const auto isTokenCharacter = [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
    };
    // A class that is a token already is its own (no copy; most requests name the same few).
    if (!serverClass.isEmpty() && serverClass.size() <= 64
        && std::all_of(serverClass.cbegin(), serverClass.cend(), isTokenCharacter))
        return serverClass;
    const QString trimmed = serverClass.trimmed();
    if (trimmed.isEmpty() || trimmed == u"*")
        return QStringLiteral("_");
    // At most 64 characters are kept, then each character outside a-z, 0-9, '-' and '_' becomes
    // '_'.
    QString token = trimmed.left(64).toLower();
    for (QChar &c : token) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_'))
            c = u'_';
    }
    return token;
}

// "gw" gives "QDX_CAPTURE_GW".
QString CaptureRecorder::streamName(const QString &gatewayKey)
{
    return QStringLiteral("QDX_CAPTURE_") + gatewayKey.toUpper();
}

QByteArray CaptureRecorder::subject(const QString &gatewayKey, const QString &kind, const QString &serverClass)
{
    // "qdx.gw.capture.srv.payroll". This falls under the stream's filter "qdx.<gateway>.capture.>"
    // that ensureStreams sets; markers use "session" and start/stop in the last two tokens.
    return "qdx." + gatewayKey.toUtf8() + ".capture." + kind.toUtf8() + '.' + serverClass.toUtf8();
}

// With batchBytes at 4 MiB and a server maximum payload of 1 MiB, this gives 1 MiB. Without a
// connection, or when the server reports no maximum, batchBytes is used as is.
qint64 CaptureRecorder::maxBatchBytes(const Settings &settings, natsConnection *connection)
{
    // A batch fits in one message of the server's.
    const int64_t maxPayload = connection ? natsConnection_GetMaxPayload(connection) : 0;
    return maxPayload > 0 ? std::min<qint64>(settings.batchBytes, maxPayload) : settings.batchBytes;
}

// The queue wakes a lingering reader once a batch's records or one message's bytes are waiting.
// Block size and spare blocks keep the queue's defaults.
CaptureQueue::Limits CaptureRecorder::queueLimits(const Settings &settings, qint64 maxBatchBytes)
{
    CaptureQueue::Limits limits;
    limits.records = settings.queue;
    limits.bytes = settings.queueBytes;
    limits.wakeRecords = settings.batchRecords;
    limits.wakeBytes = maxBatchBytes;
    return limits;
}

CaptureRecorder::CaptureRecorder(Nats::Connection connection, Settings settings)
    : m_settings(std::move(settings))
    , m_connection(std::move(connection))
    , m_maxBatchBytes(maxBatchBytes(m_settings, m_connection.get()))
    , m_queue(queueLimits(m_settings, m_maxBatchBytes))
{
    // A fresh random key for each recorder: the same client and context hash alike only within one
    // recorder's life.
    m_hashKey.resize(crypto_generichash_KEYBYTES);
    randombytes_buf(m_hashKey.data(), size_t(m_hashKey.size()));
    jsOptions options;
    jsOptions_Init(&options);
    // Milliseconds each JetStream API question (stream info, add stream) may wait.
    options.Wait = 2000;
    // The library's own window is wider than ours, so a publish never stalls in it.
    options.PublishAsync.MaxPending = m_settings.window * 2;
    options.PublishAsync.AckHandler = &CaptureRecorder::onAck;
    options.PublishAsync.AckHandlerClosure = this;
    // One millisecond: a publish that finds the library's window full waits about that long and
    // then fails, and send counts the batch as dropped.
    options.PublishAsync.StallWait = 1;
    jsCtx *context = nullptr;
    // When no JetStream context can be made, m_jetStream stays empty, ensureStreams keeps
    // returning false, and every record is dropped and counted.
    if (natsConnection_JetStream(&context, m_connection.get(), &options) == NATS_OK)
        m_jetStream.reset(context);
    // Started last, once the queue and the context it uses exist.
    m_thread = std::thread([this] { run(); });
}

CaptureRecorder::~CaptureRecorder()
{
    // take then returns true, and run sends every batch still open before it returns.
    m_queue.stop();
    if (m_thread.joinable())
        m_thread.join();
    if (m_jetStream) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        // Waits up to one second for the acknowledgements of the batches already published.
        wait.MaxWait = 1000;
        js_PublishAsyncComplete(m_jetStream.get(), &wait);
    }
    // The acknowledgements still due go with the connection, before the context they name.
    if (m_connection)
        natsConnection_Close(m_connection.get());
    m_jetStream.reset();
    m_connection.reset();
}

bool CaptureRecorder::wanted(const QString &gatewayKey, const QString &kind, const QString &serverClass) const
{
    // A request is wanted when any spec names its gateway and has an empty or equal kind and
    // class. For example, spec gw:srv matches ("gw", "srv", "payroll") but not ("gw", "zeb", "_").
    for (const Spec &spec : m_settings.specs) {
        if (spec.gatewayKey == gatewayKey && (spec.kind.isEmpty() || spec.kind == kind)
            && (spec.serverClass.isEmpty() || spec.serverClass == serverClass))
            return true;
    }
    return false;
}

// Null when unwanted; finish then does nothing with it. sentMs is wall-clock time for the record,
// while startNs is monotonic and measures the elapsed time up to finish.
std::shared_ptr<CaptureRecorder::Pending> CaptureRecorder::begin(const QString &gatewayKey,
                                                                 const Wire::Message &request, bool inSession,
                                                                 const QString &userId) const
{
    const QString kind = kindToken(request.kind);
    const QString serverClass = classToken(request.server);
    if (!wanted(gatewayKey, kind, serverClass))
        return nullptr;
    auto pending = std::make_shared<Pending>();
    pending->gatewayKey = gatewayKey;
    pending->kind = kind;
    pending->serverClass = serverClass;
    pending->kindValue = request.kind;
    pending->operation = request.operation;
    pending->waited = request.waited != 0;
    pending->deadlineMs = request.deadlineMs;
    pending->client = request.client;
    pending->context = request.clientContext;
    pending->ci = request.ci;
    pending->request = request.request;
    pending->tag = request.tag;
    pending->term = request.term;
    pending->key = request.key;
    pending->vondrel = request.vondrel;
    pending->server = request.server;
    pending->inSession = inSession;
    // Without recordUsers the user stays empty, and encode writes no "user" field.
    if (m_settings.recordUsers)
        pending->userId = userId;
    pending->sentMs = QDateTime::currentMSecsSinceEpoch();
    pending->startNs = steadyNs();
    return pending;
}

void CaptureRecorder::answeredBy(Pending &pending, const QString &who)
{
    // Left at "simulation" unless this is called before finish.
    pending.answeredBy = who;
}

// A small direct-mapped cache of context hashes, used from encode on the recorder's thread. A pair
// maps to one slot; a different pair there is hashed again and overwrites it. The reference stays
// good only until the next call that lands on the same slot.
const QString &CaptureRecorder::hashedContext(QStringView client, QStringView context) const
{
    HashedContext &slot = m_hashedContexts[(qHash(client) ^ (qHash(context) * 31)) % m_hashedContexts.size()];
    // An empty hash marks a slot that was never filled.
    if (slot.hash.isEmpty() || slot.client != client || slot.context != context)
        slot = {client.toString(), context.toString(), contextHash(client, context)};
    return slot.hash;
}

// A keyed BLAKE2b of the client and context, 16 bytes as 32 hex characters. The NUL between them
// keeps ("ab", "c") and ("a", "bc") apart.
QString CaptureRecorder::contextHash(QStringView client, QStringView context) const
{
    const QByteArray input = client.toUtf8() + '\0' + context.toUtf8();
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char *>(input.constData()),
                       size_t(input.size()), reinterpret_cast<const unsigned char *>(m_hashKey.constData()),
                       size_t(m_hashKey.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(hash), sizeof hash).toHex());
}

void CaptureRecorder::finish(const std::shared_ptr<Pending> &pending, const Wire::Message *reply)
{
    // Only the first finish on a Pending goes on; a null Pending is one begin did not want.
    if (!pending || pending->done.exchange(true))
        return;
    const Pending &p = *pending;
    RecordHead head;
    head.kindValue = p.kindValue;
    head.operation = p.operation;
    head.deadlineMs = p.deadlineMs;
    head.sentMs = p.sentMs;
    head.elapsedNs = steadyNs() - p.startNs;
    // RequestCut marks a request longer than MaxRecordedText; only its first MaxRecordedText units
    // are kept.
    head.flags =
        (p.waited ? Waited : 0) | (p.inSession ? InSession : 0) | (p.request.size() > MaxRecordedText ? RequestCut : 0);
    Fields fields;
    fields[Gateway] = p.gatewayKey;
    fields[Kind] = p.kind;
    fields[Class] = p.serverClass;
    fields[Client] = p.client;
    fields[Context] = p.context;
    fields[Ci] = p.ci;
    fields[Request] = QStringView(p.request).left(MaxRecordedText);
    fields[Tag] = p.tag;
    fields[Term] = p.term;
    fields[Key] = p.key;
    fields[Vondrel] = p.vondrel;
    fields[Server] = p.server;
    fields[User] = p.userId;
    fields[AnsweredBy] = p.answeredBy;
    // Without a reply there are no status, reply fields or Replied flag, and encode writes outcome
    // "noReply".
    if (reply) {
        head.flags |= Replied | (reply->text.size() > MaxRecordedText ? TextCut : 0);
        head.status = reply->status;
        head.subStatus = reply->subStatus;
        fields[ReplyText] = QStringView(reply->text).left(MaxRecordedText);
        fields[ReplyVondrel] = reply->vondrel;
        fields[ReplyServer] = reply->server;
        fields[ErrorText] = QStringView(reply->errorText).left(MaxErrorText);
    }
    // Copied, not shared: the request's texts are freed by the thread that made them.
    if (!m_queue.push(recordBytes(fields), [&](char *to) { writeRecord(to, head, fields); }))
        ++m_dropped;
}

// Appends one JSON object to out. Client and Context are replaced by their keyed hash, so neither
// raw text is written; the room passed to RecordWriter is reckoned from exactly the fields
// written.
void CaptureRecorder::encode(const RecordView &record, QByteArray &out) const
{
    const RecordHead &head = record.head;
    const Fields &fields = record.fields;
    if (record.has(IsMarker)) {
        // Nothing of the message itself: no user, no sealed password, no token, no client.
        RecordWriter marker(out, RecordWriter::FixedRoom + RecordWriter::roomFor(fields[Gateway]));
        marker.put('{');
        marker.field("v", 1);
        marker.field("type", u"session");
        marker.field("gateway", fields[Gateway]);
        marker.field("session", record.has(SessionStart) ? u"start" : u"stop");
        marker.boolean("inSession", record.has(InSession));
        marker.field("sentMs", head.sentMs);
        marker.time("sent", head.sentMs);
        marker.close();
        return;
    }
    // Rounded to whole microseconds: 1,234,567 ns becomes 1235 µs, which is 1.235 ms.
    const double elapsedMs = double(qRound64(double(head.elapsedNs) / 1e3)) / 1000.0;
    const QString &context = hashedContext(fields[Client], fields[Context]);
    qsizetype room = RecordWriter::FixedRoom + RecordWriter::roomFor(context);
    for (int i = 0; i < FieldCount; ++i) {
        if (i != Client && i != Context)
            room += RecordWriter::roomFor(fields[i]);
    }
    RecordWriter json(out, room);
    json.put('{');
    json.field("v", 1);
    json.field("type", u"request");
    json.field("gateway", fields[Gateway]);
    json.field("kind", fields[Kind]);
    json.field("class", fields[Class]);
    json.field("kindCode", head.kindValue);
    json.field("operation", head.operation);
    json.boolean("waited", record.has(Waited));
    json.field("deadlineMs", head.deadlineMs);
    json.field("context", context);
    json.field("ci", fields[Ci]);
    json.field("tag", fields[Tag]);
    json.field("term", fields[Term]);
    json.field("key", fields[Key]);
    json.field("vondrel", fields[Vondrel]);
    json.field("server", fields[Server]);
    json.boolean("inSession", record.has(InSession));
    json.field("sentMs", head.sentMs);
    json.time("sent", head.sentMs);
    json.field("answeredBy", fields[AnsweredBy]);
    json.decimal("elapsedMs", elapsedMs);
    json.text("request", fields[Request], record.has(RequestCut));
    if (!fields[User].isEmpty())
        json.field("user", fields[User]);
    if (record.has(Replied)) {
        json.field("outcome", u"replied");
        json.key("reply");
        json.put('{');
        json.field("status", head.status);
        json.field("subStatus", head.subStatus);
        json.field("vondrel", fields[ReplyVondrel]);
        json.field("server", fields[ReplyServer]);
        json.text("text", fields[ReplyText], record.has(TextCut));
        if (!fields[ErrorText].isEmpty())
            json.field("errorText", fields[ErrorText]);
        json.close();
        json.put(',');
    } else {
        json.field("outcome", u"noReply");
    }
    json.close();
}

void CaptureRecorder::marker(const QString &gatewayKey, bool start, bool inSession)
{
    // A marker goes for any gateway some spec names, whatever the spec's kind or class.
    bool any = false;
    for (const Spec &spec : m_settings.specs)
        any = any || spec.gatewayKey == gatewayKey;
    if (!any)
        return;
    RecordHead head;
    head.flags = IsMarker | (start ? SessionStart : 0) | (inSession ? InSession : 0);
    head.sentMs = QDateTime::currentMSecsSinceEpoch();
    Fields fields;
    // Only the gateway text is set; start or stop and inSession travel in the flags.
    fields[Gateway] = gatewayKey;
    if (!m_queue.push(recordBytes(fields), [&](char *to) { writeRecord(to, head, fields); }))
        ++m_dropped;
}

// Makes sure each gateway named by the specs has its stream; a gateway named by several specs is
// checked once. True only when every one exists or was made.
bool CaptureRecorder::ensureStreams()
{
    if (!m_jetStream)
        return false;
    bool all = true;
    QStringList made;
    for (const Spec &spec : std::as_const(m_settings.specs)) {
        if (made.contains(spec.gatewayKey))
            continue;
        const QByteArray name = streamName(spec.gatewayKey).toUtf8();
        jsStreamInfo *info = nullptr;
        jsErrCode code = jsErrCode(0);
        natsStatus status = js_GetStreamInfo(&info, m_jetStream.get(), name.constData(), nullptr, &code);
        if (status == NATS_OK) {
            // There already, perhaps with limits an operator set: used as it is.
            jsStreamInfo_Destroy(info);
            made.append(spec.gatewayKey);
            continue;
        }
        // Only a stream that is not there is made. A server that does not answer is asked again later:
        // each question waits up to two seconds, and a stopping qdxd waits for the one in hand.
        if (status == NATS_NOT_FOUND || code == JSStreamNotFoundErr) {
            const QByteArray subjects = "qdx." + spec.gatewayKey.toUtf8() + ".capture.>";
            const char *subjectList[] = {subjects.constData()};
            jsStreamConfig config;
            jsStreamConfig_Init(&config);
            config.Name = name.constData();
            config.Description = "Requests and replies a qdxd gateway carried (qdxd --record)";
            config.Subjects = subjectList;
            config.SubjectsLen = 1;
            config.Retention = js_LimitsPolicy;
            config.Discard = js_DiscardOld;
            config.Storage = js_FileStorage;
            // MaxAge is in nanoseconds, so 86400 seconds becomes 86,400,000,000,000.
            config.MaxAge = m_settings.maxAgeSeconds * 1000 * 1000 * 1000;
            config.MaxBytes = m_settings.maxBytes;
            config.Replicas = std::max(1, m_settings.replicas);
            info = nullptr;
            status = js_AddStream(&info, m_jetStream.get(), &config, nullptr, &code);
            if (status == NATS_OK) {
                qCInfo(lcCapture).noquote() << "recording gateway" << spec.gatewayKey << "on stream" << name
                                            << QStringLiteral("(%1 %2, %3 h, %4 MiB)")
                                                   .arg(config.Replicas)
                                                   .arg(config.Replicas == 1 ? "copy" : "copies")
                                                   .arg(m_settings.maxAgeSeconds / 3600.0)
                                                   .arg(m_settings.maxBytes / (1024 * 1024));
                jsStreamInfo_Destroy(info);
                made.append(spec.gatewayKey);
                continue;
            }
        }
        // Said once for each reason, not at every try.
        QString problem = Nats::errorText(status);
        if (code == JSInsufficientResourcesErr || problem.contains(QLatin1String("insufficient")))
            problem += QStringLiteral(" (the servers' JetStream store must hold --capture-max-mib %1 more)")
                           .arg(m_settings.maxBytes / (1024 * 1024));
        if (m_streamProblems.value(spec.gatewayKey) != problem)
            qCWarning(lcCapture).noquote() << "the capture stream" << name << "cannot be made now:" << problem
                                           << "(captures are dropped and counted until it can)";
        m_streamProblems.insert(spec.gatewayKey, problem);
        all = false;
    }
    return all;
}

void CaptureRecorder::run()
{
    qint64 nextTryNs = 0;
    // Far enough in the past that the loop starts idle, and halved so that startNs - lastRecordNs
    // cannot overflow.
    qint64 lastRecordNs = std::numeric_limits<qint64>::min() / 2;
    CaptureQueue::Blocks taken;
    for (;;) {
        const qint64 batchNs = qint64(m_settings.batchMs) * 1000000;
        const qint64 startNs = steadyNs();
        // The wait ends at the earliest batch due time, or at StreamRetryMs from now when no batch
        // is open.
        qint64 dueNs = startNs + qint64(StreamRetryMs) * 1000000;
        for (const Batch &batch : m_batches)
            dueNs = std::min(dueNs, batch.dueNs);
        // While batches wait for their time, or records came lately, the thread looks again after a
        // batch's time and only a batch's worth of records wakes it early. Idle, the first record
        // wakes it.
        const bool busy = !m_batches.empty() || startNs - lastRecordNs < qint64(IdleAfterMs) * 1000000;
        // With batchMs 50, no batch open and a record taken 200 ms ago, the thread waits at most
        // 50 ms. It lingers, so writers do not wake it for each record.
        if (m_batches.empty() && busy)
            dueNs = std::min(dueNs, startNs + batchNs);
        qint64 firstNs = 0;
        const bool stopping =
            m_queue.take(taken, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)), busy, &firstNs);
        // Not while stopping, nor without a server: the questions would only wait out their time.
        if (!stopping && !m_streamReady && steadyNs() >= nextTryNs
            && natsConnection_Status(m_connection.get()) == NATS_CONN_STATUS_CONNECTED) {
            m_streamReady = ensureStreams();
            nextTryNs = steadyNs() + qint64(StreamRetryMs) * 1000000;
        }
        const qint64 nowNs = steadyNs();
        // Only a take that brought records keeps the loop busy for IdleAfterMs more.
        if (firstNs != 0)
            lastRecordNs = nowNs;
        // A batch begun now is due a batch's time after the first of these records was written: the
        // time they waited to be taken counts.
        const qint64 newDueNs = (firstNs != 0 ? firstNs : nowNs) + batchNs;
        CaptureQueue::forEach(taken,
                              [&](const char *data, qsizetype bytes) { gather(RecordView(data, bytes), newDueNs); });
        m_queue.recycle(taken);
        // What waited long enough goes now; on stopping, all of it.
        for (Batch &batch : m_batches) {
            // Sending sets a batch's records to 0, so the next two steps keep its buffer and
            // remove it.
            if (batch.records > 0 && (stopping || batch.dueNs <= nowNs))
                send(batch);
        }
        for (Batch &batch : m_batches) {
            if (batch.records == 0)
                keepBuffer(batch);
        }
        m_batches.erase(
            std::remove_if(m_batches.begin(), m_batches.end(), [](const Batch &batch) { return batch.records == 0; }),
            m_batches.end());
        if (stopping)
            return;
    }
}

void CaptureRecorder::gather(const RecordView &record, qint64 newDueNs)
{
    // Until the stream exists, each record is counted as dropped rather than held.
    if (!m_streamReady) {
        ++m_dropped;
        return;
    }
    // Records in a row mostly share a subject: made again only when it changes.
    const bool marker = record.has(IsMarker);
    const std::array<QStringView, 3> words = {
        record.fields[Gateway], marker ? QStringView(u"session") : record.fields[Kind],
        marker ? (record.has(SessionStart) ? QStringView(u"start") : QStringView(u"stop")) : record.fields[Class]};
    // The subject is built again only when gateway, kind or class differ from the previous
    // record's.
    if (m_lastSubject.isEmpty() || m_lastSubjectOf[0] != words[0] || m_lastSubjectOf[1] != words[1]
        || m_lastSubjectOf[2] != words[2]) {
        m_lastSubjectOf = {words[0].toString(), words[1].toString(), words[2].toString()};
        m_lastSubject = subject(m_lastSubjectOf[0], m_lastSubjectOf[1], m_lastSubjectOf[2]);
    }
    const QByteArray &recordSubject = m_lastSubject;
    auto found = std::find_if(m_batches.begin(), m_batches.end(),
                              [&](const Batch &batch) { return batch.subject == recordSubject; });
    if (found == m_batches.end()) {
        // With openBatches at 8, a record for a ninth subject first sends the batch due soonest
        // and frees its place.
        if (qsizetype(m_batches.size()) >= m_settings.openBatches) {
            // Too many subjects at once: the oldest batch goes now to make room.
            auto oldest = std::min_element(m_batches.begin(), m_batches.end(),
                                           [](const Batch &a, const Batch &b) { return a.dueNs < b.dueNs; });
            send(*oldest);
            keepBuffer(*oldest);
            m_batches.erase(oldest);
        }
        // A new batch takes the spare buffer; its due time is set when its first record is counted
        // below.
        m_batches.push_back(Batch{recordSubject, std::exchange(m_spareBuffer, {}), 0, 0});
        found = m_batches.end() - 1;
    }
    Batch &batch = *found;
    const qsizetype before = batch.data.size();
    encode(record, batch.data);
    batch.data += '\n';
    // With a 1 MiB limit, a batch at 1,000,000 bytes and a 100,000-byte line, the batch goes
    // without the line, and the line alone starts it again. send reset records to 0, so the line
    // counts as a first record with a fresh due time. A single line over the limit in an empty
    // batch is not split; it goes as it is below.
    if (batch.records > 0 && batch.data.size() > m_maxBatchBytes) {
        // This record would make the message too large: the batch goes without it, it starts the next.
        const QByteArray record = batch.data.mid(before);
        batch.data.truncate(before);
        send(batch);
        batch.data = record;
    }
    if (batch.records++ == 0)
        batch.dueNs = newDueNs;
    // Full by records or by bytes: the batch goes at once instead of waiting for its time.
    if (batch.records >= m_settings.batchRecords || batch.data.size() >= m_maxBatchBytes)
        send(batch);
}

void CaptureRecorder::keepBuffer(Batch &batch)
{
    // A batch's buffer grows to a message's size; the next batch starts with it rather than growing
    // its own again. Not one a huge record made room for: that one goes.
    if (batch.data.capacity() > m_spareBuffer.capacity() && batch.data.capacity() <= 2 * m_maxBatchBytes) {
        m_spareBuffer = std::move(batch.data);
        m_spareBuffer.resize(0);
    }
}

void CaptureRecorder::send(Batch &batch)
{
    // Records are taken first, so a batch counts as sent or dropped, never both, and its due time
    // restarts with its next record.
    const int records = std::exchange(batch.records, 0);
    const qint64 bytes = batch.data.size();
    // The window is checked in batches and bytes; a batch over it is dropped whole, never queued.
    if (!m_streamReady || m_inFlight.load() >= m_settings.window
        || m_inFlightBytes.load() + bytes > m_settings.windowBytes) {
        m_dropped += quint64(records);
    } else {
        // Taken before publishing, because the acknowledgement that gives it back can come at any
        // time after; a publish that fails gives it back here.
        ++m_inFlight;
        m_inFlightBytes += bytes;
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = m_settings.ackWaitMs;
        const natsStatus status =
            js_PublishAsync(m_jetStream.get(), batch.subject.constData(), batch.data.constData(), int(bytes), &options);
        if (status != NATS_OK) {
            --m_inFlight;
            m_inFlightBytes -= bytes;
            m_dropped += quint64(records);
        }
    }
    // Cleared but not freed, so the batch's buffer keeps its room.
    batch.data.resize(0);
}

// Called by the NATS client for each asynchronous publish of send, acknowledged or failed.
void CaptureRecorder::onAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure)
{
    auto *self = static_cast<CaptureRecorder *>(closure);
    // One line a record (lines of hundreds of bytes: memchr jumps from one to the next).
    const int bytes = natsMsg_GetDataLength(message);
    const char *data = natsMsg_GetData(message);
    quint64 records = 0;
    for (const char *end = data + bytes;
         (data = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)))) != nullptr; ++data)
        ++records;
    if (ack && !error) {
        self->m_recorded += records;
    } else {
        self->m_failed += records;
        // No stream takes the subject (deleted, or JetStream lost its state): made again on the next try.
        if (error && error->Err == NATS_NO_RESPONDERS)
            self->m_streamReady = false;
    }
    // Gives back the window send took for this batch; the message's length is the batch's byte
    // count.
    self->m_inFlightBytes -= bytes;
    --self->m_inFlight;
    natsMsg_Destroy(message);
}

CaptureRecorder::Counts CaptureRecorder::counts() const
{
    // streamReady tells whether records are currently reaching a stream or being dropped.
    Counts counts;
    counts.recorded = m_recorded;
    counts.dropped = m_dropped;
    counts.failed = m_failed;
    counts.streamReady = m_streamReady;
    return counts;
}
