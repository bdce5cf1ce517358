/*
 * Checks the exact bytes that a progress bar renders and that a group of two bars writes to a
 * stream. Expected output is built independently by a small line builder and joined with the
 * terminal escapes for moving the cursor up and clearing below it. The single-bar test compares
 * rendered text directly; the others write to a temporary stream, opened before and closed after
 * each test, and compare all that has accumulated there.
 */
#include "cli/progressbar.h"
#include "testsupport.h"

#include <QRegularExpression>

#include <cstdio>
#include <thread>

using namespace Instora::OrvoCLI;

namespace {

// A bar configured as the command line configures its two.
void setUp(ProgressBar &bar, const QByteArray &prefix)
{
    bar.setShowPercentage(true);
    bar.setPrefixText(prefix);
    bar.setBarWidth(80);
}

// Builds the expected line: carriage return, prefix, 80 cells in brackets, percentage. The head
// takes a cell of its own, so filled plus head must not exceed 80; a full bar therefore has no
// head.
QByteArray line(const QByteArray &prefix, int filled, bool head, int percent)
{
    QByteArray cells(filled, '=');
    if (head)
        cells += '>';
    cells += QByteArray(80 - cells.size(), ' ');
    return '\r' + prefix + '[' + cells + "] " + QByteArray::number(percent) + '%';
}

// Everything written to a temporary stream so far.
QByteArray contents(std::FILE *stream)
{
    // The position must be at the end here, since ftell then gives the length. Flushing first puts
    // buffered output into the stream before it is read back.
    std::fflush(stream);
    const long size = std::ftell(stream);
    std::rewind(stream);
    QByteArray bytes(size, '\0');
    const size_t read = std::fread(bytes.data(), 1, size_t(size), stream);
    bytes.truncate(qsizetype(read));
    // Returns to the end so that later drawings append, and so that writing may follow reading on
    // the same stream.
    std::fseek(stream, 0, SEEK_END);
    return bytes;
}

// Both prefixes are 13 bytes long, which keeps the bars aligned and is counted on in the length
// check of the thread test.
const QByteArray Download = "Downloading: ";
const QByteArray Install = "Installing:  ";
const QByteArray Up = "\x1b[2A";

} // namespace

class tst_ProgressBar : public QObject
{
    Q_OBJECT

    std::FILE *m_stream = nullptr;

private Q_SLOTS:
    void init()
    {
        m_stream = std::tmpfile();
        QVERIFY(m_stream);
    }

    void cleanup()
    {
        if (m_stream)
            std::fclose(m_stream);
        m_stream = nullptr;
    }

