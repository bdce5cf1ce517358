/*
 * Fetches a list of file tasks through one network access manager, writes each body to disk while
 * hashing it, and hands results or one error to the caller's promise. download() wires the signals
 * and leaves the requests to the next turn of the event loop, so the owning thread has to run one.
 * A map ties each reply to a record with its file, digest and byte counts: a redirect makes a new
 * record, while a resume moves the old one to a new reply. Bytes pass through readAvailable() and
 * writeBlock(), and onFinished() closes the file and adds the result. Stalls and early closes lead
 * through mayResume() to resumeDownload(), or to an error when attempts bring nothing new.
 */
#include "network/downloader.h"

#include "core/logging.h"
#include "core/paths.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTimerEvent>

#include <atomic>
#include <utility>

namespace Instora::Network {

namespace {

// In milliseconds, like the poll interval; both also stand in for a zero or negative value given
// to the constructor or setDefaultIntervals().
constexpr int scDefaultStallInterval = 30000;
constexpr int scDefaultPollInterval = 1000;
// Most bytes taken from a reply in one read. The size check, the write and the digest run once per
// block: 100000 waiting bytes take four rounds, of 32768, 32768, 32768 and 1696.
constexpr qint64 scBlockSize = 32768;
constexpr int scProgressInterval = 50;

// Shared by the whole process and read once, by the default constructor: a change reaches only
// downloaders built after it.
std::atomic<int> s_stallInterval{scDefaultStallInterval};
std::atomic<int> s_pollInterval{scDefaultPollInterval};

// Text of a URL that may not even parse: any user info before the host is cut out.
QString displayUrlText(const QString &text)
{
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@"));
    QString result = text;
    result.replace(userInfo, QStringLiteral("\\1"));
    return result;
}

bool isRedirectScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// https anywhere, or plain http that stays on this machine.
bool isSecureSource(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    if (url.scheme() == QLatin1String("https"))
        return true;
    // setAddress() takes only a literal IP address and looks up no names, so plain http to
    // "localhost" is refused while a numeric loopback address passes.
    QHostAddress address;
    return url.scheme() == QLatin1String("http") && address.setAddress(url.host()) && address.isLoopback();
}

bool hasRedirectTarget(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

// Only successful HTTP answers (or answers of other schemes) carry the file's bytes;
// the bodies of redirects and error pages are dropped.
bool carriesFileBody(QNetworkReply *reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return true;
    const int code = status.toInt();
    // The range takes in 206, the answer to a range request, as well as 200.
    return code >= 200 && code < 300;
}

} // namespace

QString displayUrl(const QUrl &url)
{
    if (!url.isValid())
        return displayUrlText(url.toString());
    return url.toString(QUrl::RemoveUserInfo);
}

AuthenticationRequiredException::AuthenticationRequiredException(Kind kind, const QString &message,
                                                                 const QNetworkProxy &proxy,
                                                                 const Core::FileTaskItem &item)
    : Core::TaskException(message), m_kind(kind), m_proxy(proxy), m_item(item)
{
}

Downloader::Downloader() : Downloader(s_stallInterval.load(), s_pollInterval.load()) { }

// A zero or negative interval selects the built-in constant, not the value last given to
// setDefaultIntervals().
Downloader::Downloader(int stallIntervalMs, int pollIntervalMs)
    : m_stallInterval(stallIntervalMs > 0 ? stallIntervalMs : scDefaultStallInterval)
    , m_pollInterval(pollIntervalMs > 0 ? pollIntervalMs : scDefaultPollInterval)
{
    Core::registerFileTaskTypes();
}

Downloader::~Downloader()
{
    m_cancellationPoll.stop();
    m_stallWatchdog.stop();
    m_closedResumeTimer.stop();
    for (auto it = m_transfers.cbegin(); it != m_transfers.cend(); ++it) {
        QNetworkReply *reply = it.key();
        // Disconnected before the abort, because abort() emits signals at once and the slots would
        // work on the map this loop is walking.
        disconnect(reply, nullptr, this, nullptr);
        // A reply that already failed must not be failed a second time.
        if (reply->isRunning() && reply->error() == QNetworkReply::NoError)
            reply->abort();
        reply->deleteLater();
    }
    // The map holds the records as raw pointers and owns them; the replies are released separately
    // above.
    qDeleteAll(m_transfers);
    m_transfers.clear();
}

void Downloader::setDefaultIntervals(int stallIntervalMs, int pollIntervalMs)
{
    s_stallInterval = stallIntervalMs > 0 ? stallIntervalMs : scDefaultStallInterval;
    s_pollInterval = pollIntervalMs > 0 ? pollIntervalMs : scDefaultPollInterval;
}

// The promise is borrowed, not owned, and must stay valid for as long as transfers can report to
// it. Each call connects the signals anew, so one object serves one batch.
void Downloader::download(QPromise<Core::FileTaskResult> &promise, const QList<Core::FileTaskItem> &items,
                          QNetworkProxyFactory *proxyFactory, bool progressInBytes)
{
    m_promise = &promise;
    m_items = items;
    m_progressInBytes = progressInBytes;
    m_promise->start();

    // The manager takes ownership of the factory, so the caller must not delete it or share it
    // with another manager.
    if (proxyFactory)
        m_manager.setProxyFactory(proxyFactory);
    connect(&m_manager, &QNetworkAccessManager::authenticationRequired, this,
            &Downloader::onAuthenticationRequired);
    connect(&m_manager, &QNetworkAccessManager::proxyAuthenticationRequired, this,
            &Downloader::onProxyAuthenticationRequired);
    // There is no instance when no network information backend is loaded; a lost network is then
    // noticed only through errors and the stall watchdog.
    if (QNetworkInformation *information = QNetworkInformation::instance())
        connect(information, &QNetworkInformation::reachabilityChanged, this, &Downloader::onReachabilityChanged);

    connect(&m_cancellationPoll, &QTimer::timeout, this, &Downloader::onTimeout);
    m_progressFlush.setSingleShot(true);
    // A held-back report belongs to no single transfer by the time it is sent, so it carries no
    // text.
    connect(&m_progressFlush, &QTimer::timeout, this, [this] { emitProgress(QString()); });
    // Returns to the caller before the first request goes out; nothing starts until the event loop
    // runs.
    QTimer::singleShot(0, this, &Downloader::doDownload);
}

void Downloader::doDownload()
{
    m_cancellationPoll.start(m_pollInterval);
    restartStallWatchdog();

    for (const Core::FileTaskItem &item : std::as_const(m_items)) {
        // The item's own address is also recorded as the original one, whose host
        // onAuthenticationRequired() compares with later.
        if (!startDownload(item, QUrl(item.source(), QUrl::TolerantMode), 0))
            break;
    }
    // An address that startDownload() refuses has put an exception on the promise, which also
    // marks it canceled, so that case ends here together with the empty list and a cancel before
    // the start.
    if (m_items.isEmpty() || m_promise->isCanceled())
        finish();
}

QNetworkRequest Downloader::makeRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    // Redirects come back as ordinary finished replies, so onFinished() can check each target
    // before anything is asked from it.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

// Used for first requests and for redirects. On a redirect the item's source is already the new
// address, while originalUrl still names the first one. Returns null, with the error reported,
// when the source does not parse.
QNetworkReply *Downloader::startDownload(const Core::FileTaskItem &item, const QUrl &originalUrl, int redirects)
{
    const QUrl url(item.source(), QUrl::TolerantMode);
    if (!url.isValid()) {
        reportError(tr("Invalid source URL \"%1\": %2").arg(displayUrlText(item.source()), url.errorString()));
        return nullptr;
    }

    QNetworkReply *reply = m_manager.get(makeRequest(url));
    auto *data = new Data;
    data->item = item;
    data->observer = std::make_unique<Core::FileTaskObserver>(QCryptographicHash::Sha512);
    data->originalUrl = originalUrl;
    data->redirects = redirects;
    // A missing role reads as 0 and a negative size is raised to 0; both mean that no limit
    // applies.
    data->declaredSize = qMax<qint64>(0, item.roleValue(Core::FileTaskItem::DeclaredSize).toLongLong());
    // Normally takes null and deletes nothing. A record still stored under the same pointer would
    // otherwise be overwritten by insert() and leak.
    delete m_transfers.take(reply);
    m_transfers.insert(reply, data);
    connectNetworkReply(reply);
    return reply;
}

void Downloader::connectNetworkReply(QNetworkReply *reply)
{
    // Without a bound a peer faster than the disk piles the body up in memory.
    reply->setReadBufferSize(scReadBufferBytes);
    connect(reply, &QNetworkReply::finished, this, &Downloader::onFinished);
    connect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
    connect(reply, &QNetworkReply::errorOccurred, this, &Downloader::errorOccurred);
    connect(reply, &QNetworkReply::sslErrors, this, &Downloader::onSslErrors);
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::onDownloadProgress);
}

// Must mirror connectNetworkReply(): a signal added there and forgotten here would still reach the
// slots from a reply that has been given up. The reply is neither aborted nor taken out of the
// map.
void Downloader::disconnectNetworkReply(QNetworkReply *reply)
{
    disconnect(reply, &QNetworkReply::finished, this, &Downloader::onFinished);
    disconnect(reply, &QNetworkReply::readyRead, this, &Downloader::onReadyRead);
    disconnect(reply, &QNetworkReply::errorOccurred, this, &Downloader::errorOccurred);
    disconnect(reply, &QNetworkReply::sslErrors, this, &Downloader::onSslErrors);
    disconnect(reply, &QNetworkReply::downloadProgress, this, &Downloader::onDownloadProgress);
}

// Called once the first real body bytes arrive, or at the end for an empty body, so redirects and
// error pages create no file. Returns false with the error reported.
bool Downloader::openTarget(Data *data)
{
    const QString target = data->item.target();
    std::unique_ptr<QFile> file;
    if (target.isEmpty()) {
        auto temporary = std::make_unique<QTemporaryFile>();
        // The path is handed out in the result and has to outlive this object.
        temporary->setAutoRemove(false);
        // Opening gives the temporary file its name, which then stands for the target.
        if (!temporary->open()) {
            reportError(tr("Cannot open file \"%1\" for writing: %2")
                            .arg(QDir::toNativeSeparators(temporary->fileName()), temporary->errorString()));
            return false;
        }
        temporary->close();
        file = std::move(temporary);
    } else {
        file = std::make_unique<QFile>(target);
    }

    // Catches a directory or other non-file under the target's name, for which opening would give
    // a less clear error.
    const QFileInfo info(file->fileName());
    if (info.exists() && !info.isFile()) {
        reportError(tr("Target file \"%1\" already exists but is not a file.").arg(file->fileName()));
        return false;
    }
    // Whatever the target held before is lost. A resumed transfer does not come through here: its
    // record keeps the file it already has.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QString message = tr("Cannot open file \"%1\" for writing: %2")
                              .arg(QDir::toNativeSeparators(file->fileName()), file->errorString());
        if (file->error() == QFileDevice::OpenError && Core::isPathUnder(file->fileName(), Core::archiveCacheDir()))
            message += QLatin1Char('\n') + Core::unwritableArchiveCacheHint();
        reportError(message);
        return false;
    }
    // Set only after a successful open, so a record with a file has a target on disk that cleanup
    // may remove.
    data->file = std::move(file);
    return true;
}

