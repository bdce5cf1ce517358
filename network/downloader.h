#pragma once

#include "core/error.h"
#include "core/filetask.h"
#include "core/sha512.h"

#include <QAuthenticator>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMultiHash>
#include <QNetworkAccessManager>
#include <QNetworkInformation>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QPromise>
#include <QSet>
#include <QSslError>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <memory>

QT_BEGIN_NAMESPACE
class QAuthenticator;
class QFile;
class QNetworkProxyFactory;
QT_END_NAMESPACE

namespace Instora::Network {

// A server or a proxy asked for credentials that the item does not carry.
class AuthenticationRequiredException : public Core::TaskException
{
public:
    enum Kind { Proxy = 0, Server = 1 };

    AuthenticationRequiredException(Kind kind, const QString &message,
                                    const QNetworkProxy &proxy = QNetworkProxy(),
                                    const Core::FileTaskItem &item = Core::FileTaskItem());
    ~AuthenticationRequiredException() override = default;

    void raise() const override { throw *this; }
    AuthenticationRequiredException *clone() const override { return new AuthenticationRequiredException(*this); }

    Kind kind() const { return m_kind; }
    QNetworkProxy proxy() const { return m_proxy; }
    Core::FileTaskItem item() const { return m_item; }

private:
    Kind m_kind;
    QNetworkProxy m_proxy;
    Core::FileTaskItem m_item;
};

// One request of the engine.
struct Data
{
    Core::FileTaskItem item;
    std::unique_ptr<QFile> file;
    std::unique_ptr<Core::FileTaskObserver> observer; // byte counters and rate
    Core::Sha512Digest digest; // over the bytes written
    bool rangeRequested = false;
    bool resumed = false; // asked again after a stall or an early close
    bool lengthSeen = false; // the current reply's announced length was looked at
    QUrl originalUrl;  // stored credentials are only given to this URL's host
    int redirects = 0; // hops followed to reach this request
    qint64 declaredSize = 0; // the body may not pass it; 0: no limit
};

// Set by the owner of a batch when nobody waits for its result any more: a stalled
// transfer then ends the batch instead of being asked again. Shared with the engines of
// the batch, which read it on their own threads.
using AbandonFlag = std::shared_ptr<std::atomic_bool>;

// The text of a URL for logs and messages: never with user name or password.
QString displayUrl(const QUrl &url);

// Fetches one list of files over one network manager: all requests at once, bodies
// written to their targets as they arrive with a running SHA-512 (each reply buffers at
// most scReadBufferBytes, so memory does not grow with the file), redirects followed
// by hand (http and https only, never down from https, at most 20 hops), stalled
// transfers resumed with byte ranges, and transfers the server closed early resumed the
// same way after a pause of one second that doubles with each attempt (at most three
// times in a row without a byte in between, then the batch fails). A body that passes
// its declared size ends the batch at once. Results go through the promise, one per
// file. Made, used once and destroyed on a worker thread that runs an event loop until
// finished().
class Downloader : public QObject
{
    Q_OBJECT

public:
    static constexpr int scMaxRedirects = 20;
    // How often stalled transfers are asked again while no byte arrives in between;
    // after that the batch fails.
    static constexpr int scMaxResumesWithoutProgress = 3;
    // The most a reply holds that has not been written yet; the network stops reading
    // from the peer while it is full.
    static constexpr qint64 scReadBufferBytes = 4 * 1024 * 1024;
    // The pause before a transfer the server closed early is asked again; it doubles with
    // every attempt that brought no new byte.
    static constexpr int scFirstClosedResumePauseMs = 1000;

    Downloader();
    // Seam for tests: how long no progress may last before transfers are resumed, and
    // how often the promise is checked for cancellation.
    Downloader(int stallIntervalMs, int pollIntervalMs);
    ~Downloader() override;

