#include "core/binaryio.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDevice>
#include <QtEndian>
#include <QtNumeric>

#include <algorithm>

namespace Instora::Core {

namespace {

constexpr qint64 CopyChunkSize = 4096;
// A sequential device cannot tell how much is left, so a stored length is trusted
// only as far as bytes actually arrive: the array grows by at most this much a time.
constexpr qint64 SequentialChunkSize = 64 * 1024;

// The device's own error text when it has one; otherwise `fallback`, since a read
// that stops at the end of a file or a write that takes nothing sets no error.
QString deviceErrorText(const QFileDevice *device, const char *fallback)
{
    if (device->error() != QFileDevice::NoError)
        return device->errorString();
    return QCoreApplication::translate("Instora", fallback);
}

[[noreturn]] void throwEndOfData(const QFileDevice *in, qint64 done)
{
    throw Error(
        QCoreApplication::translate("Instora", "Read failed after %1 bytes: %2")
            .arg(done)
            .arg(deviceErrorText(in, QT_TRANSLATE_NOOP("Instora", "unexpected end of data"))));
}

} // namespace

qint64 blockingRead(QFileDevice *in, char *buffer, qint64 size)
{
    if (in->atEnd())
        return 0;
    if (size <= 0)
        return size;

    qint64 done = 0;
    while (done < size) {
        const qint64 got = in->read(buffer + done, size - done);
        if (got < 0) {
            throw Error(QCoreApplication::translate("Instora", "Read failed after %1 bytes: %2")
                            .arg(done)
                            .arg(in->errorString()));
        }
        // A file device blocks until data is there, so nothing at all means the end:
        // waiting on would never finish.
        if (got == 0)
            throwEndOfData(in, done);
        done += got;
    }
    return size;
}

qint64 blockingWrite(QFileDevice *out, const char *buffer, qint64 size)
{
    if (size <= 0)
        return size;

    qint64 done = 0;
    while (done < size) {
        const qint64 put = out->write(buffer + done, size - done);
        if (put < 0) {
            throw Error(QCoreApplication::translate("Instora", "Write failed after %1 bytes: %2")
                            .arg(done)
                            .arg(out->errorString()));
        }
        // A device that takes nothing would be asked again for ever.
        if (put == 0) {
            throw Error(QCoreApplication::translate("Instora", "Write failed after %1 bytes: %2")
                            .arg(done)
                            .arg(deviceErrorText(
                                out, QT_TRANSLATE_NOOP("Instora", "the device accepted no data"))));
        }
        done += put;
    }
    return size;
}

void appendInt64(QFileDevice *out, qint64 value)
{
    const qint64 stored = qToLittleEndian(value);
    blockingWrite(out, reinterpret_cast<const char *>(&stored), sizeof stored);
}

qint64 retrieveInt64(QFileDevice *in)
{
    qint64 stored = 0;
    blockingRead(in, reinterpret_cast<char *>(&stored), sizeof stored);
    return qFromLittleEndian(stored);
}

void appendInt64Range(QFileDevice *out, const Range<qint64> &range)
{
    appendInt64(out, range.start());
    appendInt64(out, range.length());
}

Range<qint64> retrieveInt64Range(QFileDevice *in)
{
    const qint64 start = retrieveInt64(in);
    const qint64 length = retrieveInt64(in);
    // Both numbers come from the file; their sum must not overflow.
    qint64 end = 0;
    if (qAddOverflow(start, length, &end)) {
        throw Error(QCoreApplication::translate(
                        "Instora", "Stored range at %1 with length %2 is out of bounds")
                        .arg(start)
                        .arg(length));
    }
    return Range<qint64>::fromStartAndLength(start, length);
}

void appendByteArray(QFileDevice *out, const QByteArray &data)
{
    appendInt64(out, data.size());
    blockingWrite(out, data.constData(), data.size());
}

QByteArray retrieveByteArray(QFileDevice *in)
{
    const qint64 length = retrieveInt64(in);
    if (length <= 0)
        return QByteArray();

    if (!in->isSequential()) {
        // The length is untrusted: check it against the file before allocating.
        const qint64 left = std::max<qint64>(in->size() - in->pos(), 0);
        if (length > left) {
            throw Error(QCoreApplication::translate(
                            "Instora", "Stored length %1 exceeds the %2 bytes left on the device")
                            .arg(length)
                            .arg(left));
        }
        QByteArray data(length, '\0');
        blockingRead(in, data.data(), length);
        return data;
    }

    QByteArray data;
    while (data.size() < length) {
        const qint64 chunk = std::min<qint64>(length - data.size(), SequentialChunkSize);
        const qint64 offset = data.size();
        data.resize(offset + chunk);
        if (blockingRead(in, data.data() + offset, chunk) != chunk)
            throwEndOfData(in, 0);
    }
    return data;
}

qint64 blockingCopy(QFileDevice *in, QFileDevice *out, qint64 size)
{
    char buffer[CopyChunkSize];
    try {
        while (size > 0) {
            const qint64 chunk = std::min(size, CopyChunkSize);
            // blockingRead gives 0 when the source is already at its end; copying on
            // would write bytes that were never read.
            if (blockingRead(in, buffer, chunk) != chunk)
                throwEndOfData(in, 0);
            blockingWrite(out, buffer, chunk);
            size -= chunk;
        }
    } catch (const Error &error) {
        throw Error(QCoreApplication::translate("Instora", "Copy failed: %1").arg(error.message()));
    }
    return size;
}

qint64 appendData(QFileDevice *out, QFileDevice *in, qint64 size)
{
    return blockingCopy(in, out, size);
}

void openForRead(QFileDevice *device)
{
    if (!device->open(QIODevice::ReadOnly)) {
        throw Error(
            QCoreApplication::translate("Instora", "Cannot open file \"%1\" for reading: %2")
                .arg(QDir::toNativeSeparators(device->fileName()), device->errorString()));
    }
}

void openForWrite(QFileDevice *device)
{
    if (!device->open(QIODevice::WriteOnly)) {
        throw Error(
            QCoreApplication::translate("Instora", "Cannot open file \"%1\" for writing: %2")
                .arg(QDir::toNativeSeparators(device->fileName()), device->errorString()));
    }
}

} // namespace Instora::Core