// Returns false with the error already reported; the callers then call abandonTransfer(). The size
// is checked before the write: with 100000 bytes declared and 98304 stored, a block of 1700 would
// make 100004 and is refused whole.
bool Downloader::writeBlock(Data *data, const QByteArray &block)
{
    if (exceedsDeclaredSize(data, data->observer->bytesTransfered() + block.size()))
        return false;
    qint64 written = 0;
    // write() may take only part of the block, so the rest is offered again until it is gone or
    // the device takes nothing.
    while (written < block.size()) {
        const qint64 n = data->file->write(block.constData() + written, block.size() - written);
        if (n <= 0) {
            reportError(tr("Writing to file \"%1\" failed: %2")
                            .arg(QDir::toNativeSeparators(data->file->fileName()), data->file->errorString()));
            return false;
        }
        written += n;
    }
    data->observer->addSample(block.size());
    data->observer->addBytesTransfered(block.size());
    // The content of a .sha1 file is itself a checksum: it goes to the observer as the expected
    // value and is left out of the digest.
    if (data->file->fileName().endsWith(QLatin1String(".sha1")))
        data->observer->setExpectedSha1(block);
    else
        data->digest.addData(block);
    return true;
}

bool Downloader::closeTarget(Data *data)
{
    // A short write keeps the rest buffered without a reason; writing the rest again
    // either finishes or gives the system's error.
    bool flushed = data->file->flush();
    while (!flushed) {
        const qint64 left = data->file->bytesToWrite();
        flushed = data->file->flush();
        // A round that moved no byte means the device takes no more. Going from 4096 to 1024 bytes
        // left is progress and gets another try; staying at 1024 ends the loop.
        if (!flushed && data->file->bytesToWrite() == left)
            break;
    }
    // Kept now because close() clears the error text.
    const QString flushError = data->file->errorString();
    data->file->close();
    // Closing can fail even after a good flush, so both have to succeed before the file counts as
    // written.
    if (flushed && data->file->error() == QFileDevice::NoError)
        return true;
    reportError(tr("Writing to file \"%1\" failed: %2")
                    .arg(QDir::toNativeSeparators(data->file->fileName()),
                         flushed ? data->file->errorString() : flushError));
    return false;
}

