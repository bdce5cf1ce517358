#include "core/terminationsignals.h"

#include "core/logging.h"

#include <QCoreApplication>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Instora::Core {

namespace {

// Everything the handler touches: lock-free atomics and plain descriptors.
std::atomic<int> s_received{0};
std::atomic<int> s_count{0};
std::atomic<bool> s_pending{false};
std::atomic<bool> s_onHangUp{false};
std::atomic<int> s_interruptingCalls{0};
int s_wakeUp[2] = {-1, -1};
constexpr int NoticeCapacity = 64;
char s_notice[NoticeCapacity];
std::atomic<int> s_noticeLength{0};
std::atomic<int> s_noticeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

QMutex s_installMutex;
bool s_installed = false;

void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const int noticeFd = s_noticeFd.load();
    const int noticeLength = s_noticeLength.load();
    if (noticeFd >= 0 && noticeLength > 0) {
        [[maybe_unused]] const ssize_t written = ::write(noticeFd, s_notice, size_t(noticeLength));
    }
    int none = 0;
    s_received.compare_exchange_strong(none, signalNumber);
    // Every signal after the first hastens the stop that the first asked for; none
    // drops it.
    s_count.fetch_add(1);
    s_pending.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t woken = ::write(s_wakeUp[1], &byte, 1);
    errno = savedErrno;
}

// The action of each handled signal: restarting calls unless a TerminationInterruptsCalls
// lives.
void applyActions()
{
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = s_interruptingCalls.load() > 0 ? 0 : SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    if (s_onHangUp.load())
        ::sigaction(SIGHUP, &action, nullptr);
}

// Lives on the thread of the first watch (the main thread) and wakes every watch there.
class Watch : public QObject
{
public:
    Watch(QObject *context, std::function<void()> onSignal)
        : QObject(context), m_onSignal(std::move(onSignal))
    {
    }
    void fire()
    {
        if (m_fired)
            return;
        m_fired = true;
        m_onSignal();
    }

private:
    std::function<void()> m_onSignal;
    bool m_fired = false;
};

class Hub : public QObject
{
public:
    Hub() : m_notifier(s_wakeUp[0], QSocketNotifier::Read, this)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Hub::wake);
    }
    void add(Watch *watch) { m_watches.append(watch); }

private:
    void wake()
    {
        char buffer[64];
        while (::read(s_wakeUp[0], buffer, sizeof buffer) > 0) {
        }
        m_watches.removeAll(QPointer<Watch>());
        // A copy: a watch may end the loop, or make another.
        const QList<QPointer<Watch>> watches = m_watches;
        for (const QPointer<Watch> &watch : watches) {
            if (watch)
                QMetaObject::invokeMethod(watch.data(), [watch] {
                    if (watch)
                        watch->fire();
                });
        }
    }

    QSocketNotifier m_notifier;
    QList<QPointer<Watch>> m_watches;
};

QPointer<Hub> s_hub;

} // namespace

bool installTerminationSignalHandler()
{
    QMutexLocker lock(&s_installMutex);
    if (s_installed)
        return true;
    if (::pipe2(s_wakeUp, O_CLOEXEC | O_NONBLOCK) != 0) {
        s_wakeUp[0] = s_wakeUp[1] = -1;
        qCWarning(lcCore) << "Cannot watch for termination signals:" << std::strerror(errno);
        return false;
    }
    s_installed = true;
    applyActions();
    return true;
}

void stopOnHangUp()
{
    if (!installTerminationSignalHandler())
        return;
    s_onHangUp.store(true);
    applyActions();
}

int receivedTerminationSignal()
{
    return s_received.load();
}

bool terminationHastened()
{
    return s_count.load() >= 2;
}

bool terminationSignalPending()
{
    return s_pending.load();
}

bool takeTerminationSignal()
{
    return s_pending.exchange(false);
}

bool watchTerminationSignals(QObject *context, std::function<void()> onSignal)
{
    if (!context || !installTerminationSignalHandler())
        return false;
    if (!s_hub) {
        s_hub = new Hub;
        // Goes with the application object; a later one gets a new hub.
        if (QCoreApplication *application = QCoreApplication::instance()) {
            if (application->thread() == QThread::currentThread())
                s_hub->setParent(application);
        }
    }
    auto *watch = new Watch(context, std::move(onSignal));
    s_hub->add(watch);
    if (s_received.load() != 0) {
        // Came before the watch: its pipe byte may have been read already.
        QMetaObject::invokeMethod(watch, &Watch::fire, Qt::QueuedConnection);
    }
    return true;
}

void setTerminationSignalNotice(int fd, const QByteArray &bytes)
{
    // Off while the text changes, so that the handler never writes half of it.
    s_noticeFd.store(-1);
    s_noticeLength.store(0);
    if (fd < 0 || bytes.isEmpty())
        return;
    const int length = int(std::min<qsizetype>(bytes.size(), NoticeCapacity));
    std::memcpy(s_notice, bytes.constData(), size_t(length));
    s_noticeLength.store(length);
    s_noticeFd.store(fd);
}

TerminationInterruptsCalls::TerminationInterruptsCalls()
{
    installTerminationSignalHandler();
    s_interruptingCalls.fetch_add(1);
    applyActions();
}

TerminationInterruptsCalls::~TerminationInterruptsCalls()
{
    s_interruptingCalls.fetch_sub(1);
    applyActions();
}

} // namespace Instora::Core
