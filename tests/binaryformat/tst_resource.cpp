#include "binaryformat/resource.h"
#include "core/error.h"
#include "testsupport.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

using namespace Instora::BinaryFormat;
using Instora::Core::Range;

namespace {

// A file whose writes are recorded, to see how copyData chunks its output.
class RecordingFile : public QFile
{
public:
    using QFile::QFile;
    QList<qint64> writes;
    bool failWrites = false;

protected:
    qint64 writeData(const char *data, qint64 size) override
    {
        writes << size;
        if (failWrites) {
            setErrorString(QStringLiteral("disk full"));
            return -1;
        }
        return QFile::writeData(data, size);
    }
};

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + 3);
    return bytes;
}

} // namespace

class TestResource : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_file;
    QByteArray m_bytes;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_file = path(QStringLiteral("backing.bin"));
        m_bytes = pattern(200);
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_bytes);
    }

    void segmentReadsStayInside()
    {
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(100, 110));
        QCOMPARE(resource.name(), QByteArray("backing.bin"));
        QCOMPARE(resource.size(), 10);
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.read(20), m_bytes.mid(100, 10));
        QCOMPARE(resource.read(20), QByteArray());

        QVERIFY(resource.seek(4));
        QCOMPARE(resource.read(3), m_bytes.mid(104, 3));
        // Past the end nothing is read, even though the file goes on.
        QVERIFY(resource.seek(50));
        QCOMPARE(resource.read(5), QByteArray());
        QVERIFY(!resource.isWritable());
        QCOMPARE(resource.write("x"), -1);
    }

    void secondOpenRefusedUntilClosed()
    {
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(0, 20));
        QVERIFY(resource.open(std::nullopt));
        QVERIFY(resource.isInUse());
        QVERIFY(!resource.open(std::nullopt));
        resource.read(5);
        resource.close();
        QVERIFY(!resource.isInUse());
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.pos(), 0);
        QCOMPARE(resource.read(3), m_bytes.left(3));
    }

    void missingBackingFile()
    {
        const QString gone = path(QStringLiteral("gone.bin"));
        QFile::copy(m_file, gone);
        Resource resource(gone);
        QCOMPARE(resource.size(), 200);
        QVERIFY(QFile::remove(gone));
        QVERIFY(!resource.open(std::nullopt));
        QCOMPARE(resource.errorString(), QStringLiteral("No such file or directory"));
        QVERIFY(!resource.isInUse());

        Resource never(path(QStringLiteral("never.bin")));
        QCOMPARE(never.size(), 0);
        QCOMPARE(never.name(), QByteArray("never.bin"));
    }

    void truncatedBackingFileReadsAsError()
    {
        Resource resource(m_file, Range<qint64>::fromStartAndEnd(190, 300));
        QVERIFY(resource.open(std::nullopt));
        QCOMPARE(resource.read(100), m_bytes.mid(190, 10));
        char buffer[16];
        QCOMPARE(resource.read(buffer, 16), -1);
        QVERIFY(!resource.errorString().isEmpty());
    }

    void copyDataChunks()
    {
        const QString source = path(QStringLiteral("big.bin"));
        const QByteArray big = pattern(2 * 1024 * 1024 + 1808);
        {
            QFile file(source);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(big);
        }
        Resource resource(source, QByteArray("big"));
        QVERIFY(resource.open(std::nullopt));
        RecordingFile out(path(QStringLiteral("copy.bin")));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        Resource::copyData(&resource, &out);
        out.close();
        QCOMPARE(out.writes, (QList<qint64>{1024 * 1024, 1024 * 1024, 1808}));
        QCOMPARE(Instora::Test::readFile(out.fileName()), big);
    }

    void copyDataFailures()
    {
        Resource shortSource(m_file, Range<qint64>::fromStartAndEnd(0, 5000));
        QVERIFY(shortSource.open(std::nullopt));
        RecordingFile out(path(QStringLiteral("short.bin")));
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        try {
            Resource::copyData(&shortSource, &out);
            QFAIL("a source that ends early must throw");
        } catch (const Instora::Core::Error &error) {
            QVERIFY2(error.message().startsWith(QStringLiteral("Read failed after 0 bytes: ")),
                     qPrintable(error.message()));
        }

        Resource source(m_file);
        QVERIFY(source.open(std::nullopt));
        RecordingFile failing(path(QStringLiteral("fail.bin")));
        QVERIFY(failing.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        failing.failWrites = true;
        try {
            Resource::copyData(&source, &failing);
            QFAIL("a failing target must throw");
        } catch (const Instora::Core::Error &error) {
            QCOMPARE(error.message(), QStringLiteral("Write failed after 0 bytes: disk full"));
        }
    }

    void collections()
    {
        ResourceCollection collection(QByteArray("c"));
        auto upper = QSharedPointer<Resource>::create(m_file, QByteArray("A"));
        auto first = QSharedPointer<Resource>::create(m_file, QByteArray("a"));
        auto second = QSharedPointer<Resource>::create(m_file, QByteArray("a"));
        collection.appendResource(upper);
        collection.appendResource(first);
        collection.appendResource(second);
        QCOMPARE(collection.resourceByName("a"), first);
        QCOMPARE(collection.resourceByName("A"), upper);
        QVERIFY(collection.resourceByName("b").isNull());
        QCOMPARE(collection.resources().size(), 3);

        ResourceCollection one;
        ResourceCollection two;
        QVERIFY(one.name() != two.name());
        QCOMPARE(one.name().size(), 38);
        QVERIFY(one.name().startsWith('{') && one.name().endsWith('}'));
    }
};

INSTORA_TEST_MAIN(TestResource)
#include "tst_resource.moc"