// The caller must have reported the error first, since finish() supplies none.
void Downloader::abandonTransfer(Data *data)
{
    // What reached the disk is short of what arrived: it is never verified or handed
    // on, and the batch ends with the error already reported.
    if (data->file) {
        // Closed first, because Windows does not remove a file that is still open.
        data->file->close();
        QFile::remove(data->file->fileName());
    }
    // finish() leaves this timer alone; if it fired later it would ask for the given-up transfers
    // again.
    m_stallWatchdog.stop();
    finish();
}

void Downloader::reportProgress(Data *data)
{
    // Reported at most every 50 ms (each report crosses two threads, and a fast local
    // transfer delivers thousands of blocks per second); a report held back is sent
    // when the interval is over, so the last bytes before a pause are counted too.
    if (m_progressThrottle.isValid() && m_progressThrottle.elapsed() < scProgressInterval) {
        // A flush already waiting is not restarted, so a held-back report goes out within one
        // interval of the first one held back, however many blocks follow.
        if (!m_progressFlush.isActive())
            m_progressFlush.start(scProgressInterval);
        return;
    }
    emitProgress(data ? data->observer->progressText() : QString());
}

void Downloader::emitProgress(const QString &text)
{
    m_progressFlush.stop();
    // Also makes the throttle valid: before the first report it is not, which lets that one
    // through without delay.
    m_progressThrottle.start();
    if (m_progressInBytes) {
        qulonglong total = 0;
        // Finished transfers stay in the map and are counted too, so the total does not drop when
        // a file is done.
        for (const Data *record : std::as_const(m_transfers))
            total += qulonglong(qMax<qint64>(0, record->observer->bytesTransfered()));
        emit progressChanged(total);
        return;
    }
    if (m_items.isEmpty())
        return;
    int sum = 0;
    for (const Data *record : std::as_const(m_transfers))
        sum += record->observer->progressValue();
    const int value = (m_finishedCount * 100 + sum) / int(m_items.size());
    m_promise->setProgressValueAndText(value, text);
}

