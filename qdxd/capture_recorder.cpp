#include "qdxd/capture_recorder.h"

#include "gateway/host/host_reply.h"
#include "gateway/wire/wire_message.h"

#include <sodium.h>

#include <QDateTime>
#include <QLocale>
#include <QLoggingCategory>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string_view>

Q_LOGGING_CATEGORY(lcCapture, "qdxd.capture")

namespace {
constexpr int StreamRetryMs = 3000;
constexpr const char *KindTokens[] = {"qdx", "zeb", "private", "share", "status", "listdev", "srv"};

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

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

QString isoTime(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
}

// JSON written by hand, straight into the batch: a record is made for every request, and a generic
// document, or an append a piece, costs several times more than the record itself. The room for the
// worst case is made first and what is left of it cut off at the end.
class RecordWriter final
{
public:
    // At most six bytes a UTF-16 unit ("\u001f"; UTF-8 takes at most three), and the quotes.
    static qsizetype roomFor(QStringView text) { return 6 * text.size() + 2; }
    // Room for field names, numbers, times and punctuation of one record, besides its texts.
    static constexpr qsizetype FixedRoom = 1024;

    RecordWriter(QByteArray &out, qsizetype room)
        : m_out(out)
    {
        const qsizetype before = out.size();
        out.resize(before + room);
        m_at = out.data() + before;
        m_end = out.data() + out.size();
    }
    ~RecordWriter() { m_out.truncate(m_at - m_out.constData()); }
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    void put(char c) { *m_at++ = c; }
    void raw(std::string_view text)
    {
        std::memcpy(m_at, text.data(), text.size());
        m_at += text.size();
    }
    void key(std::string_view name)
    {
        put('"');
        raw(name);
        raw("\":");
    }
    void string(QStringView text);
    void field(std::string_view name, QStringView text)
    {
        key(name);
        string(text);
        put(',');
    }
    void field(std::string_view name, qint64 value)
    {
        key(name);
        m_at = std::to_chars(m_at, m_end, value).ptr;
        put(',');
    }
    // The shortest digits that read back as the same number, never an exponent (as QByteArray::number
    // with 'f' and QLocale::FloatingPointShortest writes it).
    void decimal(std::string_view name, double value)
    {
        key(name);
        if (value == 0 || !std::isfinite(value)) // no "-0"; a time is always finite
            put('0');
        else if (const auto written = std::to_chars(m_at, m_at + 400, value, std::chars_format::fixed);
                 written.ec == std::errc())
            m_at = written.ptr;
        else
            put('0');
        put(',');
    }
    void boolean(std::string_view name, bool value)
    {
        key(name);
        raw(value ? "true," : "false,");
    }
    // A text as recorded: cut at the limit (then flagged under `name`Cut).
    void text(std::string_view name, const QString &text)
    {
        if (text.size() <= CaptureRecorder::MaxRecordedText) {
            field(name, text);
            return;
        }
        field(name, QStringView(text).left(CaptureRecorder::MaxRecordedText));
        put('"');
        raw(name);
        raw("Cut\":true,");
    }
    // "2026-12-15T00:11:43.123Z", as isoTime writes it.
    void time(std::string_view name, qint64 epochMs);
    // Ends an object whose last member left a comma.
    void close()
    {
        if (m_at[-1] == ',')
            --m_at;
        put('}');
    }

private:
    QByteArray &m_out;
    char *m_at = nullptr;
    char *m_end = nullptr;
};

void RecordWriter::string(QStringView text)
{
    static constexpr char Hex[] = "0123456789abcdef";
    char *to = m_at;
    *to++ = '"';
    const char16_t *at = text.utf16();
    const char16_t *end = at + text.size();
    while (at != end) {
        const char16_t c = *at++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *to++ = char(c);
                continue;
            }
            *to++ = '\\';
            switch (c) {
            case u'"':
                *to++ = '"';
                break;
            case u'\\':
                *to++ = '\\';
                break;
            case u'\n':
                *to++ = 'n';
                break;
            case u'\r':
                *to++ = 'r';
                break;
            case u'\t':
                *to++ = 't';
                break;
            default:
                *to++ = 'u';
                *to++ = '0';
                *to++ = '0';
                *to++ = Hex[c >> 4];
                *to++ = Hex[c & 15];
            }
        } else if (c < 0x800) {
            *to++ = char(0xc0 | (c >> 6));
            *to++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && at != end && QChar::isLowSurrogate(*at)) {
            const char32_t point = QChar::surrogateToUcs4(c, *at++);
            *to++ = char(0xf0 | (point >> 18));
            *to++ = char(0x80 | ((point >> 12) & 0x3f));
            *to++ = char(0x80 | ((point >> 6) & 0x3f));
            *to++ = char(0x80 | (point & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            // A surrogate without its other half, as QString::toUtf8 writes it.
            *to++ = '?';
        } else {
            *to++ = char(0xe0 | (c >> 12));
            *to++ = char(0x80 | ((c >> 6) & 0x3f));
            *to++ = char(0x80 | (c & 0x3f));
        }
    }
    *to++ = '"';
    m_at = to;
}

void RecordWriter::time(std::string_view name, qint64 epochMs)
{
    constexpr qint64 DayMs = 86400000;
    constexpr qint64 Year10000Ms = 253402300800000; // dates of four-digit years only
    key(name);
    if (epochMs < 0 || epochMs >= Year10000Ms) {
        string(isoTime(epochMs).left(40));
        put(',');
        return;
    }
    // Days since 1970 to a civil date (proleptic Gregorian), as in H. Hinnant's civil_from_days.
    const qint64 days = epochMs / DayMs + 719468;
    const qint64 msOfDay = epochMs % DayMs;
    const qint64 era = days / 146097;
    const qint64 dayOfEra = days - era * 146097;
    const qint64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const qint64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const qint64 monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = int(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = int(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const int year = int(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    const auto two = [](char *to, int value) {
        to[0] = char('0' + value / 10);
        to[1] = char('0' + value % 10);
    };
    char text[] = "\"0000-00-00T00:00:00.000Z\",";
    text[1] = char('0' + year / 1000);
    text[2] = char('0' + year / 100 % 10);
    two(text + 3, year % 100);
    two(text + 6, month);
    two(text + 9, day);
    two(text + 12, int(msOfDay / 3600000));
    two(text + 15, int(msOfDay / 60000 % 60));
    two(text + 18, int(msOfDay / 1000 % 60));
    const int ms = int(msOfDay % 1000);
    text[21] = char('0' + ms / 100);
    two(text + 22, ms % 100);
    raw(std::string_view(text, sizeof text - 1));
}
} // namespace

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
    qint64 endNs = 0;
    QString answeredBy = QStringLiteral("simulation");
    std::atomic_bool done{false};
};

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
    return kind < 0 || kind >= qint64(std::size(KindTokens)) ? tokens[std::size(KindTokens)] : tokens[kind];
}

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
    QString token = trimmed.left(64).toLower();
    for (QChar &c : token) {
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_'))
            c = u'_';
    }
    return token;
}