    void oneBar_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("0") << 0 << line(Download, 0, true, 0);
        // Filled cells are rounded down: 42 * 80 / 100 = 33.6 gives 33, and 99 gives 79, which
        // leaves exactly one cell for the head.
        QTest::newRow("42") << 42 << line(Download, 33, true, 42);
        QTest::newRow("99") << 99 << line(Download, 79, true, 99);
        QTest::newRow("100") << 100 << line(Download, 80, false, 100);
        QTest::newRow("above 100") << 250 << line(Download, 80, false, 100);
        QTest::newRow("negative") << -3 << line(Download, 0, true, 0);
    }

    void oneBar()
    {
        QFETCH(int, value);
        QFETCH(QByteArray, expected);
        ProgressBar bar;
        setUp(bar, Download);
        bar.setProgress(value);
        QCOMPARE(bar.render(), expected);
    }

    // Both bars are written as one block; every later drawing first moves the cursor up
    // over the block. A completed bar keeps 100, but the block is drawn again.
    void blockIsRedrawnInPlace()
    {
        ProgressBar download;
        ProgressBar install;
        setUp(download, Download);
        setUp(install, Install);
        MultiProgress bars({&download, &install}, m_stream);

        QVERIFY(bars.setProgress(0, 10));
        QByteArray expected = line(Download, 8, true, 10) + '\n' + line(Install, 0, true, 0) + '\n';
        QCOMPARE(contents(m_stream), expected);

        QVERIFY(bars.setProgress(1, 100));
        expected += Up + line(Download, 8, true, 10) + '\n' + line(Install, 80, false, 100) + '\n';
        QCOMPARE(contents(m_stream), expected);

        QVERIFY(bars.setProgress(1, 50));
        QVERIFY(install.isCompleted());
        QCOMPARE(install.progress(), 100);
        expected += Up + line(Download, 8, true, 10) + '\n' + line(Install, 80, false, 100) + '\n';
        QCOMPARE(contents(m_stream), expected);

        // Index 2 is past the last bar: the call reports failure and writes nothing.
        QVERIFY(!bars.setProgress(2, 5));
        QCOMPARE(contents(m_stream), expected);
    }

    // A hidden bar is not drawn; a block shorter than the one before it (fewer lines, or a
    // line that lost a digit) first clears what the earlier one left below the cursor.
    void hiddenBarsAndShorterBlocks()
    {
        ProgressBar download;
        ProgressBar install;
        setUp(download, Download);
        setUp(install, Install);
        MultiProgress bars({&download, &install}, m_stream);

        QVERIFY(bars.setProgress(0, 10));
        QByteArray expected = line(Download, 8, true, 10) + '\n' + line(Install, 0, true, 0) + '\n';
        // Hiding writes nothing by itself; the next drawing still moves up two lines, the height
        // of the block already on screen.
        bars.setVisible(0, false);
        QVERIFY(bars.setProgress(1, 50));
        expected += Up + "\x1b[J" + line(Install, 40, true, 50) + '\n';
        QVERIFY(bars.setProgress(1, 5));
        expected += "\x1b[1A\x1b[J" + line(Install, 4, true, 5) + '\n';
        QVERIFY(bars.setProgress(0, 100)); // hidden: taken, not drawn
        QVERIFY(download.isCompleted());
        expected += "\x1b[1A" + line(Install, 4, true, 5) + '\n';
        QCOMPARE(contents(m_stream), expected);
    }

    // Two threads setting their bars at once: every block comes out whole.
    void threadsNeverInterleave()
    {
        ProgressBar download;
        ProgressBar install;
        setUp(download, Download);
        setUp(install, Install);
        MultiProgress bars({&download, &install}, m_stream);
        constexpr int Steps = 300;
        auto count = [&bars](int index) {
            // Staying below 100 keeps the bars from completing, and falling from 99 to 0 shortens
            // lines, so the clear sequence can occur.
            for (int i = 0; i < Steps; ++i)
                bars.setProgress(index, i % 100);
        };
        std::thread first(count, 0);
        std::thread second(count, 1);
        first.join();
        second.join();

        const QByteArray written = contents(m_stream);
        const QRegularExpression block(QStringLiteral(
            "^(\x1b\\[2A(\x1b\\[J)?)?\rDownloading: \\[=*>? *\\] \\d{1,3}%\n\rInstalling:  \\[=*>? *\\] \\d{1,3}%\n"));
        // Each of the 600 calls writes two lines, and the final newline leaves one empty piece:
        // 1201.
        const QList<QByteArray> blocks = written.split('\n');
        QCOMPARE(blocks.size(), 2 * 2 * Steps + 1);
        for (int i = 0; i + 1 < blocks.size(); i += 2) {
            const QString text = QString::fromLatin1(blocks.at(i) + '\n' + blocks.at(i + 1) + '\n');
            QVERIFY2(block.match(text).hasMatch(), qPrintable(text));
            QCOMPARE(text.startsWith(QLatin1Char('\x1b')), i != 0);
            const qsizetype moves = i == 0 ? 0 : blocks.at(i).startsWith(Up + "\x1b[J") ? 7 : 4;
            // The pattern leaves the number of cells open, so the length settles it: a first line
            // at 0% has 0 + 1 + 13 + 82 + 1 + 2 = 99 bytes.
            QCOMPARE(blocks.at(i).size(), moves + 1 + 13 + 82 + 1 + blocks.at(i).split(' ').last().size());
        }
    }
};

INSTORA_TEST_MAIN(tst_ProgressBar)
#include "tst_progressbar.moc"
