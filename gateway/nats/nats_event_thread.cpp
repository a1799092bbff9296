#include "gateway/nats/nats_event_thread.h"

#include <QtGlobal>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Nats {
namespace {
// The event thread whose connection the calling thread is about to write itself (in publishNow).
thread_local const EventThread *writingItself = nullptr;
// The event thread whose connection the calling thread reads in readWhile().
thread_local const EventThread *readingItself = nullptr;
} // namespace

EventThread::EventThread(std::function<void()> afterRead, Readers readers)
    : m_afterRead(std::move(afterRead))
    , m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_wake < 0)
        qFatal("no eventfd for the NATS event thread (errno %d)", errno);
    if (readers == Readers::AlsoWaitingThreads) {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            qFatal("no epoll set for the NATS event thread (errno %d)", errno);
    }
    m_thread = std::thread([this] { run(); });
}

EventThread::~EventThread()
{
    stop();
    ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

natsStatus EventThread::install(natsOptions *options)
{
    // A turn reads up to this much: a burst is taken in a few large reads rather than many small ones.
    const natsStatus status = natsOptions_SetIOBufSize(options, ReadBytes);
    if (status != NATS_OK)
        return status;
    return natsOptions_SetEventLoop(options, this, &EventThread::onAttach, &EventThread::onRead, &EventThread::onWrite,
                                    &EventThread::onDetach);
}

void EventThread::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    changed();
    if (m_thread.joinable() && !isCurrent())
        m_thread.join();
    // A waiting thread that still reads ends within its time, and reads no more afterwards.
    if (readingItself != this && !isCurrent()) {
        m_turnMutex.lock();
        m_turnMutex.unlock();
    }
}

natsStatus EventThread::publishNow(const std::function<natsStatus()> &publish)
{
    const natsStatus status = publishHeld(publish);
    writeHeld();
    return status;
}

natsStatus EventThread::publishHeld(const std::function<natsStatus()> &publish)
{
    const EventThread *const before = writingItself;
    writingItself = this;
    const natsStatus status = publish();
    writingItself = before;
    return status;
}

void EventThread::writeHeld()
{
    if (writeWanted())
        changed(); // the socket was full: this thread waits until it can write the rest
}

bool EventThread::readWhile(const std::function<bool()> &done, int ms, const std::function<bool()> &spin)
{
    if (m_epoll < 0 || isCurrent() || readingItself == this)
        return false;
    std::unique_lock turn(m_turnMutex, std::try_to_lock);
    if (!turn.owns_lock()) {
        {
            const std::lock_guard lock(m_mutex);
            if (m_callerReads)
                return false; // another waiting thread reads, and hands this one its reply
        }
        turn.lock(); // this thread's turn, which is short
    }
    {
        const std::lock_guard lock(m_mutex);
        if (m_stop || !m_connection || m_socket < 0)
            return false;
        m_callerReads = true;
        rewatch();
    }
    readingItself = this;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::milliseconds(ms);
    const auto spinUntil = start + std::chrono::microseconds(SpinUs);
    while (!done()) {
        natsConnection *connection = nullptr;
        int socket = -1;
        bool reading = false;
        bool writing = false;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stop)
                break;
            connection = m_connection;
            socket = m_socket;
            reading = m_reading;
            writing = m_writing;
        }
        // Nothing is read while answers wait to be written, and a socket that changes is this
        // thread's to look at: both are left to it.
        if (!connection || socket < 0 || !reading || writing)
            break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd watched = {socket, POLLIN, 0};
        // Spinning, it only looks; then it sleeps until the socket is readable.
        const bool spinning = spin && std::chrono::steady_clock::now() < spinUntil && spin();
        const int ready = ::poll(&watched, 1, spinning ? 0 : int(left.count()));
        if (ready == 0 && spinning)
            continue;
        if (ready < 0)
            continue; // EINTR
        if (ready == 0 || (watched.revents & POLLNVAL))
            break;
        natsConnection_ProcessReadEvent(connection);
        m_afterRead();
        writeHeld();
    }
    readingItself = nullptr;
    {
        // Back in the set: what came meanwhile wakes this thread at once.
        const std::lock_guard lock(m_mutex);
        m_callerReads = false;
        rewatch();
    }
    return true;
}

void EventThread::rewatch()
{
    if (m_epoll < 0)
        return;
    const int wanted = m_socket >= 0 && m_reading && !m_callerReads ? m_socket : -1;
    if (wanted == m_inEpoll)
        return;
    // Taken out while still open, or gone with its socket: a closed socket leaves the set by itself.
    if (m_inEpoll >= 0)
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_inEpoll, nullptr);
    m_inEpoll = -1;
    epoll_event event = {};
    event.events = EPOLLIN;
    if (wanted >= 0 && epoll_ctl(m_epoll, EPOLL_CTL_ADD, wanted, &event) == 0)
        m_inEpoll = wanted;
}

bool EventThread::writeWanted()
{
    const std::lock_guard writer(m_writeMutex);
    natsConnection *connection = nullptr;
    {
        const std::lock_guard lock(m_mutex);
        if (!m_writing)
            return false;
        connection = m_connection;
    }
    if (!connection)
        return false;
    // Wanted means the client's buffer holds something: only a write (here, under the writer's
    // lock) or the client stopping the socket takes that back. A closed connection writes nothing.
    natsConnection_ProcessWriteEvent(connection);
    const std::lock_guard lock(m_mutex);
    return m_writing;
}

