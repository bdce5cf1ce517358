#pragma once

#include <QByteArray>

namespace Instora::Operations {

// The end of a program's output, filled as the output comes: only the last `capacity`
// bytes are kept, however much the program writes; those before them are only counted.
class OutputTail
{
public:
    explicit OutputTail(qsizetype capacity) : m_capacity(capacity) {}

    void append(const QByteArray &bytes);
    QByteArray bytes() const { return m_bytes; }
    // How many bytes came before the kept ones.
    qint64 droppedBytes() const { return m_dropped; }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    // The kept bytes; the tail is empty afterwards, its count too.
    QByteArray take();
    void clear();

    // The kept bytes as text: when bytes were dropped, the first line, which they cut,
    // is left out unless nothing else would remain.
    QString text() const;

private:
    qsizetype m_capacity;
    QByteArray m_bytes;
    qint64 m_dropped = 0;
};

} // namespace Instora::Operations
