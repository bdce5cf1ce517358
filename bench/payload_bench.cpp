// Writes, reads and serves installer payloads with the project's own reader and writer,
// so that their speed can be compared with plain file copies (bench/payload-vs-cat.sh).
//
//   payload-bench write OUT [--prefix FILE] COLLECTION/NAME=PATH ...
//   payload-bench read FILE
//   payload-bench cat FILE COLLECTION/NAME

#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/error.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using namespace Instora;
using namespace Instora::BinaryFormat;

namespace {

// As much as an archive reader asks for at once.
constexpr qint64 BlockSize = 1024 * 1024;

// Returns the exit code as well, so that callers can end with it directly: 2 marks a wrong call,
// while fail() gives 1 for work that went wrong.
int usage()
{
    std::fprintf(stderr,
                 "usage: payload-bench write OUT [--prefix FILE] COLLECTION/NAME=PATH ...\n"
                 "       payload-bench read FILE\n"
                 "       payload-bench cat FILE COLLECTION/NAME\n");
    return 2;
}

int fail(const QString &message)
{
    std::fprintf(stderr, "%s\n", qPrintable(message));
    return 1;
}

// Collects the resources from the arguments first and writes the payload after the last one; only
// prefixes reach OUT while the arguments are being read.
int write(const QStringList &args)
{
    if (args.isEmpty())
        return usage();
    // Started before OUT is opened and read after it is closed, so the time includes copying the
    // prefix and the final flush.
    QElapsedTimer timer;
    timer.start();

    QFile out(args.first());
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return fail(QStringLiteral("Cannot open %1 for writing: %2").arg(out.fileName(), out.errorString()));

    // Arguments that name the same collection gather in one entry, even when others stand between
    // them. The hash gives no fixed order of collections in the payload.
    QHash<QByteArray, ResourceCollection> collections;
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--prefix")) {
            if (++i >= args.size())
                return usage();
            QFile prefix(args.at(i));
            if (!prefix.open(QIODevice::ReadOnly))
                return fail(QStringLiteral("Cannot open %1: %2").arg(prefix.fileName(), prefix.errorString()));
            // The prefix goes to OUT as soon as it is met, which leaves the file position at its
            // end. The payload writer takes that position as the payload's start and stores its
            // ranges relative to it.
            while (!prefix.atEnd()) {
                const QByteArray block = prefix.read(BlockSize);
                // An empty block before the end of the prefix means a failed read; treating it as
                // an error also keeps the loop from running forever.
                if (block.isEmpty() || out.write(block) != block.size())
                    return fail(QStringLiteral("Cannot copy the prefix: %1").arg(out.errorString()));
            }
            continue;
        }
        // The first slash ends the collection and the first equals sign ends the name. For
        // "data/a.7z=/tmp/x=y" they stand at 4 and 9, giving data, a.7z and /tmp/x=y. The name may
        // hold more slashes but no equals sign.
        const qsizetype equals = arg.indexOf(u'=');
        const qsizetype slash = arg.indexOf(u'/');
        // In "a=/tmp/x" the first slash belongs to the path, so there is no collection and the
        // argument is refused.
        if (equals < 0 || slash < 0 || slash > equals)
            return usage();
        const QByteArray collection = arg.left(slash).toUtf8();
        const QByteArray name = arg.mid(slash + 1, equals - slash - 1).toUtf8();
        const QString path = arg.mid(equals + 1);
        if (!QFile::exists(path))
            return fail(QStringLiteral("No such file: %1").arg(path));
        ResourceCollection &target = collections[collection];
        // The first use of a collection creates it without a name, and the manager files
        // collections under the name they carry.
        target.setName(collection);
        target.appendResource(QSharedPointer<Resource>::create(path, name));
    }

    ResourceCollectionManager manager;
    for (const ResourceCollection &collection : std::as_const(collections))
        manager.insertCollection(collection);
    try {
        BinaryContent::writeBinaryContent(&out, manager, InstallerMarker, PayloadCookie);
    } catch (const Core::Error &error) {
        return fail(error.message());
    }
    // Writes to the file are buffered, so a full disk may only show here.
    if (!out.flush())
        return fail(out.errorString());
    // The size of the whole file, including any prefix.
    const qint64 bytes = out.size();
    out.close();
    std::printf("bytes=%lld seconds=%.3f\n", static_cast<long long>(bytes), double(timer.nsecsElapsed()) / 1e9);
    return 0;
}