    // The intervals every engine made with the default constructor uses from now on
    // (tests shorten them; 0 or less restores 30000 and 1000 ms).
    static void setDefaultIntervals(int stallIntervalMs, int pollIntervalMs);

    void download(QPromise<Core::FileTaskResult> &promise, const QList<Core::FileTaskItem> &items,
                  QNetworkProxyFactory *proxyFactory, bool progressInBytes);
    // Ends the batch now when its promise has been cancelled, instead of at the next
    // cancellation check. Runs on the engine's thread (queue it there).
    void endIfCanceled() { onTimeout(); }
    // Before download(): once the flag is set, a stall ends the batch without a resume.
    void setAbandonFlag(AbandonFlag flag) { m_abandoned = std::move(flag); }

signals:
    void finished();
    void progressChanged(qulonglong progress);
    void fileDownloaded(const QString &fileName, const QString &packageName);
    void networkDisconnected();

private slots:
    void doDownload();
    void onReadyRead();
    void onFinished();
    void errorOccurred(QNetworkReply::NetworkError code);
    void onSslErrors(const QList<QSslError> &errors);
    void onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    void onProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator);
    void onTimeout();
    void onReachabilityChanged(QNetworkInformation::Reachability reachability);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    QNetworkReply *startDownload(const Core::FileTaskItem &item, const QUrl &originalUrl, int redirects);
    QNetworkRequest makeRequest(const QUrl &url) const;
    void connectNetworkReply(QNetworkReply *reply);
    void disconnectNetworkReply(QNetworkReply *reply);
    void shutDown();
    // Asks again for the unfinished transfers among records (all of them when empty).
    void resumeDownload(const QSet<Data *> &records = {});
    // A transfer the server closed before its end: asked again after a pause.
    void onClosedEarly(QNetworkReply *reply);
    // Takes note of the bytes the transfers hold; false when scMaxResumesWithoutProgress
    // resumes in a row brought no new byte, or nobody waits any more: the batch has then
    // ended with its error and nothing may be resumed.
    bool mayResume();
    // Reads what the reply holds into its target; false when the batch ended meanwhile.
    bool readAvailable(QNetworkReply *reply, Data *data);
    // The body of data grows past its declared size with `bytes` more (or is announced
    // as larger): reported, true.
    bool exceedsDeclaredSize(Data *data, qint64 bytes);
    void finish();
    void reportError(const QString &message);
    void reportException(const Core::TaskException &exception);
    bool openTarget(Data *data);
    bool writeBlock(Data *data, const QByteArray &block);
    // Flushes and closes the target; false (with the error reported) when its last
    // bytes could not be written.
    bool closeTarget(Data *data);
    // Ends the batch after a failed write: the target file goes.
    void abandonTransfer(Data *data);
    void reportProgress(Data *data);
    void emitProgress(const QString &text);
    void restartStallWatchdog();

    QPromise<Core::FileTaskResult> *m_promise = nullptr;
    QTimer m_cancellationPoll;
    int m_finishedCount = 0;
    QNetworkAccessManager m_manager;
    QList<Core::FileTaskItem> m_items;
    QMultiHash<QNetworkReply *, QUrl> m_redirectHistory;
    QHash<QNetworkReply *, Data *> m_transfers;
    QBasicTimer m_stallWatchdog;
    QBasicTimer m_closedResumeTimer;
    QSet<Data *> m_closedEarly; // waiting for m_closedResumeTimer
    int m_stallInterval = 30000;
    int m_pollInterval = 1000;
    bool m_networkDown = false;
    int m_resumesWithoutProgress = 0;
    qint64 m_mostReceived = 0;
    AbandonFlag m_abandoned;
    bool m_progressInBytes = false;
    bool m_errorReported = false;
    bool m_finished = false;
    QElapsedTimer m_progressThrottle;
    QTimer m_progressFlush;
};

} // namespace Instora::Network

Q_DECLARE_METATYPE(QAuthenticator)
