#include "binaryformat/binaryformatenginehandler.h"
#include "core/paths.h"
#include "network/downloadarchivesjob.h"
#include "network/downloader.h"
#include "httptestserver.h"
#include "testcertificate.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>

#include <QAuthenticator>
#include <QEventLoop>
#include <QFuture>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>

using namespace Instora;
using Network::DownloadableArchive;
using Network::DownloadArchivesJob;

namespace {

using Request = Test::HttpRequest;
using Response = Test::HttpResponse;
using TestServer = Test::HttpTestServer;

QByteArray payload(int size, char seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed) & 0xff);
    return bytes;
}

QString sha512(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha512).toHex());
}

struct Outcome
{
    bool finished = false;
    int error = -1;
    QString errorString;
    QList<QPair<QString, QString>> ready;
    QStringList output;
    int finishedCount = 0;
    bool released = false;
    QStringList statuses;
};

// Runs a job to its first `finished`; `whileRunning` may act on it (for example cancel).
Outcome runJob(const QList<DownloadableArchive> &archives, quint64 total = 0,
               const std::function<void(DownloadArchivesJob *)> &whileRunning = {})
{
    Outcome outcome;
    QPointer<DownloadArchivesJob> job = new DownloadArchivesJob(QStringLiteral("download-batch"));
    job->setArchivesToDownload(archives);
    job->setExpectedTotalSize(total);
    QObject::connect(job, &DownloadArchivesJob::fileDownloadReady, job,
                     [&](const QString &name, const QString &path) { outcome.ready.append({name, path}); });
    QObject::connect(job, &DownloadArchivesJob::outputTextChanged, job,
                     [&](const QString &text) { outcome.output.append(text); });
    QObject::connect(job, &DownloadArchivesJob::downloadStatusChanged, job,
                     [&](const QString &text) { outcome.statuses.append(text); });
    QObject::connect(job, &Core::Job::finished, job, [&](Core::Job *finished) {
        ++outcome.finishedCount;
        if (outcome.finished)
            return;
        outcome.finished = true;
        outcome.error = finished->error();
        outcome.errorString = finished->errorString();
    });
    job->start();
    if (whileRunning)
        whileRunning(job);
    if (!QTest::qWaitFor([&] { return outcome.finished; }, 20000)) {
        qWarning("The download job did not finish within 20 s");
        if (job)
            job->cancel();
    }
    // The job releases itself; nothing may reach it afterwards.
    outcome.released = QTest::qWaitFor([&] { return job.isNull(); }, 5000);
    return outcome;
}

QString cacheFile(const QString &package, const QString &name)
{
    return Core::archiveCacheDir() + QLatin1Char('/') + package + QLatin1Char('/') + name;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Child: downloads a 10,000-byte file while files may not grow past `limit` bytes
// (writes past it fail instead of raising a signal), then prints the outcome:
// "<error>|<ready count>|<cache file exists>|<error text>".
int limitedDownloadChild(const QStringList &args)
{
    Network::Downloader::setDefaultIntervals(30000, 50);
    TestServer server;
    if (!server.listen())
        return 2;
    const QByteArray body = payload(10000, 9);
    server.handler = [&](const Request &) -> Response { return {200, body, {}, -1, 0}; };
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {rlim_t(args.value(0).toLongLong()), rlim_t(args.value(0).toLongLong())};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const Outcome outcome = runJob({{QStringLiteral("big"), sha512(body), server.url(QStringLiteral("/big.zip"))}});
    Test::printLine(QByteArray::number(outcome.error) + '|' + QByteArray::number(outcome.ready.size()) + '|'
                    + (QFileInfo::exists(cacheFile(QStringLiteral("big"), QStringLiteral("big.zip"))) ? "yes" : "no")
                    + '|' + outcome.errorString.toUtf8());
    return 0;
}

} // namespace

class TestDownloads : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestServer> m_server;
    QTemporaryDir m_files;

