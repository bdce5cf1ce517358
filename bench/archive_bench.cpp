// Extraction and creation speed of the project's archive class, as the installer
// uses it: objects come from the archive factory, so the suffix decides the handler.
//
//   archive-bench extract ARCHIVE DEST
//   archive-bench extract --elevated ARCHIVE DEST
//   archive-bench create ARCHIVE PATH...
//
// --elevated extracts in a privileged server that is already running, as the service
// does inside an elevation scope: the server writes the files and this process feeds it
// the archive's bytes. The server's socket and key come from the environment variables
// ARCHIVE_BENCH_SOCKET and ARCHIVE_BENCH_KEY (a debug session).
//
// Prints one line "entries=N bytes=N seconds=S": the entries written, the bytes of
// their regular files and the wall time of the extraction or creation alone. On
// failure prints the archive's error text to standard error and exits with 1.

#include "archive/archivefactory.h"
#include "privilege/elevationscope.h"
#include "privilege/remoteclient.h"

#include <QCoreApplication>

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

using namespace Instora::Archive;

namespace {

int usage()
{
    std::fprintf(stderr, "usage: archive-bench extract [--elevated] ARCHIVE DEST\n"
                         "       archive-bench create ARCHIVE PATH...\n");
    return 2;
}

int fail(const QString &text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    return 1;
}

void report(qint64 entries, qint64 bytes, qint64 nanoseconds)
{
    std::printf("entries=%lld bytes=%lld seconds=%.3f\n", static_cast<long long>(entries),
                static_cast<long long>(bytes), double(nanoseconds) / 1e9);
}

std::unique_ptr<AbstractArchive> archiveFor(const QString &fileName)
{
    return std::unique_ptr<AbstractArchive>(ArchiveFactory::instance().create(fileName));
}

int extract(const QString &archivePath, const QString &destination)
{
    auto archive = archiveFor(archivePath);
    if (!archive)
        return fail(QStringLiteral("Unsupported archive \"%1\"").arg(archivePath));
    if (!archive->open(QIODevice::ReadOnly))
        return fail(archive->errorString());

    // Entries are announced below "DEST/"; new folders on the way to DEST are
    // announced too, but never below it.
    const QString prefix = destination + QLatin1Char('/');
    QStringList written;
    QObject::connect(archive.get(), &AbstractArchive::currentEntryChanged,
                     [&written, &prefix](const QString &path) {
                         if (path.startsWith(prefix))
                             written.append(path);
                     });

    QElapsedTimer timer;
    timer.start();
    const bool ok = archive->extract(destination);
    const qint64 elapsed = timer.nsecsElapsed();
    if (!ok)
        return fail(archive->errorString());

    qint64 bytes = 0;
    for (const QString &path : std::as_const(written)) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode))
            bytes += st.st_size;
    }
    report(written.size(), bytes, elapsed);
    return 0;
}

int create(const QString &archivePath, const QStringList &inputs)
{
    auto archive = archiveFor(archivePath);
    if (!archive)
        return fail(QStringLiteral("Unsupported archive \"%1\"").arg(archivePath));

    QElapsedTimer timer;
    timer.start();
    const bool ok = archive->create(inputs);
    const qint64 elapsed = timer.nsecsElapsed();
    if (!ok)
        return fail(archive->errorString());

    // Counted from the finished archive, outside the timed part.
    auto reader = archiveFor(archivePath);
    if (!reader->open(QIODevice::ReadOnly))
        return fail(reader->errorString());
    const QList<ArchiveEntry> entries = reader->list();
    qint64 bytes = 0;
    for (const ArchiveEntry &entry : entries) {
        if (!entry.isDirectory && !entry.isSymLink)
            bytes += entry.size;
    }
    report(entries.size(), bytes, elapsed);
    return 0;
}

// Connects this process to the privileged server named in the environment and makes
// the calling thread's archive work go there.
int extractElevated(int argc, char *argv[], const QString &archivePath, const QString &destination)
{
    using namespace Instora::PrivilegeManager;
    QCoreApplication app(argc, argv);
    const QString socket = qEnvironmentVariable("ARCHIVE_BENCH_SOCKET");
    const QString key = qEnvironmentVariable("ARCHIVE_BENCH_KEY");
    if (socket.isEmpty() || key.isEmpty())
        return fail(QStringLiteral("--elevated needs ARCHIVE_BENCH_SOCKET and ARCHIVE_BENCH_KEY"));
    RemoteClient *client = RemoteClient::instance();
    client->init(socket, key, Constants::Mode::Debug, Constants::StartAs::CurrentUser);
    // Without a server that proves itself the extraction would quietly stay local.
    if (!client->waitForServerReady(10000))
        return fail(QStringLiteral("No privileged server answers at \"%1\"").arg(socket));
    client->setServerRunning(true);
    ElevationScope scope;
    return extract(archivePath, destination);
}

} // namespace

int main(int argc, char *argv[])
{
    // No application object: the archive class needs no event loop of its own, and a
    // tool compared by its wall time should not pay for setting one up.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    if (args.size() == 5 && args.at(1) == QLatin1String("extract")
        && args.at(2) == QLatin1String("--elevated"))
        return extractElevated(argc, argv, args.at(3), args.at(4));
    if (args.size() == 4 && args.at(1) == QLatin1String("extract"))
        return extract(args.at(2), args.at(3));
    if (args.size() >= 3 && args.at(1) == QLatin1String("create"))
        return create(args.at(2), args.mid(3));
    return usage();
}