void Downloader::onReadyRead()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    // A reply that resumeDownload() or a redirect has replaced is no longer in the map, and what
    // it still delivers is ignored.
    Data *data = reply ? m_transfers.value(reply) : nullptr;
    if (data)
        readAvailable(reply, data);
}

// Moves what the reply has buffered into the file; onClosedEarly() uses it too, to save the last
// bytes of a broken connection. False means the transfer cannot go on and the error has been
// reported.
bool Downloader::readAvailable(QNetworkReply *reply, Data *data)
{
    if (hasRedirectTarget(reply) || !carriesFileBody(reply)) {
        // The unwanted body still has to be read: the read buffer is bounded, and a full one would
        // hold the reply up.
        reply->readAll();
        return true;
    }

    if (!data->file && !openTarget(data))
        return false;
    if (!data->file->isOpen()) {
        reportError(tr("File \"%1\" not open for writing: %2")
                        .arg(QDir::toNativeSeparators(data->file->fileName()), data->file->errorString()));
        return false;
    }

    // Checked once, on the first bytes after a range request. After asking from byte 5000, a 206
    // continues at 5000 and is appended, while a 200 starts again at byte 0, so file, digest and
    // counts must go back to nothing.
    if (data->rangeRequested) {
        data->rangeRequested = false;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
            qCDebug(lcCore) << "Download was resumed. Server does not support Range requests for"
                            << QUrl(data->item.source()).fileName(QUrl::FullyDecoded)
                            << "- restarting download the file from beginning.";
            // resize() does not move the write position; without the seek the next block would
            // land at the old offset, behind a hole.
            data->file->seek(0);
            data->file->resize(0);
            data->digest.reset();
            data->observer->setBytesTransfered(0);
            data->observer->setBytesToTransfer(0);
        }
    }

    // Qt holds back progress signals for the first 100 ms of a reply, so a transfer that
    // stalls early would never learn its size and could not be resumed with a range.
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (!data->lengthSeen && length.isValid()) {
        data->lengthSeen = true;
        // The length of a 206 covers only the rest of the file: 3000 announced after 5000 stored
        // bytes makes a total of 8000.
        qint64 total = length.toLongLong();
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 206)
            total += data->observer->bytesTransfered();
        if (data->observer->bytesToTransfer() <= 0)
            data->observer->setBytesToTransfer(total);
        // A body announced larger than declared is not fetched at all.
        if (exceedsDeclaredSize(data, total)) {
            abandonTransfer(data);
            return false;
        }
    }

    while (reply->bytesAvailable() > 0) {
        const QByteArray block = reply->read(scBlockSize);
        // An empty read despite waiting bytes means an error; without the break the loop would not
        // end.
        if (block.isEmpty())
            break;
        if (!writeBlock(data, block)) {
            abandonTransfer(data);
            return false;
        }
        reportProgress(data);
    }
    return true;
}

