/*
 * Keeps a bounded tail of a byte stream by cutting from the front, and counts what was cut so that
 * text() knows whether its first line may be incomplete.
 */
#include "operations/outputtail.h"

#include <QString>

#include <utility>

namespace Instora::Operations {

void OutputTail::append(const QByteArray &bytes)
{
    if (bytes.size() >= m_capacity) {
        m_dropped += m_bytes.size() + (bytes.size() - m_capacity);
        m_bytes = bytes.right(m_capacity);
        return;
    }
    // With a capacity of 10, 8 bytes kept and 5 coming, 3 go from the front and 10 remain.
    const qsizetype excess = m_bytes.size() + bytes.size() - m_capacity;
    if (excess > 0) {
        m_bytes.remove(0, excess);
        m_dropped += excess;
    }
    m_bytes += bytes;
}

QByteArray OutputTail::take()
{
    m_dropped = 0;
    return std::exchange(m_bytes, QByteArray());
}

void OutputTail::clear()
{
    m_bytes.clear();
    m_dropped = 0;
}

QString OutputTail::text() const
{
    QByteArray kept = m_bytes;
    if (m_dropped > 0) {
        const qsizetype newline = kept.indexOf('\n');
        if (newline >= 0 && !kept.mid(newline + 1).trimmed().isEmpty())
            kept.remove(0, newline + 1);
    }
    return QString::fromLocal8Bit(kept);
}

} // namespace Instora::Operations
