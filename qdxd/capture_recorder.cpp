#include "qdxd/capture_recorder.h"

#include "gateway/host/host_reply.h"
#include "gateway/wire/wire_message.h"

#include <sodium.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <chrono>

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

// A text as recorded: cut at the limit (then flagged under `name`Cut).
void putText(QJsonObject &object, const char *name, const QString &text)
{
    if (text.size() <= CaptureRecorder::MaxRecordedText) {
        object.insert(QLatin1String(name), text);
        return;
    }
    object.insert(QLatin1String(name), text.left(CaptureRecorder::MaxRecordedText));
    object.insert(QLatin1String(name) + QLatin1String("Cut"), true);
}

QString isoTime(qint64 epochMs)
{
    return QDateTime::fromMSecsSinceEpoch(epochMs, Qt::UTC).toString(Qt::ISODateWithMs);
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
    if (kind < 0 || kind >= qint64(std::size(KindTokens)))
        return QStringLiteral("other");
    return QLatin1String(KindTokens[kind]);
}

QString CaptureRecorder::classToken(const QString &serverClass)
{
    // One subject token whatever the client wrote: lower case, '_' for what a token cannot hold;
    // no class (or "*") is "_".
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

std::shared_ptr<CaptureRecorder::Pending> CaptureRecorder::begin(const QString &gatewayKey, const Wire::Message &request,
                                                                 bool inSession, const QString &userId) const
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

QByteArray CaptureRecorder::encode(const Item &item) const
{
    if (!item.pending)
        return item.data;
    const Pending *pending = item.pending.get();
    const double elapsedMs = double(pending->endNs - pending->startNs) / 1e6;
    QJsonObject record{
        {QStringLiteral("v"), 1},
        {QStringLiteral("type"), QStringLiteral("request")},
        {QStringLiteral("gateway"), pending->gatewayKey},
        {QStringLiteral("kind"), pending->kind},
        {QStringLiteral("class"), pending->serverClass},
        {QStringLiteral("kindCode"), pending->kindValue},
        {QStringLiteral("operation"), pending->operation},
        {QStringLiteral("waited"), pending->waited},
        {QStringLiteral("deadlineMs"), pending->deadlineMs},
        {QStringLiteral("context"), contextHash(pending->client, pending->context)},
        {QStringLiteral("ci"), pending->ci},
        {QStringLiteral("tag"), pending->tag},
        {QStringLiteral("term"), pending->term},
        {QStringLiteral("key"), pending->key},
        {QStringLiteral("vondrel"), pending->vondrel},
        {QStringLiteral("server"), pending->server},
        {QStringLiteral("inSession"), pending->inSession},
        {QStringLiteral("sentMs"), pending->sentMs},
        {QStringLiteral("sent"), isoTime(pending->sentMs)},
        {QStringLiteral("answeredBy"), pending->answeredBy},
        {QStringLiteral("elapsedMs"), qRound64(elapsedMs * 1000) / 1000.0},
    };
    putText(record, "request", pending->request);
    if (!pending->userId.isEmpty())
        record.insert(QStringLiteral("user"), pending->userId);
    if (item.replied) {
        QJsonObject answer{
            {QStringLiteral("status"), item.status},
            {QStringLiteral("subStatus"), item.subStatus},
            {QStringLiteral("vondrel"), item.vondrel},
            {QStringLiteral("server"), item.server},
        };
        putText(answer, "text", item.text);
        if (!item.errorText.isEmpty())
            answer.insert(QStringLiteral("errorText"), item.errorText.left(4096));
        record.insert(QStringLiteral("reply"), answer);
        record.insert(QStringLiteral("outcome"), QStringLiteral("replied"));
    } else {
        record.insert(QStringLiteral("outcome"), QStringLiteral("noReply"));
    }
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

void CaptureRecorder::marker(const QString &gatewayKey, bool start, bool inSession)
{
    const QString kind = QStringLiteral("session");
    const QString what = start ? QStringLiteral("start") : QStringLiteral("stop");
    bool any = false;
    for (const Spec &spec : m_settings.specs)
        any = any || spec.gatewayKey == gatewayKey;
    if (!any)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Nothing of the message itself: no user, no sealed password, no token, no client.
    const QJsonObject record{
        {QStringLiteral("v"), 1},
        {QStringLiteral("type"), QStringLiteral("session")},
        {QStringLiteral("gateway"), gatewayKey},
        {QStringLiteral("session"), what},
        {QStringLiteral("inSession"), inSession},
        {QStringLiteral("sentMs"), now},
        {QStringLiteral("sent"), isoTime(now)},
    };
    Item item;
    item.subject = subject(gatewayKey, kind, what);
    item.data = QJsonDocument(record).toJson(QJsonDocument::Compact);
    const qint64 bytes = item.subject.size() + item.data.size();
    enqueue(std::move(item), bytes);
}

void CaptureRecorder::enqueue(Item item, qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_stopping || qsizetype(m_queue.size()) >= m_settings.queue || m_queueBytes + bytes > m_settings.queueBytes) {
            ++m_dropped;
            return;
        }
        m_queueBytes += bytes;
        m_queue.push_back(std::move(item));
        m_queueItemBytes.push_back(bytes);
    }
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
    for (;;) {
        Item item;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(StreamRetryMs),
                            [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) {
                m_dropped += m_queue.size();
                m_queue.clear();
                m_queueItemBytes.clear();
                return;
            }
            if (!m_streamReady && steadyNs() >= nextTryNs) {
                lock.unlock();
                m_streamReady = ensureStreams();
                nextTryNs = steadyNs() + qint64(StreamRetryMs) * 1000000;
                lock.lock();
            }
            if (m_queue.empty())
                continue;
            item = std::move(m_queue.front());
            m_queue.pop_front();
            m_queueBytes -= m_queueItemBytes.front();
            m_queueItemBytes.pop_front();
            if (!m_streamReady || m_inFlight.load() >= m_settings.window) {
                ++m_dropped;
                continue;
            }
            ++m_inFlight;
        }
        if (item.pending) {
            item.subject = subject(item.pending->gatewayKey, item.pending->kind, item.pending->serverClass);
            item.data = encode(item);
        }
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = m_settings.ackWaitMs;
        const natsStatus status = js_PublishAsync(m_jetStream.get(), item.subject.constData(), item.data.constData(),
                                                  int(item.data.size()), &options);
        if (status != NATS_OK) {
            --m_inFlight;
            ++m_dropped;
        }
    }
}

void CaptureRecorder::onAck(jsCtx *, natsMsg *message, jsPubAck *ack, jsPubAckErr *error, void *closure)
{
    auto *self = static_cast<CaptureRecorder *>(closure);
    if (ack && !error) {
        ++self->m_recorded;
    } else {
        ++self->m_failed;
        // No stream takes the subject (deleted, or JetStream lost its state): made again on the next try.
        if (error && error->Err == NATS_NO_RESPONDERS)
            self->m_streamReady = false;
    }
    --self->m_inFlight;
    natsMsg_Destroy(message);
}

namespace {
thread_local std::shared_ptr<CaptureRecorder::Pending> capturing;
} // namespace

CaptureScope::CaptureScope(std::shared_ptr<CaptureRecorder::Pending> pending)
    : m_previous(std::exchange(capturing, std::move(pending)))
{
}

CaptureScope::~CaptureScope()
{
    capturing = std::move(m_previous);
}

const std::shared_ptr<CaptureRecorder::Pending> &CaptureScope::current()
{
    return capturing;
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
