#pragma once

#include <QtGlobal>

namespace Instora::Core {

// Writes, or reads, exactly `size` bytes at `offset` of the descriptor, going on after
// short transfers and interruptions. False with errno set otherwise (EIO where the
// system wrote or read nothing, as at the end of the file).
bool writeAllAt(int fd, const char *data, qsizetype size, qint64 offset);
bool readAllAt(int fd, char *data, qsizetype size, qint64 offset);

} // namespace Instora::Core