// The file is closed on return, yet the resources stay usable: each holds the file's name and its
// range, not this device. On failure the reason goes to the error string.
bool readPayload(const QString &fileName, ResourceCollectionManager *manager, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Cannot open %1: %2").arg(fileName, file.errorString());
        return false;
    }
    try {
        BinaryContent::readBinaryContent(&file, manager, nullptr, PayloadCookie);
    } catch (const Core::Error &e) {
        *error = e.message();
        return false;
    }
    return true;
}

// Reads each resource to its end and prints its name, size and SHA-512, so that two payloads can
// be compared by their output.
int read(const QStringList &args)
{
    if (args.size() != 1)
        return usage();
    ResourceCollectionManager manager;
    QString error;
    if (!readPayload(args.first(), &manager, &error))
        return fail(error);

    QStringList lines;
    QByteArray buffer(BlockSize, Qt::Uninitialized);
    for (const ResourceCollection &collection : manager.collections()) {
        for (const QSharedPointer<Resource> &resource : collection.resources()) {
            const QString name = QString::fromUtf8(collection.name() + '/' + resource->name());
            if (!resource->open(std::nullopt))
                return fail(QStringLiteral("Cannot open resource %1: %2").arg(name, resource->errorString()));
            QCryptographicHash hash(QCryptographicHash::Sha512);
            // Counts down to the end of the resource: 2.5 MiB takes at least two reads of 1 MiB
            // and one of 512 KiB. A read that returns nothing before then is a failure, not an
            // early end.
            qint64 left = resource->size();
            while (left > 0) {
                const qint64 got = resource->read(buffer.data(), std::min(left, BlockSize));
                if (got <= 0)
                    return fail(QStringLiteral("Read failed in %1: %2").arg(name, resource->errorString()));
                hash.addData(QByteArrayView(buffer.constData(), got));
                left -= got;
            }
            // Closed before the next one opens, so a payload of many resources needs no descriptor
            // for each.
            resource->close();
            lines << QStringLiteral("%1 %2 %3").arg(name).arg(resource->size()).arg(QString::fromLatin1(hash.result().toHex()));
        }
    }
    // The collections come from a hash, whose order can change between runs; sorting makes the
    // output comparable.
    lines.sort();
    for (const QString &line : std::as_const(lines))
        std::printf("%s\n", qPrintable(line));
    return 0;
}

// A pipe may accept fewer bytes than offered, so the rest is offered again, and a call interrupted
// by a signal is repeated. On false, errno is left for the caller's message.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        // The leading colons pick the system call over the write() above.
        const ssize_t put = ::write(fd, data, size_t(size));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        size -= put;
    }
    return true;
}

int cat(const QStringList &args)
{
    if (args.size() != 2)
        return usage();
    ResourceCollectionManager manager;
    QString error;
    if (!readPayload(args.first(), &manager, &error))
        return fail(error);
    // The installer scheme resolves names through the registered collections, so this must come
    // before the open below.
    BinaryFormatEngineHandler::instance()->registerResources(manager.collections());

    // Through the scheme with a plain QFile, as every reader of the payload does.
    QFile in(QStringLiteral("installer://") + args.at(1));
    if (!in.open(QIODevice::ReadOnly))
        return fail(in.errorString());
    QByteArray buffer(BlockSize, Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(buffer.data(), BlockSize);
        if (got < 0)
            return fail(in.errorString());
        if (got == 0)
            break;
        if (!writeAll(STDOUT_FILENO, buffer.constData(), got))
            return fail(QStringLiteral("Cannot write to standard output: %1").arg(qt_error_string(errno)));
    }
    // No figures are printed here, because standard output carries the resource's bytes.
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Drops the program name; the command is then taken off too, so each command sees only its own
    // operands.
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty())
        return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("write"))
        return write(args);
    if (command == QLatin1String("read"))
        return read(args);
    if (command == QLatin1String("cat"))
        return cat(args);
    return usage();
}