// Reports the error itself, so callers only have to stop. Reaching the size is allowed: with 5000
// declared, 5000 bytes pass and 5001 do not.
bool Downloader::exceedsDeclaredSize(Data *data, qint64 bytes)
{
    if (data->declaredSize <= 0 || bytes <= data->declaredSize)
        return false;
    // The source said how large the file is: more is not the file, and asking again
    // would only fetch it again.
    const QString package = data->item.roleValue(Core::FileTaskItem::PackageName).toString();
    const QString name = package.isEmpty() ? QFileInfo(data->item.target()).fileName() : package;
    reportError(tr("The archive of \"%1\" is larger than its declared size of %2 bytes; the download was stopped.")
                    .arg(name, QString::number(data->declaredSize)));
    return true;
}

void Downloader::onFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    Data *data = reply ? m_transfers.value(reply) : nullptr;
    // finished() also follows an error, which errorOccurred() has already dealt with.
    if (!data || reply->error() != QNetworkReply::NoError)
        return;

    // A canceled batch follows no redirect and opens no new target; a file already open is still
    // drained and closed below.
    const bool canceled = m_promise->isCanceled();
    if (!canceled && hasRedirectTarget(reply)) {
        // The target may be relative: from "/x/y.zip", a redirect to "../z.zip" leads to "/z.zip"
        // on the same host.
        const QUrl newUrl = reply->url().resolved(reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl());
        if (data->file)
            data->file->close();
        const bool secureOnly = data->item.roleValue(Core::FileTaskItem::SecureSourcesOnly).toBool();
        // Three refusals: a scheme other than http or https, a step down from https to http (for
        // any item, even to a loopback address), and, for items limited to secure sources, a
        // target that isSecureSource() rejects. The returns after these errors need no finish():
        // the exception marks the promise canceled and the cancellation poll ends the batch.
        if (!isRedirectScheme(newUrl.scheme())
            || (reply->url().scheme() == QLatin1String("https") && newUrl.scheme() == QLatin1String("http"))
            || (secureOnly && !isSecureSource(newUrl))) {
            reportError(tr("Refusing to follow the redirect from \"%1\" to \"%2\".")
                            .arg(displayUrl(reply->url()), displayUrl(newUrl)));
            return;
        }
        // The history holds the targets followed so far, not the first address. For A to B to A to
        // B it grows to B, then A, and the second step to B is refused; an address that redirects
        // to itself is followed once.
        if (m_redirectHistory.values(reply).contains(newUrl)) {
            reportError(tr("Redirect loop detected for \"%1\".").arg(displayUrl(newUrl)));
            return;
        }
        if (data->redirects >= scMaxRedirects) {
            reportError(tr("Too many redirects"));
            return;
        }
        // A resumed transfer can be redirected after bytes were stored. The new record starts with
        // an empty digest, so those bytes have to go.
        if (data->file)
            QFile::remove(data->file->fileName());

        // What the next request needs is copied out here, because the record is deleted a few
        // lines below. The new source also becomes the address a later resume asks.
        Core::FileTaskItem item = data->item;
        item.setRoleValue(Core::FileTaskItem::Source, newUrl.toString());
        const QList<QUrl> history = m_redirectHistory.values(reply);
        const QUrl originalUrl = data->originalUrl;
        const int redirects = data->redirects + 1;
        delete m_transfers.take(reply);
        m_redirectHistory.remove(reply);
        reply->deleteLater();
        // The history moves to the new reply, which is its key from now on; without that each step
        // would begin with an empty history and no loop would be found.
        if (QNetworkReply *next = startDownload(item, originalUrl, redirects)) {
            for (const QUrl &url : history)
                m_redirectHistory.insert(next, url);
            m_redirectHistory.insert(next, newUrl);
        }
        return;
    }

    if (!canceled && !data->file && carriesFileBody(reply)) {
        // An empty body still gives the (empty) target file.
        if (!openTarget(data))
            return;
    }
    QString fileName;
    if (data->file) {
        fileName = data->file->fileName();
        if (data->file->isOpen()) {
            // The reply can finish with bytes still in its buffer, so they are drained before the
            // file is closed.
            while (reply->bytesAvailable() > 0) {
                const QByteArray block = reply->read(scBlockSize);
                if (block.isEmpty())
                    break;
                if (!writeBlock(data, block)) {
                    abandonTransfer(data);
                    return;
                }
            }
            // The digest covers what was handed to the file; only a good flush and
            // close put all of it on disk.
            if (!closeTarget(data)) {
                abandonTransfer(data);
                return;
            }
        }
    }

    // Set before anything is sent out: shutDown() and resumeDownload() leave a transfer alone once
    // this is set.
    data->observer->setDownloadFinished(true);
    // Goes past the throttle, so the state at the end of a file is sent at once.
    emitProgress(data->observer->progressText());
    // The digest is passed on without being compared with an expected value; that is left to
    // whoever receives the result.
    m_promise->addResult(Core::FileTaskResult(fileName, data->digest.result(), data->item));
    emit fileDownloaded(QFileInfo(fileName).fileName(),
                        data->item.roleValue(Core::FileTaskItem::PackageName).toString());

    ++m_finishedCount;
    // Finished records stay in the map and a redirect swaps one record for another, so the map's
    // size is the number of transfers started.
    if (m_finishedCount == m_transfers.size() || m_promise->isCanceled())
        finish();
}

