/*
 * Draws progress bars as terminal text. ProgressBar keeps one bar's state and renders it to bytes
 * without writing them; MultiProgress passes a value to one bar, renders the visible ones and
 * writes them over the block before. The block's lock is taken first and a bar's inside it, never
 * the other way round, so the two cannot deadlock.
 */
#include "cli/progressbar.h"

#include <algorithm>

namespace Instora::OrvoCLI {

void ProgressBar::setShowPercentage(bool show)
{
    std::lock_guard lock(m_mutex);
    m_showPercentage = show;
}

void ProgressBar::setPrefixText(const QByteArray &prefix)
{
    std::lock_guard lock(m_mutex);
    m_prefix = prefix;
}

void ProgressBar::setBarWidth(int cells)
{
    std::lock_guard lock(m_mutex);
    m_width = std::max(cells, 0);
}

bool ProgressBar::setProgress(int value)
{
    std::lock_guard lock(m_mutex);
    if (m_completed)
        return false;
    m_progress = std::clamp(value, 0, 100);
    // 100 is final: a late 40 from another thread cannot pull a finished bar back.
    m_completed = m_progress == 100;
    return true;
}

int ProgressBar::progress() const
{
    std::lock_guard lock(m_mutex);
    return m_progress;
}

bool ProgressBar::isCompleted() const
{
    std::lock_guard lock(m_mutex);
    return m_completed;
}

QByteArray ProgressBar::render() const
{
    std::lock_guard lock(m_mutex);
    QByteArray line;
    line.reserve(m_prefix.size() + m_width + 8);
    line += '\r';
    line += m_prefix;
    line += '[';
    // In 64 bits, as the product with a large width would overflow an int. Progress 50 at width 10
    // gives head 5: five '=', one '>' and four blanks. At 100 the head equals the width, so no '>'
    // is drawn.
    const qint64 head = qint64(m_progress) * m_width / 100;
    for (qint64 cell = 0; cell < m_width; ++cell)
        line += cell < head ? '=' : cell == head ? '>' : ' ';
    line += ']';
    if (m_showPercentage)
        line += ' ' + QByteArray::number(m_progress) + '%';
    return line;
}

MultiProgress::MultiProgress(const QList<ProgressBar *> &bars, std::FILE *stream)
    : m_bars(bars), m_visible(bars.size(), true), m_stream(stream)
{
}

void MultiProgress::setVisible(int index, bool visible)
{
    std::lock_guard lock(m_mutex);
    if (index >= 0 && index < m_visible.size())
        m_visible[index] = visible;
}

bool MultiProgress::setProgress(int index, int value)
{
    std::lock_guard lock(m_mutex);
    if (index < 0 || index >= m_bars.size())
        return false;
    m_bars.at(index)->setProgress(value);

    QByteArray lines;
    qsizetype count = 0;
    qsizetype widest = 0;
    for (qsizetype i = 0; i < m_bars.size(); ++i) {
        if (!m_visible.at(i))
            continue;
        const QByteArray line = m_bars.at(i)->render();
        widest = std::max(widest, line.size());
        lines += line + '\n';
        ++count;
    }
    QByteArray block;
    if (m_drawnLines > 0) {
        // With three lines drawn and one bar hidden since, the cursor goes up three, everything
        // below is cleared and two lines are written.
        block += "\x1b[" + QByteArray::number(m_drawnLines) + 'A';
        // Whatever the shorter block would not cover goes first.
        if (count < m_drawnLines || widest < m_drawnWidest)
            block += "\x1b[J";
    }
    block += lines;
    m_drawnLines = count;
    m_drawnWidest = widest;
    const bool written = std::fwrite(block.constData(), 1, size_t(block.size()), m_stream) == size_t(block.size());
    return std::fflush(m_stream) == 0 && written;
}

} // namespace Instora::OrvoCLI