QString CaptureRecorder::streamName(const QString &gatewayKey)
{
    return QStringLiteral("QDX_CAPTURE_") + gatewayKey.toUpper();
}

QByteArray CaptureRecorder::subject(const QString &gatewayKey, const QString &kind, const QString &serverClass)
{
    return "qdx." + gatewayKey.toUtf8() + ".capture." + kind.toUtf8() + '.' + serverClass.toUtf8();
}

CaptureRecorder::CaptureRecorder(Nats::Connection connection, Settings settings)
    : m_settings(std::move(settings))
    , m_connection(std::move(connection))
{
    m_hashKey.resize(crypto_generichash_KEYBYTES);
    randombytes_buf(m_hashKey.data(), size_t(m_hashKey.size()));
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 2000;
    // The library's own window is wider than ours, so a publish never stalls in it.
    options.PublishAsync.MaxPending = m_settings.window * 2;
    options.PublishAsync.AckHandler = &CaptureRecorder::onAck;
    options.PublishAsync.AckHandlerClosure = this;
    options.PublishAsync.StallWait = 1;
    jsCtx *context = nullptr;
    if (natsConnection_JetStream(&context, m_connection.get(), &options) == NATS_OK)
        m_jetStream.reset(context);
    // A batch fits in one message of the server's.
    const int64_t maxPayload = m_connection ? natsConnection_GetMaxPayload(m_connection.get()) : 0;
    m_maxBatchBytes = maxPayload > 0 ? std::min<qint64>(m_settings.batchBytes, maxPayload) : m_settings.batchBytes;
    m_thread = std::thread([this] { run(); });
}

CaptureRecorder::~CaptureRecorder()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    if (m_jetStream) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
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
    for (const Spec &spec : m_settings.specs) {
        if (spec.gatewayKey == gatewayKey && (spec.kind.isEmpty() || spec.kind == kind)
            && (spec.serverClass.isEmpty() || spec.serverClass == serverClass))
            return true;
    }
    return false;
}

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
    if (m_settings.recordUsers)
        pending->userId = userId;
    pending->sentMs = QDateTime::currentMSecsSinceEpoch();
    pending->startNs = steadyNs();
    return pending;
}

void CaptureRecorder::answeredBy(Pending &pending, const QString &who)
{
    pending.answeredBy = who;
}