void EventThread::changed()
{
    const std::uint64_t one = 1;
    // A full counter still wakes the thread: the write's failure needs no handling.
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

// The C client calls these with its connection's lock held, from any thread (the one connecting, its
// reconnecting thread, one publishing, this one while it reads). They only note what to watch; this
// thread never holds m_mutex while it calls into the client, so the two locks cannot cross.
natsStatus EventThread::onAttach(void **userData, void *loop, natsConnection *connection, natsSock socket)
{
    auto *self = static_cast<EventThread *>(loop);
    {
        const std::lock_guard lock(self->m_mutex);
        self->m_connection = connection;
        self->m_socket = int(socket);
        self->m_reading = true;
        self->m_writing = false;
        ++self->m_generation;
        // A new socket, perhaps under the old one's number: whatever the set held goes first.
        if (self->m_inEpoll >= 0)
            epoll_ctl(self->m_epoll, EPOLL_CTL_DEL, self->m_inEpoll, nullptr);
        self->m_inEpoll = -1;
        self->rewatch();
    }
    *userData = self;
    self->changed();
    return NATS_OK;
}

natsStatus EventThread::onRead(void *userData, bool add)
{
    auto *self = static_cast<EventThread *>(userData);
    {
        const std::lock_guard lock(self->m_mutex);
        self->m_reading = add;
        ++self->m_generation;
        self->rewatch();
    }
    if (!self->isCurrent())
        self->changed();
    return NATS_OK;
}

natsStatus EventThread::onWrite(void *userData, bool add)
{
    auto *self = static_cast<EventThread *>(userData);
    {
        const std::lock_guard lock(self->m_mutex);
        self->m_writing = add;
        ++self->m_generation;
    }
    // On this thread the turn's end writes it, in publishNow() its caller does: no need to wake. A
    // write that is no longer wanted needs no wake either.
    if (add && !self->isCurrent() && writingItself != self)
        self->changed();
    return NATS_OK;
}

natsStatus EventThread::onDetach(void *userData)
{
    auto *self = static_cast<EventThread *>(userData);
    {
        const std::lock_guard lock(self->m_mutex);
        self->m_connection = nullptr;
        self->m_socket = -1;
        self->m_reading = false;
        self->m_writing = false;
        ++self->m_generation;
        self->rewatch();
    }
    if (!self->isCurrent())
        self->changed();
    return NATS_OK;
}

natsStatus nextHeld(natsSubscription *subscription, natsMsg **message, int *left)
{
    int held = 0;
    if (natsSubscription_GetPending(subscription, &held, nullptr) != NATS_OK || held <= 0)
        return NATS_TIMEOUT;
    if (left)
        *left = held;
    return natsSubscription_NextMsg(message, subscription, 0);
}

void EventThread::run()
{
    unsigned invalid = 0; // the generation whose socket poll() found closed: not polled again
    bool seenInvalid = false;
    for (;;) {
        natsConnection *connection = nullptr;
        int socket = -1;
        bool reading = false;
        bool writing = false;
        unsigned generation = 0;
        const auto look = [&] {
            const std::lock_guard lock(m_mutex);
            connection = m_connection;
            socket = m_socket;
            reading = m_reading;
            writing = m_writing;
            generation = m_generation;
            return !m_stop;
        };
        if (!look())
            return;
        // What the last turn published goes out before the thread sleeps; what the socket does not
        // take now waits for it to become writable.
        if (writing) {
            writeWanted();
            if (!look())
                return;
        }
        pollfd watched[2] = {{m_wake, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (connection && socket >= 0 && (reading || writing) && !(seenInvalid && generation == invalid)) {
            // While what was answered cannot all be written, nothing more is read: the answers
            // waiting in the client's buffer stay within what one turn's reading brought. To read,
            // the epoll set is watched when there is one: it holds the socket unless a waiting thread
            // reads it.
            watched[1] = writing        ? pollfd{socket, POLLOUT, 0}
                         : m_epoll >= 0 ? pollfd{m_epoll, POLLIN, 0}
                                        : pollfd{socket, POLLIN, 0};
            count = 2;
        }
        if (::poll(watched, count, -1) < 0)
            continue; // EINTR; nothing else can fail with these arguments
        if (watched[0].revents & POLLIN) {
            std::uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake, &wakes, sizeof wakes);
        }
        if (count < 2)
            continue;
        const short events = watched[1].revents;
        if (events & POLLNVAL) {
            // Closed under us by the client, which says so next (detach, or a new socket).
            invalid = generation;
            seenInvalid = true;
            continue;
        }
        // An error or hang-up is read too: the client sees it and reconnects.
        if (events & (POLLIN | POLLERR | POLLHUP)) {
            std::unique_lock turn(m_turnMutex, std::try_to_lock);
            if (!turn.owns_lock())
                continue; // a waiting thread took the socket meanwhile and reads what came
            natsConnection_ProcessReadEvent(connection);
            m_afterRead();
        }
        if (events & POLLOUT)
            writeWanted();
    }
}

} // namespace Nats