void Downloader::errorOccurred(QNetworkReply::NetworkError code)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    switch (code) {
    case QNetworkReply::RemoteHostClosedError:
        onClosedEarly(reply);
        return;
    // Not reported here: the authentication handlers put their own exception on the promise, and
    // after a network failure the transfer stays in the map for the stall watchdog to ask again.
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::AuthenticationRequiredError:
        return;
    default:
        break;
    }

    const Data *data = m_transfers.value(reply);
    if (data && data->resumed) {
        // A resumed transfer is tried again by the watchdog, unless the server says
        // that asking again cannot help.
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A 404 or 403 ends the batch, while 408 (timeout), 429 (too many requests) and 5xx
        // answers may pass and are tried again.
        const bool permanent = status >= 400 && status < 500 && status != 408 && status != 429;
        if (!permanent) {
            // Cuts off the unfinished transfers as a group, not just this one. With no progress
            // signals to restart it, the stall watchdog then fires and resumes them together.
            shutDown();
            return;
        }
    }

    m_stallWatchdog.stop();
    m_closedResumeTimer.stop();
    const QString source = data ? data->item.source() : reply->url().toString();
    QString errorText = reply->errorString();
    // Qt's message can quote the address with its user name and password, in any of several
    // spellings; each is replaced by the form without them.
    for (const QString &form : {reply->url().toString(), reply->url().toString(QUrl::FullyEncoded),
                                reply->url().toDisplayString()}) {
        if (!form.isEmpty())
            errorText.replace(form, displayUrl(reply->url()));
    }
    reportError(tr("Network error while downloading '%1': %2.").arg(displayUrlText(source), errorText));
    finish();
}

void Downloader::onClosedEarly(QNetworkReply *reply)
{
    Data *data = m_transfers.value(reply);
    if (!data || data->observer->downloadFinished() || m_finished || m_promise->isCanceled())
        return;
    // What came before the close is kept; the rest is asked for with a range.
    if (!readAvailable(reply, data))
        return;
    // Nothing more is wanted from this reply, but it stays in the map as the key of its record
    // until resumeDownload() replaces it.
    disconnectNetworkReply(reply);
    if (!mayResume())
        return;
    // Transfers closed while the pause is running are collected and asked again together. The
    // shift doubles the pause: with 0, 1 and 2 resumes without progress it is 1, 2 and 4 times the
    // first pause, and mayResume() bounds the count.
    m_closedEarly.insert(data);
    // A server that cuts every connection after some bytes is asked again soon; one that
    // brings nothing new is given longer each time. The stall watchdog stays for servers
    // that keep the connection and say nothing.
    if (!m_closedResumeTimer.isActive())
        m_closedResumeTimer.start(scFirstClosedResumePauseMs << m_resumesWithoutProgress, this);
}

// Only logs. The errors are not ignored, so Qt fails the handshake and errorOccurred() reports it.
void Downloader::onSslErrors(const QList<QSslError> &errors)
{
    for (const QSslError &error : errors)
        qCWarning(lcCore) << "SSL error:" << error.errorString();
}

