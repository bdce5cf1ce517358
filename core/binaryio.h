#pragma once

#include "core/range.h"

#include <QByteArray>
#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QFileDevice;
QT_END_NAMESPACE

// Raw records of the installer payload on a file device, at the device's current
// position: 8-byte little-endian integers, ranges as start then length, and byte
// arrays as their length then their bytes. Every failure throws Core::Error; after
// one, the device's position is unspecified.
namespace Instora::Core {

void appendInt64(QFileDevice *out, qint64 value);
// 0 when the device is already at its end.
qint64 retrieveInt64(QFileDevice *in);

void appendInt64Range(QFileDevice *out, const Range<qint64> &range);
Range<qint64> retrieveInt64Range(QFileDevice *in);

void appendByteArray(QFileDevice *out, const QByteArray &data);
// Refuses a stored length larger than the data left on the device.
QByteArray retrieveByteArray(QFileDevice *in);

// Reads exactly `size` bytes, or returns 0 without reading when the device is already
// at its end. A device that ends part-way through throws.
qint64 blockingRead(QFileDevice *in, char *buffer, qint64 size);
// Writes exactly `size` bytes or throws.
qint64 blockingWrite(QFileDevice *out, const char *buffer, qint64 size);

// Copies `size` bytes from `in` to `out` in chunks of at most 4096 bytes; returns the
// bytes left (0). A source that ends early throws "Copy failed: ...".
qint64 blockingCopy(QFileDevice *in, QFileDevice *out, qint64 size);
// blockingCopy with the target first.
qint64 appendData(QFileDevice *out, QFileDevice *in, qint64 size);

void openForRead(QFileDevice *device);
void openForWrite(QFileDevice *device);

} // namespace Instora::Core