private slots:
    void initTestCase()
    {
        Network::Downloader::setDefaultIntervals(30000, 50);
        qunsetenv("KVT_DOWNLOAD_SIZE");
    }

    void init()
    {
        m_server = std::make_unique<TestServer>();
        QVERIFY(m_server->listen());
        QDir(Core::archiveCacheDir()).removeRecursively();
    }

    void cleanup()
    {
        m_server.reset();
        Network::Downloader::setDefaultIntervals(30000, 50);
        qunsetenv("KVT_DOWNLOAD_SIZE");
    }

    void downloadsVerifiesAndRegisters()
    {
        const QByteArray one = payload(200000, 1);
        const QByteArray two = payload(5000, 2);
        const QByteArray three = payload(70000, 3);
        const QString local = m_files.filePath(QStringLiteral("three.tar.gz"));
        {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(three);
        }
        m_server->handler = [&](const Request &request) -> Response {
            if (request.path == "/a/one.zip")
                return {200, one, {}, -1, 0};
            if (request.path == "/b/two%20x.tar.zst")
                return {200, two, {}, -1, 0};
            return {404, "missing", {}, -1, 0};
        };

        const Outcome outcome = runJob(
            {{QStringLiteral("one@1.0.0"), sha512(one), m_server->url(QStringLiteral("/a/one.zip"))},
             // the expected digest's letter case does not matter
             {QStringLiteral("two"), sha512(two).toUpper(), m_server->url(QStringLiteral("/b/two%20x.tar.zst"))},
             {QStringLiteral("three@2"), sha512(three), QUrl::fromLocalFile(local).toString()}},
            one.size() + two.size() + three.size());

        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.ready.size(), 3);
        const QList<QPair<QString, QString>> expected = {
            {QStringLiteral("one@1.0.0"), QStringLiteral("one.zip")},
            {QStringLiteral("two"), QStringLiteral("two x.tar.zst")},
            {QStringLiteral("three@2"), QStringLiteral("three.tar.gz")}};
        const QList<QByteArray> contents = {one, two, three};
        for (int i = 0; i < expected.size(); ++i) {
            // Reported by the address it is registered under, which names its package.
            const QString path = cacheFile(expected[i].first, expected[i].second);
            const QString name = QStringLiteral("installer://%1/%2").arg(expected[i].first, expected[i].second);
            QVERIFY2(outcome.ready.contains(qMakePair(expected[i].first, name)), qPrintable(name));
            QCOMPARE(readAll(path), contents[i]);
            QCOMPARE(readAll(name), contents[i]);
        }
        QVERIFY(outcome.output.contains(QStringLiteral("Archive \"one.zip\" downloaded for package one@1.0.0.")));
    }

    void emptyBatchAndEmptyBody()
    {
        Outcome outcome = runJob({});
        QCOMPARE(outcome.error, 0);
        QVERIFY(!QFileInfo::exists(Core::archiveCacheDir()));

        m_server->handler = [](const Request &) -> Response { return {200, QByteArray(), {}, -1, 0}; };
        outcome = runJob({{QStringLiteral("empty"), sha512(QByteArray()), m_server->url(QStringLiteral("/e.zip"))}});
        QCOMPARE(outcome.error, 0);
        QVERIFY(QFileInfo(cacheFile(QStringLiteral("empty"), QStringLiteral("e.zip"))).isFile());
        QCOMPARE(readAll(cacheFile(QStringLiteral("empty"), QStringLiteral("e.zip"))), QByteArray());
    }

    void stalledTransferResumes_data()
    {
        QTest::addColumn<bool>("honourRange");
        QTest::newRow("range honoured") << true;
        QTest::newRow("range ignored") << false;
    }

    void stalledTransferResumes()
    {
        QFETCH(bool, honourRange);
        Network::Downloader::setDefaultIntervals(700, 50);
        const QByteArray body = payload(100000, 7);
        const qint64 cut = body.size() * 40 / 100;
        m_server->handler = [&](const Request &request) -> Response {
            if (!request.headers.contains("range"))
                return {200, body, {}, cut, 0};
            if (!honourRange)
                return {200, body, {}, -1, 0};
            const qint64 from = request.headers.value("range").mid(6).chopped(1).toLongLong();
            return {206, body.mid(from),
                    {{"Content-Range", "bytes " + QByteArray::number(from) + "-" + QByteArray::number(body.size() - 1)
                                           + "/" + QByteArray::number(body.size())}},
                    -1, 0};
        };

        const Outcome outcome =
            runJob({{QStringLiteral("big"), sha512(body), m_server->url(QStringLiteral("/big.tar.gz"))}}, body.size());
        QCOMPARE(outcome.error, 0);
        // While the transfer stands still, the status shows what arrived before.
        QVERIFY2(outcome.statuses.contains(QStringLiteral("Downloading: 39.06 of 97.66 KB - unknown time remaining.")),
                 qPrintable(outcome.statuses.join(QLatin1Char('|'))));
        QCOMPARE(m_server->requests.size(), 2);
        QCOMPARE(m_server->requests.at(1).headers.value("range"), "bytes=" + QByteArray::number(cut) + "-");
        QCOMPARE(readAll(cacheFile(QStringLiteral("big"), QStringLiteral("big.tar.gz"))), body);
    }

    // A transfer that stops before its end is asked again for the rest: a server gone
    // silent by the stall watchdog, one that closed the connection after a pause of a
    // second (the watchdog is far away then). At most three times in a row without a
    // byte in between; a transfer that moves on every time is never given up.
    void resumesWithoutProgressAreBounded_data()
    {
        QTest::addColumn<bool>("closes");         // the server closes the connection, or leaves it silent
        QTest::addColumn<qint64>("bytesPerAnswer"); // 0 and silent: the request is never answered
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("silent, never answers") << false << qint64(0) << 4 << false;
        QTest::newRow("silent after a little every time") << false << qint64(400) << 5 << true;
        QTest::newRow("closed after a little every time") << true << qint64(400) << 5 << true;
        QTest::newRow("closed before any byte") << true << qint64(0) << 4 << false;
    }

    void resumesWithoutProgressAreBounded()
    {
        QFETCH(bool, closes);
        QFETCH(qint64, bytesPerAnswer);
        QFETCH(int, requests);
        QFETCH(bool, succeeds);
        Network::Downloader::setDefaultIntervals(closes ? 600000 : 300, 50);
        const QByteArray body = payload(2000, 5);
        m_server->deferredHandler = [&](const Request &request, const TestServer::Reply &reply) {
            if (bytesPerAnswer == 0 && !closes)
                return; // held open, never answered
            const qint64 from = request.headers.contains("range")
                ? request.headers.value("range").mid(6).chopped(1).toLongLong()
                : 0;
            Response response{from == 0 ? 200 : 206, body.mid(from), {}, -1, 0};
            if (from > 0) {
                response.headers = {{"Content-Range", "bytes " + QByteArray::number(from) + "-"
                                                          + QByteArray::number(body.size() - 1) + "/"
                                                          + QByteArray::number(body.size())}};
            }
            if (response.body.size() > bytesPerAnswer)
                (closes ? response.closeAfter : response.stallAfter) = bytesPerAnswer;
            reply.send(response);
        };
        const Outcome outcome =
            runJob({{QStringLiteral("mute"), sha512(body), m_server->url(QStringLiteral("/mute.zip"))}}, body.size());
        QCOMPARE(m_server->count("/mute.zip"), requests);
        if (succeeds) {
            QCOMPARE(outcome.error, 0);
            QVERIFY(!m_server->requests.first().headers.contains("range"));
            for (int i = 1; i < requests; ++i)
                QCOMPARE(m_server->requests.at(i).headers.value("range"),
                         "bytes=" + QByteArray::number(i * bytesPerAnswer) + "-");
            QCOMPARE(readAll(cacheFile(QStringLiteral("mute"), QStringLiteral("mute.zip"))), body);
            return;
        }
        QCOMPARE(outcome.error, 150278);
        QCOMPARE(outcome.errorString, QStringLiteral("the server sent no new data in 4 attempts"));
        QVERIFY(outcome.released);
    }

    // A body larger than the size its package declared ends the batch at once, whether
    // the server announced its length or not: one request, nothing beyond the declared
    // size on disk, the package named.
    void declaredSizeIsALimit_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("length announced") << true;
        QTest::newRow("length not announced") << false;
    }

    void declaredSizeIsALimit()
    {
        QFETCH(bool, announced);
        const QByteArray body = payload(3 * 1024 * 1024, 6);
        m_server->handler = [&](const Request &) -> Response {
            Response response{200, body, {}, -1, 0};
            response.omitLength = !announced;
            return response;
        };
        DownloadableArchive archive{QStringLiteral("liar@1.0.0"), sha512(body), m_server->url(QStringLiteral("/liar.zip"))};
        archive.declaredSize = 5000;
        const Outcome outcome = runJob({archive}, 5000);
        QCOMPARE(outcome.error, 150278);
        QCOMPARE(outcome.errorString, QStringLiteral("The archive of \"liar@1.0.0\" is larger than its declared size "
                                                     "of 5000 bytes; the download was stopped."));
        QCOMPARE(m_server->count("/liar.zip"), 1);
        QVERIFY(outcome.ready.isEmpty());
        QVERIFY(!QFileInfo::exists(cacheFile(QStringLiteral("liar@1.0.0"), QStringLiteral("liar.zip"))));

        // The declared size itself is no error.
        m_server->handler = [&](const Request &) -> Response { return {200, body.left(5000), {}, -1, 0}; };
        archive.checksum = sha512(body.left(5000));
        QCOMPARE(runJob({archive}, 5000).error, 0);
    }

    void permanentErrorAfterResumeFails()
    {
        Network::Downloader::setDefaultIntervals(500, 50);
        const QByteArray body = payload(50000, 9);
        m_server->handler = [&](const Request &request) -> Response {
            if (!request.headers.contains("range"))
                return {200, body, {}, 1000, 0};
            return {404, "gone", {}, -1, 0};
        };
        const Outcome outcome =
            runJob({{QStringLiteral("gone"), sha512(body), m_server->url(QStringLiteral("/gone.zip"))}});
        QCOMPARE(outcome.error, 150278);
        QVERIFY2(outcome.errorString.startsWith(QStringLiteral("Network error while downloading '")),
                 qPrintable(outcome.errorString));
        QCOMPARE(m_server->count("/gone.zip"), 2);
    }

    void corruptFileIsFetchedThreeTimes()
    {
        const QByteArray body = payload(3000, 4);
        m_server->handler = [&](const Request &) -> Response { return {200, body, {}, -1, 0}; };
        const Outcome outcome = runJob(
            {{QStringLiteral("bad"), sha512("something else"), m_server->url(QStringLiteral("/bad.zip"))}});
        QCOMPARE(outcome.error, 150278);
        QCOMPARE(outcome.errorString, QStringLiteral("Cannot verify Hash"));
        QCOMPARE(m_server->count("/bad.zip"), 3);
        QCOMPARE(outcome.ready.size(), 0);
        QCOMPARE(outcome.output.count(QStringLiteral("Hash verification error while downloading bad.zip. This can be "
                                                     "a temporary error, retrying download.")),
                 2);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("package");
        QTest::addColumn<QString>("path"); // below the server, or a whole URL
        QTest::addColumn<QString>("message"); // "^" + prefix, or the whole text; %1 = server root

        QTest::newRow("unknown scheme") << "p" << "gopher://127.0.0.1/x.zip"
                                        << "Scheme gopher not supported (URL: gopher://127.0.0.1/x.zip).";
        QTest::newRow("package ../x") << "../x" << "/ok.zip"
                                      << "Cannot download \"%1/ok.zip\": the package name or the file name is not a "
                                         "single path component.";
        QTest::newRow("file name %2E%2E") << "p" << "/dir/%2E%2E"
                                          << "^Cannot download \"";
        QTest::newRow("404") << "p" << "/missing.zip" << "^Network error while downloading '%1/missing.zip': ";
        QTest::newRow("500") << "p" << "/broken.zip" << "^Network error while downloading '%1/broken.zip': ";
        QTest::newRow("401 with realm") << "p" << "/secret.zip" << "Demo Realm at 127.0.0.1";
        QTest::newRow("redirect loop") << "p" << "/loopA.zip" << "Redirect loop detected for \"%1/loopB.zip\".";
        QTest::newRow("21 redirects") << "p" << "/r/0/21" << "Too many redirects";
        QTest::newRow("redirect to file") << "p" << "/tofile.zip"
                                          << "Refusing to follow the redirect from \"%1/tofile.zip\" to "
                                             "\"file:///etc/hostname\".";
        QTest::newRow("user info hidden") << "p" << "http://user:secret@127.0.0.1:1/x.zip"
                                          << "^Network error while downloading 'http://127.0.0.1:1/x.zip': ";
    }

    void failures()
    {
        QFETCH(QString, package);
        QFETCH(QString, path);
        QFETCH(QString, message);
        m_server->handler = [&](const Request &request) -> Response {
            const QByteArray p = request.path;
            if (p == "/ok.zip")
                return {200, "ok", {}, -1, 0};
            if (p == "/broken.zip")
                return {500, "oops", {}, -1, 0};
            if (p == "/secret.zip")
                return {401, "no", {{"WWW-Authenticate", "Basic realm=\"Demo Realm\""}}, -1, 0};
            if (p == "/loopA.zip")
                return {302, "", {{"Location", "/loopB.zip"}}, -1, 0};
            if (p == "/loopB.zip")
                return {302, "", {{"Location", "/loopA.zip"}}, -1, 0};
            if (p == "/tofile.zip")
                return {302, "", {{"Location", "file:///etc/hostname"}}, -1, 0};
            if (p.startsWith("/r/")) {
                const QList<QByteArray> parts = p.split('/');
                const int k = parts.value(2).toInt();
                const int limit = parts.value(3).toInt();
                if (k < limit)
                    return {301, "", {{"Location", "/r/" + QByteArray::number(k + 1) + "/" + parts.value(3)}}, -1, 0};
                return {200, "end", {}, -1, 0};
            }
            return {404, "none", {}, -1, 0};
        };
        const QString root = m_server->url(QString());
        const QString url = path.startsWith(QLatin1Char('/')) ? root + path : path;
        message.replace(QLatin1String("%1"), root);

        const Outcome outcome = runJob({{package, sha512("ok"), url}});
        QCOMPARE(outcome.error, 150278);
        if (message.startsWith(QLatin1Char('^')))
            QVERIFY2(outcome.errorString.startsWith(message.mid(1)), qPrintable(outcome.errorString));
        else
            QCOMPARE(outcome.errorString, message);
        QVERIFY(!outcome.errorString.contains(QLatin1String("secret")));
        QCOMPARE(outcome.ready.size(), 0);
        QVERIFY(!QFileInfo::exists(Core::archiveCacheDir() + QLatin1String("/x")));
    }

    void redirectChainOfTwentyIsFollowed()
    {
        m_server->handler = [&](const Request &request) -> Response {
            const QList<QByteArray> parts = request.path.split('/');
            const int k = parts.value(2).toInt();
            if (k < 20)
                return {302, "", {{"Location", "/r/" + QByteArray::number(k + 1) + "/end.zip"}}, -1, 0};
            return {200, "end", {}, -1, 0};
        };
        const Outcome outcome = runJob({{QStringLiteral("r"), sha512("end"), m_server->url(QStringLiteral("/r/0/end.zip"))}});
        QCOMPARE(outcome.error, 0);
        QCOMPARE(m_server->requests.size(), 21);
        QCOMPARE(readAll(cacheFile(QStringLiteral("r"), QStringLiteral("end.zip"))), QByteArray("end"));
    }

    void selfSignedHttpsIsRefused()
    {
        QString error;
        const std::optional<QSslConfiguration> configuration = Test::makeTestTlsConfiguration(&error);
        QVERIFY2(configuration, qPrintable(error));
        m_server = std::make_unique<TestServer>();
        m_server->setTlsConfiguration(*configuration);
        QVERIFY(m_server->listen());
        m_server->handler = [](const Request &) -> Response { return {200, "ok", {}, -1, 0}; };

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^SSL error:")));
        const QString url = m_server->url(QStringLiteral("/secure.zip"), QStringLiteral("https"));
        const Outcome outcome = runJob({{QStringLiteral("s"), sha512("ok"), url}});
        QCOMPARE(outcome.error, 150278);
        QVERIFY2(outcome.errorString.startsWith(QStringLiteral("Network error while downloading '%1': ").arg(url)),
                 qPrintable(outcome.errorString));
        QVERIFY(m_server->requests.isEmpty());
    }

    void fileSizeLimitFailsTheDownload()
    {
        const Test::ChildResult result = Test::runChild(QStringLiteral("limited-download"), {QStringLiteral("4096")});
        const QList<QByteArray> fields = result.out.trimmed().split('|');
        QVERIFY2(fields.size() >= 4, result.out.constData());
        QCOMPARE(fields.at(0), QByteArray("150278"));
        QCOMPARE(fields.at(1), QByteArray("0"));  // nothing reported ready
        QCOMPARE(fields.at(2), QByteArray("no")); // nothing left in the cache
        const QByteArray text = result.out.trimmed().mid(fields.at(0).size() + fields.at(1).size() + fields.at(2).size() + 3);
        QVERIFY2(text.startsWith("Writing to file \"") && text.endsWith(": " + QByteArray(std::strerror(EFBIG))),
                 text.constData());
    }

    // A redirect may not lead from https down to http, even to a server that answers.
    void httpsToHttpRedirectIsRefused()
    {
        QString error;
        const std::optional<QSslConfiguration> configuration = Test::makeTestTlsConfiguration(&error);
        QVERIFY2(configuration, qPrintable(error));
        const QSslCertificate certificate = configuration->localCertificate();
        TestServer secure;
        secure.setTlsConfiguration(*configuration);
        QVERIFY(secure.listen());
        const QString plainUrl = m_server->url(QStringLiteral("/plain.zip"));
        secure.handler = [&](const Request &request) -> Response {
            if (request.path == "/secure.zip")
                return {302, "", {{"Location", plainUrl.toUtf8()}}, -1, 0};
            return {200, "ok", {}, -1, 0};
        };
        m_server->handler = [](const Request &) -> Response { return {200, "ok", {}, -1, 0}; };

        // The client trusts the certificate, so the secure server's answer is read.
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = saved;
        trusting.addCaCertificate(certificate);
        QSslConfiguration::setDefaultConfiguration(trusting);
        const QString secureUrl = secure.url(QStringLiteral("/secure.zip"), QStringLiteral("https"));
        const Outcome outcome = runJob({{QStringLiteral("s"), sha512("ok"), secureUrl}});
        QSslConfiguration::setDefaultConfiguration(saved);

        QCOMPARE(outcome.error, 150278);
        QCOMPARE(outcome.errorString,
                 QStringLiteral("Refusing to follow the redirect from \"%1\" to \"%2\".").arg(secureUrl, plainUrl));
        QCOMPARE(secure.requests.size(), 1);
        QVERIFY(m_server->requests.isEmpty());
        QCOMPARE(outcome.ready.size(), 0);
    }

    void cancelMidTransfer()
    {
        const QByteArray body = payload(100000, 5);
        m_server->handler = [&](const Request &request) -> Response {
            if (request.path == "/slow.zip")
                return {200, body, {}, 1000, 0};
            return {200, "quick", {}, -1, 1500};
        };
        QPointer<DownloadArchivesJob> canceled;
        const Outcome outcome = runJob(
            {{QStringLiteral("slow"), sha512(body), m_server->url(QStringLiteral("/slow.zip"))},
             {QStringLiteral("late"), sha512("quick"), m_server->url(QStringLiteral("/late.zip"))}},
            0, [&](DownloadArchivesJob *job) {
                QVERIFY(QTest::qWaitFor([&] { return m_server->requests.size() == 2; }, 5000));
                job->cancel();
            });
        QCOMPARE(outcome.error, 1);
        QCOMPARE(outcome.errorString, QStringLiteral("Download canceled."));
        QTest::qWait(2000); // the late file would have completed by now
        QCOMPARE(outcome.ready.size(), 0);
    }

    void abortStopsEveryDownloader()
    {
        const QString local = m_files.filePath(QStringLiteral("wrong.zip"));
        {
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not what was promised");
        }
        m_server->handler = [](const Request &) -> Response { return {200, payload(100000, 1), {}, 10, 0}; };
        QElapsedTimer timer;
        timer.start();
        const Outcome outcome =
            runJob({{QStringLiteral("stuck"), sha512("x"), m_server->url(QStringLiteral("/stuck.zip"))},
                    {QStringLiteral("wrong"), sha512("x"), QUrl::fromLocalFile(local).toString()}});
        QCOMPARE(outcome.error, 150278);
        QCOMPARE(outcome.errorString, QStringLiteral("Cannot verify Hash"));
        // The stalled http transfer was stopped and waited for, so the job could go.
        QVERIFY(outcome.released);
        // Far below the 60 s transfer timeout.
        QVERIFY2(timer.elapsed() < 30000, QByteArray::number(timer.elapsed()));
    }

    void storedCredentialsStayWithTheirHost_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("error");
        QTest::newRow("same host") << "127.0.0.1" << "";
        QTest::newRow("redirected elsewhere") << "localhost" << "Members at localhost";
    }

    void storedCredentialsStayWithTheirHost()
    {
        QFETCH(QString, host);
        QFETCH(QString, error);
        const quint16 port = QUrl(m_server->url(QString())).port();
        m_server->handler = [&](const Request &request) -> Response {
            if (request.path == "/start.zip")
                return {302, "", {{"Location", QStringLiteral("http://%1:%2/auth.zip").arg(host).arg(port).toLatin1()}}, -1, 0};
            if (request.headers.value("authorization") == "Basic " + QByteArray("user:pw").toBase64())
                return {200, "granted", {}, -1, 0};
            return {401, "no", {{"WWW-Authenticate", "Basic realm=\"Members\""}}, -1, 0};
        };

        Core::FileTaskItem item(m_server->url(QStringLiteral("/start.zip")), m_files.filePath(QStringLiteral("auth.zip")));
        QAuthenticator credentials;
        credentials.setUser(QStringLiteral("user"));
        credentials.setPassword(QStringLiteral("pw"));
        item.setRoleValue(Core::FileTaskItem::Authenticator, QVariant::fromValue(credentials));

        QPromise<Core::FileTaskResult> promise;
        QFuture<Core::FileTaskResult> future = promise.future();
        {
            Network::Downloader engine;
            QEventLoop loop;
            connect(&engine, &Network::Downloader::finished, &loop, &QEventLoop::quit);
            engine.download(promise, {item}, nullptr, true);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        QString message;
        QList<Core::FileTaskResult> results;
        try {
            results = future.results();
        } catch (const Network::AuthenticationRequiredException &exception) {
            message = exception.message();
            QCOMPARE(exception.kind(), Network::AuthenticationRequiredException::Server);
        }
        QCOMPARE(message, error);
        if (error.isEmpty()) {
            QCOMPARE(results.size(), 1);
            QCOMPARE(readAll(m_files.filePath(QStringLiteral("auth.zip"))), QByteArray("granted"));
        }
        for (const Request &request : std::as_const(m_server->requests)) {
            if (host != QLatin1String("127.0.0.1"))
                QVERIFY(!request.headers.contains("authorization"));
        }
    }

    void chunksBoundRequestsInFlight()
    {
        qputenv("KVT_DOWNLOAD_SIZE", "3");
        m_server->handler = [](const Request &request) -> Response {
            return {200, request.path, {}, -1, 200};
        };
        QList<DownloadableArchive> archives;
        for (int i = 0; i < 7; ++i) {
            const QString path = QStringLiteral("/f%1.zip").arg(i);
            archives.append({QStringLiteral("pkg%1").arg(i), sha512(path.toLatin1()), m_server->url(path)});
        }
        const Outcome outcome = runJob(archives);
        QCOMPARE(outcome.error, 0);
        QCOMPARE(outcome.ready.size(), 7);
        QCOMPARE(m_server->requests.size(), 7);
        QVERIFY2(m_server->maxInFlight() <= 3, qPrintable(QString::number(m_server->maxInFlight())));
        QVERIFY(m_server->maxInFlight() >= 2);
    }
};

INSTORA_TEST_MAIN(TestDownloads, {"limited-download", limitedDownloadChild})
#include "tst_downloads.moc"
