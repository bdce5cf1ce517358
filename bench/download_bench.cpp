// download-bench URL... --dest DIR [--checksums FILE]
// Fetches the URLs with the project's archive download job into DIR (used as the cache
// location) and prints "files=N bytes=N seconds=S". Each file is verified against the
// SHA-512 given for its file name in FILE (the output format of sha512sum).
#include "network/downloadarchivesjob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>
#include <QUrl>

#include <cstdio>

using namespace Instora;

// Exits with 2 for a bad command line or an unreadable checksum file, 1 for a failed download and
// 0 once the figures are printed.
int main(int argc, char *argv[])
{
    QStringList urls;
    QString dest;
    QString checksumsFile;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        // The increment consumes the option's value, so it is not taken for a URL on the next
        // pass.
        if (arg == QLatin1String("--dest") && i + 1 < argc)
            dest = QString::fromLocal8Bit(argv[++i]);
        else if (arg == QLatin1String("--checksums") && i + 1 < argc)
            checksumsFile = QString::fromLocal8Bit(argv[++i]);
        else
            urls.append(arg);
    }
    if (urls.isEmpty() || dest.isEmpty()) {
        std::fprintf(stderr, "usage: download-bench URL... --dest DIR [--checksums FILE]\n");
        return 2;
    }
    // The job writes below the generic cache location.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(QFileInfo(dest).absoluteFilePath()));
    QCoreApplication app(argc, argv);

    // Maps a file name to its digest. Without a checksum file it stays empty, and each lookup
    // below then yields an empty string.
    QHash<QString, QString> checksums;
    if (!checksumsFile.isEmpty()) {
        QFile file(checksumsFile);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", qPrintable(checksumsFile));
            return 2;
        }
        while (!file.atEnd()) {
            const QString line = QString::fromUtf8(file.readLine()).trimmed();
            // The digest ends at the first blank, and what follows is the name, with an asterisk
            // before it in binary mode. The line "ab12 *a.7z" gives the key a.7z and the value
            // ab12. Empty lines and lines without a blank are skipped.
            const qsizetype blank = line.indexOf(QLatin1Char(' '));
            if (blank > 0)
                checksums.insert(line.mid(blank).trimmed().remove(QLatin1Char('*')), line.left(blank));
        }
    }

    QList<Network::DownloadableArchive> archives;
    for (int i = 0; i < urls.size(); ++i) {
        // The lookup uses only the last path segment of the URL, so a checksum entry listed with a
        // directory, such as out/a.7z, does not match a.7z. Two URLs that end in the same name
        // share one digest, while their numbered ids stay distinct.
        const QString name = QUrl(urls.at(i)).fileName();
        archives.append({QStringLiteral("bench-%1").arg(i), checksums.value(name), urls.at(i)});
    }

    auto *job = new Network::DownloadArchivesJob(QStringLiteral("download-batch"));
    job->setArchivesToDownload(archives);
    qint64 files = 0;
    qint64 bytes = 0;
    QObject::connect(job, &Network::DownloadArchivesJob::fileDownloadReady, job,
                     [&](const QString &, const QString &path) {
                         ++files;
                         // Takes the size of the file on disk when it is reported ready, not the
                         // bytes that crossed the network.
                         bytes += QFileInfo(path).size();
                     });
    QElapsedTimer timer;
    bool done = false;
    QObject::connect(job, &Core::Job::finished, &app, [&](Core::Job *finished) {
        // Only the first end of the job is reported; a repeated signal must neither print a second
        // line nor replace the exit code.
        if (done)
            return;
        done = true;
        const double seconds = timer.nsecsElapsed() / 1e9;
        if (finished->error() != 0) {
            std::fprintf(stderr, "download failed: %s\n", qPrintable(finished->errorString()));
            QCoreApplication::exit(1);
            return;
        }
        std::printf("files=%lld bytes=%lld seconds=%.3f\n", static_cast<long long>(files),
                    static_cast<long long>(bytes), seconds);
        QCoreApplication::exit(0);
    });
    timer.start();
    job->start();
    // Returns the code that the finished handler gave to exit. The counters and the timer are
    // captured by reference and live in this frame until then.
    return app.exec();
}