void Downloader::onDownloadProgress(qint64 bytesReceived, qint64 bytesTotal)
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    Data *data = reply ? m_transfers.value(reply) : nullptr;
    if (!data)
        return;
    if (data->resumed) {
        data->observer->setBytesToTransfer(bytesTotal + data->observer->bytesTransfered());
    } else {
        data->observer->setBytesToTransfer(bytesTotal);
        if (data->file)
            data->observer->setBytesTransfered(bytesReceived);
    }
    // One watchdog serves the batch: it fires only when no transfer has reported progress for a
    // whole stall interval.
    restartStallWatchdog();
}

void Downloader::restartStallWatchdog()
{
    m_stallWatchdog.start(m_stallInterval, this);
}

void Downloader::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_stallWatchdog.timerId()) {
        // Old replies are cut off first, so a late signal from one cannot end the batch or write
        // to a file that a new request is about to continue.
        shutDown();
        // Every unfinished transfer is asked again, those closed early included.
        m_closedResumeTimer.stop();
        m_closedEarly.clear();
        if (!mayResume())
            return;
        // Counted before it is known whether the attempt helps; mayResume() sets the count back to
        // 0 once new bytes have come.
        ++m_resumesWithoutProgress;
        resumeDownload();
        return;
    }
    if (event->timerId() == m_closedResumeTimer.timerId()) {
        // QBasicTimer repeats until stopped, and this pause is to run once.
        m_closedResumeTimer.stop();
        // Emptied before the requests go out, so later closes gather for the next pause. The set
        // is not empty here, which matters because resumeDownload() takes an empty set to mean
        // every unfinished transfer.
        const QSet<Data *> closed = std::exchange(m_closedEarly, {});
        ++m_resumesWithoutProgress;
        resumeDownload(closed);
        return;
    }
    QObject::timerEvent(event);
}

// Decides whether to ask again, and ends the batch itself when the answer is no, so callers just
// return. If the most ever held was 5000 bytes and a restarted transfer reaches 4000, the count of
// vain attempts stays; only a sum above 5000 clears it.
bool Downloader::mayResume()
{
    // Progress is bytes beyond the most the transfers ever had: a server that sends the
    // same first bytes again on every request does not count.
    qint64 received = 0;
    for (const Data *record : std::as_const(m_transfers))
        received += qMax<qint64>(0, record->observer->bytesTransfered());
    if (received > m_mostReceived) {
        m_mostReceived = received;
        m_resumesWithoutProgress = 0;
    }
    const bool abandoned = m_abandoned && m_abandoned->load();
    if (!abandoned && m_resumesWithoutProgress < scMaxResumesWithoutProgress)
        return true;
    // A server that takes the connection and then says nothing, or closes it at once,
    // would otherwise be asked again for ever.
    m_stallWatchdog.stop();
    m_closedResumeTimer.stop();
    m_closedEarly.clear();
    // The counter holds repeats only, and the attempt before them adds one: a count of 3 is
    // reported as 4 attempts.
    reportError(abandoned ? tr("the transfer stalled and nobody waits for it any more")
                          : tr("the server sent no new data in %1 attempts").arg(m_resumesWithoutProgress + 1));
    finish();
    return false;
}

// Stops listening without aborting: the replies remain in the map, and resumeDownload() needs them
// there to find their records.
void Downloader::shutDown()
{
    for (auto it = m_transfers.cbegin(); it != m_transfers.cend(); ++it) {
        if (!it.value()->observer->downloadFinished())
            disconnectNetworkReply(it.key());
    }
}

// Asks again for the given records, or for every unfinished transfer when the set is empty. File,
// digest and counts stay with the record, so the hash goes on where it stopped.
void Downloader::resumeDownload(const QSet<Data *> &records)
{
    // A copy of the keys, because the loop removes and inserts entries in the map.
    const QList<QNetworkReply *> replies = m_transfers.keys();
    for (QNetworkReply *reply : replies) {
        Data *data = m_transfers.value(reply);
        if (data->observer->downloadFinished() || (!records.isEmpty() && !records.contains(data)))
            continue;
        data->rangeRequested = false;
        data->resumed = true;
        data->lengthSeen = false;
        data->observer->updateTotalBytesDownloadedBeforeResume();
        QNetworkRequest request = makeRequest(QUrl(data->item.source(), QUrl::TolerantMode));
        const qint64 done = data->observer->bytesTransfered();
        const qint64 total = data->observer->bytesToTransfer();
        // With 5000 of 8000 bytes stored the header asks for "bytes=5000-". The flag makes
        // readAvailable() check whether the server kept to it.
        if (done > 0 && done < total) {
            request.setRawHeader("Range", QByteArrayLiteral("bytes=") + QByteArray::number(done) + '-');
            data->rangeRequested = true;
        } else if (done > 0) {
            // Bytes are stored, but the size is unknown or already reached, so there is no rest to
            // ask for and the file starts over. With nothing stored there is nothing to reset.
            if (data->file) {
                data->file->seek(0);
                data->file->resize(0);
            }
            data->digest.reset();
            data->observer->setBytesTransfered(0);
            data->observer->setBytesToTransfer(0);
        }
        QNetworkReply *next = m_manager.get(request);
        // Removed but not deleted: the same record continues under the new reply.
        m_transfers.remove(reply);
        m_transfers.insert(next, data);
        const QList<QUrl> history = m_redirectHistory.values(reply);
        m_redirectHistory.remove(reply);
        for (const QUrl &url : history)
            m_redirectHistory.insert(next, url);
        disconnectNetworkReply(reply);
        reply->deleteLater();
        connectNetworkReply(next);
    }
    // Gives the new requests a full interval before they count as stalled.
    restartStallWatchdog();
}

