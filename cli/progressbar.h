#pragma once

#include <QByteArray>
#include <QList>

#include <cstdio>
#include <mutex>

namespace Instora::OrvoCLI {

// One terminal progress bar from 0 to 100: "\r", the prefix, "[", the cells ("=" up to
// the progress, ">" at the head, blanks after it), "]" and, when shown, a blank and the
// percentage. A bar that reaches 100 is completed and takes no further values. Every
// setter and the drawing take the bar's own lock, so any thread may call them.
class ProgressBar
{
public:
    ProgressBar() = default;
    ProgressBar(const ProgressBar &) = delete;
    ProgressBar &operator=(const ProgressBar &) = delete;

    void setShowPercentage(bool show);
    void setPrefixText(const QByteArray &prefix);
    void setBarWidth(int cells);

    // Takes the value (limited to 0..100) unless the bar is completed; true when taken.
    bool setProgress(int value);
    int progress() const;
    bool isCompleted() const;

    // The bar as drawn, without a line end.
    QByteArray render() const;

private:
    mutable std::mutex m_mutex;
    QByteArray m_prefix;
    int m_width = 100;
    int m_progress = 0;
    bool m_showPercentage = false;
    bool m_completed = false;
};

// Bars drawn as one block, one line each. The first drawing writes the block; every
// later one first moves the cursor up over it, so the block is redrawn in place, and
// clears what a longer earlier block (a wider terminal, a hidden bar) left below. The
// bars belong to the caller and outlive this object; the block is written to the stream
// in one piece under this object's lock, so bars set from several threads never mix.
class MultiProgress
{
public:
    explicit MultiProgress(const QList<ProgressBar *> &bars, std::FILE *stream = stdout);
    MultiProgress(const MultiProgress &) = delete;
    MultiProgress &operator=(const MultiProgress &) = delete;

    // Gives the bar at `index` the value (a completed bar keeps its own) and redraws the
    // whole block. False when the index is no bar's or the block could not be written.
    bool setProgress(int index, int value);
    // A hidden bar takes values but is not drawn; every bar is shown at first.
    void setVisible(int index, bool visible);

private:
    std::mutex m_mutex;
    QList<ProgressBar *> m_bars;
    QList<bool> m_visible;
    std::FILE *m_stream;
    qsizetype m_drawnLines = 0;  // lines of the last block
    qsizetype m_drawnWidest = 0; // bytes of its longest line
};

} // namespace Instora::OrvoCLI