const QString &CaptureRecorder::hashedContext(const Pending &pending) const
{
    HashedContext &slot =
        m_hashedContexts[(qHash(pending.client) ^ (qHash(pending.context) * 31)) % m_hashedContexts.size()];
    if (slot.hash.isEmpty() || slot.client != pending.client || slot.context != pending.context)
        slot = {pending.client, pending.context, contextHash(pending.client, pending.context)};
    return slot.hash;
}

QString CaptureRecorder::contextHash(const QString &client, const QString &context) const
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
    if (!pending || pending->done.exchange(true))
        return;
    pending->endNs = steadyNs();
    Item item;
    item.pending = pending;
    qint64 bytes = 2 * (pending->request.size() + pending->ci.size() + pending->key.size()) + 512;
    if (reply) {
        item.replied = true;
        item.status = reply->status;
        item.subStatus = reply->subStatus;
        item.text = reply->text;
        item.vondrel = reply->vondrel;
        item.server = reply->server;
        item.errorText = reply->errorText;
        bytes += 2 * (reply->text.size() + reply->errorText.size());
    }
    enqueue(std::move(item), bytes);
}

void CaptureRecorder::encode(const Item &item, QByteArray &out) const
{
    const Pending *pending = item.pending.get();
    const double elapsedMs = double(qRound64(double(pending->endNs - pending->startNs) / 1e3)) / 1000.0;
    const QString &context = hashedContext(*pending);
    const QStringView errorText = QStringView(item.errorText).left(4096);
    const QStringView request = QStringView(pending->request).left(MaxRecordedText);
    const QStringView text = QStringView(item.text).left(MaxRecordedText);
    qsizetype room = RecordWriter::FixedRoom;
    for (const QStringView field :
         {QStringView(pending->gatewayKey), QStringView(pending->kind), QStringView(pending->serverClass),
          QStringView(context), QStringView(pending->ci), QStringView(pending->tag), QStringView(pending->term),
          QStringView(pending->key), QStringView(pending->vondrel), QStringView(pending->server),
          QStringView(pending->answeredBy), request, QStringView(pending->userId), QStringView(item.vondrel),
          QStringView(item.server), text, errorText})
        room += RecordWriter::roomFor(field);
    RecordWriter record(out, room);
    record.put('{');
    record.field("v", 1);
    record.field("type", u"request");
    record.field("gateway", pending->gatewayKey);
    record.field("kind", pending->kind);
    record.field("class", pending->serverClass);
    record.field("kindCode", pending->kindValue);
    record.field("operation", pending->operation);
    record.boolean("waited", pending->waited);
    record.field("deadlineMs", pending->deadlineMs);
    record.field("context", context);
    record.field("ci", pending->ci);
    record.field("tag", pending->tag);
    record.field("term", pending->term);
    record.field("key", pending->key);
    record.field("vondrel", pending->vondrel);
    record.field("server", pending->server);
    record.boolean("inSession", pending->inSession);
    record.field("sentMs", pending->sentMs);
    record.time("sent", pending->sentMs);
    record.field("answeredBy", pending->answeredBy);
    record.decimal("elapsedMs", elapsedMs);
    record.text("request", pending->request);
    if (!pending->userId.isEmpty())
        record.field("user", pending->userId);
    if (item.replied) {
        record.field("outcome", u"replied");
        record.key("reply");
        record.put('{');
        record.field("status", item.status);
        record.field("subStatus", item.subStatus);
        record.field("vondrel", item.vondrel);
        record.field("server", item.server);
        record.text("text", item.text);
        if (!errorText.isEmpty())
            record.field("errorText", errorText);
        record.close();
        record.put(',');
    } else {
        record.field("outcome", u"noReply");
    }
    record.close();
}

void CaptureRecorder::marker(const QString &gatewayKey, bool start, bool inSession)
{
    const QString what = start ? QStringLiteral("start") : QStringLiteral("stop");
    bool any = false;
    for (const Spec &spec : m_settings.specs)
        any = any || spec.gatewayKey == gatewayKey;
    if (!any)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Nothing of the message itself: no user, no sealed password, no token, no client.
    Item item;
    item.subject = subject(gatewayKey, QStringLiteral("session"), what);
    {
        RecordWriter record(item.data, RecordWriter::FixedRoom + RecordWriter::roomFor(gatewayKey));
        record.put('{');
        record.field("v", 1);
        record.field("type", u"session");
        record.field("gateway", gatewayKey);
        record.field("session", what);
        record.boolean("inSession", inSession);
        record.field("sentMs", now);
        record.time("sent", now);
        record.close();
    }
    const qint64 bytes = item.subject.size() + item.data.size();
    enqueue(std::move(item), bytes);
}

