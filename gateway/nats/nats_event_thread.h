#pragma once

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace Nats {

// One connection read, and its messages handled, on one thread of ours: the C client's external
// event loop, driven by poll(). The C client's own way hands every message from its reading thread
// to a delivery thread, one thread switch per request at a request's pace; here the thread that
// reads also takes the messages out of the connection's synchronous subscriptions (in `afterRead`)
// and answers them. What it publishes on this connection collects in the client's buffer and goes
// out in one write when the turn ends, so a burst of answers costs a handful of system calls.
// While the socket will not take all that was written, the thread reads nothing more, so the answers
// waiting to be written stay within what one turn (at most ReadBytes) brought in.
// Another thread publishes through publishNow(), which writes at once from that thread: a request
// sent alone costs no thread switch (a plain publish from another thread wakes this one to write).
// A thread that waits for a reply may take the reading over for a while (readWhile()), so that the
// reply wakes it directly.
class EventThread final
{
public:
    // Who may read the connection: this thread alone, or also a thread waiting for a reply
    // (readWhile()), for which this thread then watches the socket through an epoll set the waiting
    // thread can take it out of without waking it.
    enum class Readers { ThisThread, AlsoWaitingThreads };
    explicit EventThread(std::function<void()> afterRead, Readers readers = Readers::ThisThread);
    ~EventThread();
    EventThread(const EventThread &) = delete;
    EventThread &operator=(const EventThread &) = delete;

    // Makes the connection connected with `options` run on this thread (one connection per thread).
    natsStatus install(natsOptions *options);
    // Ends the thread: the connection is neither read nor written afterwards. Called after the last
    // flush and before the connection is destroyed (the destructor does it too).
    void stop();
    // Runs `publish`, which publishes on this thread's connection, and writes what it queued from the
    // calling thread at once; what the socket does not take now, this thread writes when it can.
    natsStatus publishNow(const std::function<natsStatus()> &publish);
    // The same without the write and without waking this thread: for another thread that sends a
    // batch and knows where it ends. It must call writeHeld() after its last message (until then only
    // a turn of this thread for another reason writes what waits).
    natsStatus publishHeld(const std::function<natsStatus()> &publish);
    // Writes what the connection holds from the calling thread; this thread writes what the socket
    // does not take now.
    void writeHeld();
    // Lets a thread that waits for a reply read the connection itself, for at most `ms`: each read is
    // handled there as this thread would handle it (`afterRead`), until `done` says so. The reply then
    // wakes the waiting thread directly rather than this one, which would have to wake it in turn;
    // meanwhile this thread does not watch the socket. False, with nothing read, without
    // Readers::AlsoWaitingThreads, when this thread or another waiting thread is reading, or when the
    // connection is not there: then the caller waits as before.
    // While `spin` says so (asked at each look), it first looks at the socket without sleeping, for at
    // most SpinUs: a reply from a server nearby comes within that, and a thread that sleeps is woken
    // far more slowly (on a virtual machine, by about as long as the round trip itself). NatsLink lets
    // its caller spin only while no other caller waits: with others waiting, replies come often enough
    // that the reading thread is awake, and a spinning one takes a core from the rest.
    bool readWhile(const std::function<bool()> &done, int ms, const std::function<bool()> &spin = {});
    static constexpr int SpinUs = 200;
    // True on this thread.
    bool isCurrent() const { return std::this_thread::get_id() == m_thread.get_id(); }

    static constexpr int ReadBytes = 256 * 1024;

private:
    static natsStatus onAttach(void **userData, void *loop, natsConnection *connection, natsSock socket);
    static natsStatus onRead(void *userData, bool add);
    static natsStatus onWrite(void *userData, bool add);
    static natsStatus onDetach(void *userData);
    void changed(); // after a change of what is watched: the thread looks again
    // Puts the socket in the epoll set while this thread should read it, takes it out otherwise.
    // Under m_mutex.
    void rewatch();
    // Writes what the client holds, when it holds something: true when some is still left.
    bool writeWanted();
    void run();

    std::function<void()> m_afterRead;
    // Held by whoever reads the connection and handles what came: this thread in its turn, or a waiting
    // thread in readWhile().
    std::mutex m_turnMutex;
    // One writer at a time, taken before the client's lock: the client takes a write of nothing for a
    // closed connection, so whether there is something is looked at and written under one lock.
    std::mutex m_writeMutex;
    std::mutex m_mutex;
    natsConnection *m_connection = nullptr;
    int m_socket = -1;
    bool m_reading = false;
    bool m_writing = false;
    bool m_stop = false;
    bool m_callerReads = false; // a waiting thread reads (readWhile)
    int m_epoll = -1;           // with Readers::AlsoWaitingThreads: what this thread polls to read
    int m_inEpoll = -1;         // the socket the epoll set holds, if any
    unsigned m_generation = 0;  // counts the changes, so a socket the client closed is not polled again
    int m_wake = -1;            // an eventfd
    std::thread m_thread;
};

// The next message a synchronous subscription holds, taken on the thread that reads its connection:
// NATS_TIMEOUT when it holds none (without the client's error path), otherwise what
// natsSubscription_NextMsg says (NATS_SLOW_CONSUMER once after messages past its limits were
// dropped, NATS_NO_RESPONDERS for a "no responders" answer, which it consumes). `left`, when given,
// receives how many it held before this one was taken.
natsStatus nextHeld(natsSubscription *subscription, natsMsg **message, int *left = nullptr);

} // namespace Nats