void Downloader::onReachabilityChanged(QNetworkInformation::Reachability reachability)
{
    if (reachability == QNetworkInformation::Reachability::Disconnected) {
        shutDown();
        m_networkDown = true;
        for (Data *record : std::as_const(m_transfers))
            record->resumed = false;
        // Without a network, attempts would only use up the count of resumes without progress.
        m_stallWatchdog.stop();
        // Coming back online asks every transfer again.
        m_closedResumeTimer.stop();
        m_closedEarly.clear();
        emit networkDisconnected();
    } else if (reachability == QNetworkInformation::Reachability::Online && m_networkDown) {
        // Only a return to Online after a disconnect resumes; states in between are passed over.
        // This resume is not counted as one without progress.
        m_networkDown = false;
        resumeDownload();
    }
}

void Downloader::onTimeout()
{
    // Cancellation is noticed by this poll, so it can take one poll interval. Setting an exception
    // also marks the promise canceled, which is how errors whose callers simply return come to end
    // the batch.
    if (m_promise && m_promise->isCanceled())
        finish();
}

void Downloader::onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (!reply || !authenticator)
        return;
    Data *data = m_transfers.value(reply);
    if (!data)
        return;
    const QAuthenticator stored = data->item.roleValue(Core::FileTaskItem::Authenticator).value<QAuthenticator>();
    // Credentials meant for the host the file was asked from never go to a host that a
    // redirect led to.
    if (!stored.user().isEmpty() && reply->url().host() == data->originalUrl.host()) {
        authenticator->setUser(stored.user());
        authenticator->setPassword(stored.password());
        // Used once: Qt asks again when the server rejects the credentials, and that second call
        // must reach the exception below instead of offering them for ever.
        data->item.setRoleValue(Core::FileTaskItem::Authenticator, QVariant());
        return;
    }
    Core::FileTaskItem item = data->item;
    // The exception carries the item together with Qt's authenticator, so its receiver knows which
    // file and realm need credentials.
    item.setRoleValue(Core::FileTaskItem::Authenticator, QVariant::fromValue(QAuthenticator(*authenticator)));
    reportException(AuthenticationRequiredException(
        AuthenticationRequiredException::Server,
        QCoreApplication::translate("AuthenticationRequiredException", "%1 at %2")
            .arg(authenticator->realm(), reply->url().host(QUrl::FullyDecoded)),
        QNetworkProxy(), item));
}

void Downloader::onProxyAuthenticationRequired(const QNetworkProxy &proxy, QAuthenticator *authenticator)
{
    Q_UNUSED(authenticator);
    // No credentials are filled in, so Qt fails the request, and errorOccurred() passes over that
    // error because this exception already stands for it.
    reportException(AuthenticationRequiredException(
        AuthenticationRequiredException::Proxy,
        QCoreApplication::translate("AuthenticationRequiredException", "Proxy requires authentication."), proxy));
}

void Downloader::reportError(const QString &message)
{
    reportException(Core::TaskException(message));
}

void Downloader::reportException(const Core::TaskException &exception)
{
    // The first error wins; later ones are often its consequences, and a promise holds only one
    // exception.
    if (!m_promise || m_errorReported)
        return;
    m_errorReported = true;
    m_promise->setException(exception);
}

void Downloader::finish()
{
    m_cancellationPoll.stop();
    m_closedResumeTimer.stop();
    m_progressFlush.stop();
    // Several paths can lead here for one batch, so the promise is finished once, while finished()
    // is emitted on each call and its receivers must bear a repeat.
    if (!m_finished && m_promise) {
        m_finished = true;
        m_promise->finish();
    }
    emit finished();
}

} // namespace Instora::Network