void CaptureRecorder::enqueue(Item item, qint64 bytes)
{
    bool wake = false;
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping || qsizetype(m_queue.size()) >= m_settings.queue
            || m_queueBytes + bytes > m_settings.queueBytes) {
            ++m_dropped;
            return;
        }
        // The thread is woken for the first record, and while it waits for a batch's time only when
        // a batch's worth is waiting: not once a request.
        const bool wasEmpty = m_queue.empty();
        const bool wasBelow = qsizetype(m_queue.size()) < m_settings.batchRecords && m_queueBytes < m_maxBatchBytes;
        m_queueBytes += bytes;
        m_queue.push_back(std::move(item));
        m_queueItemBytes.push_back(bytes);
        wake =
            (wasEmpty && !m_lingering)
            || (wasBelow && (qsizetype(m_queue.size()) >= m_settings.batchRecords || m_queueBytes >= m_maxBatchBytes));
    }
    if (wake)
        m_wake.notify_one();
}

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
    std::deque<Item> taken;
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock lock(m_mutex);
            qint64 dueNs = steadyNs() + qint64(StreamRetryMs) * 1000000;
            for (const Batch &batch : m_batches)
                dueNs = std::min(dueNs, batch.dueNs);
            m_lingering = !m_batches.empty();
            const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs));
            m_wake.wait_until(lock, due, [this] {
                return m_stopping || (!m_lingering && !m_queue.empty())
                       || qsizetype(m_queue.size()) >= m_settings.batchRecords || m_queueBytes >= m_maxBatchBytes;
            });
            m_lingering = false;
            stopping = m_stopping;
            taken.swap(m_queue);
            m_queueItemBytes.clear();
            m_queueBytes = 0;
        }
        if (!m_streamReady && steadyNs() >= nextTryNs) {
            m_streamReady = ensureStreams();
            nextTryNs = steadyNs() + qint64(StreamRetryMs) * 1000000;
        }
        const qint64 nowNs = steadyNs();
        for (Item &item : taken)
            gather(item, nowNs);
        taken.clear();
        // What waited long enough goes now; on stopping, all of it.
        for (Batch &batch : m_batches) {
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

void CaptureRecorder::gather(Item &item, qint64 nowNs)
{
    if (!m_streamReady) {
        ++m_dropped;
        return;
    }
    if (item.pending) {
        // Requests in a row mostly share a subject: made again only when it changes.
        const Pending &pending = *item.pending;
        if (m_lastSubject.isEmpty() || m_lastSubjectOf[0] != pending.gatewayKey || m_lastSubjectOf[1] != pending.kind
            || m_lastSubjectOf[2] != pending.serverClass) {
            m_lastSubject = subject(pending.gatewayKey, pending.kind, pending.serverClass);
            m_lastSubjectOf = {pending.gatewayKey, pending.kind, pending.serverClass};
        }
        item.subject = m_lastSubject;
    }
    auto found = std::find_if(m_batches.begin(), m_batches.end(),
                              [&](const Batch &batch) { return batch.subject == item.subject; });
    if (found == m_batches.end()) {
        if (qsizetype(m_batches.size()) >= m_settings.openBatches) {
            // Too many subjects at once: the oldest batch goes now to make room.
            auto oldest = std::min_element(m_batches.begin(), m_batches.end(),
                                           [](const Batch &a, const Batch &b) { return a.dueNs < b.dueNs; });
            send(*oldest);
            keepBuffer(*oldest);
            m_batches.erase(oldest);
        }
        m_batches.push_back(Batch{item.subject, std::exchange(m_spareBuffer, {}), 0, 0});
        found = m_batches.end() - 1;
    }
    Batch &batch = *found;
    const qsizetype before = batch.data.size();
    if (item.pending)
        encode(item, batch.data);
    else
        batch.data += item.data;
    batch.data += '\n';
    if (batch.records > 0 && batch.data.size() > m_maxBatchBytes) {
        // This record would make the message too large: the batch goes without it, it starts the next.
        const QByteArray record = batch.data.mid(before);
        batch.data.truncate(before);
        send(batch);
        batch.data = record;
    }
    if (batch.records++ == 0)
        batch.dueNs = nowNs + qint64(m_settings.batchMs) * 1000000;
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
    const int records = std::exchange(batch.records, 0);
    const qint64 bytes = batch.data.size();
    if (!m_streamReady || m_inFlight.load() >= m_settings.window
        || m_inFlightBytes.load() + bytes > m_settings.windowBytes) {
        m_dropped += quint64(records);
    } else {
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
    batch.data.resize(0);
}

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
    self->m_inFlightBytes -= bytes;
    --self->m_inFlight;
    natsMsg_Destroy(message);
}

CaptureRecorder::Counts CaptureRecorder::counts() const
{
    Counts counts;
    counts.recorded = m_recorded;
    counts.dropped = m_dropped;
    counts.failed = m_failed;
    counts.streamReady = m_streamReady;
    return counts;
}
