#include "core/installationrecord.h"
#include "testsupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace Instora::Core;

namespace {

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray bigEndian(quint32 value)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << value;
    return bytes;
}

QByteArray streamed(const QStringList &paths)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream << paths;
    return bytes;
}

QStringList sorted(const QSet<QString> &set)
{
    QStringList list(set.cbegin(), set.cend());
    list.sort();
    return list;
}

QStringList madeList(const InstallationRecord &record)
{
    QString error;
    const std::optional<QStringList> made = readPathList(record.recordFolder() + "/made.txt", MaxRecordListBytes, &error);
    return made.value_or(QStringList{QStringLiteral("unreadable: ") + error});
}

} // namespace

class TestInstallationRecord : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // The lists of the record are read back within their bytes: damage is refused
    // before anything is allocated for it, and an empty file is an empty list (an
    // extraction that wrote nothing).
    void readPathList_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<QStringList>("paths");
        const QByteArray two = streamed({"/a/b", QString::fromUtf8("ü/\n")});
        QTest::newRow("two paths") << two << true << QStringList{"/a/b", QString::fromUtf8("ü/\n")};
        QTest::newRow("empty file") << QByteArray() << true << QStringList();
        QTest::newRow("a null string") << bigEndian(1) + bigEndian(0xffffffffu) << true << QStringList{QString()};
        QTest::newRow("three bytes") << QByteArray("\0\0\0", 3) << false << QStringList();
        QTest::newRow("a count beyond the bytes") << bigEndian(0x7fffffffu) + bigEndian(0) << false << QStringList();
        QTest::newRow("a size beyond the end") << bigEndian(1) + bigEndian(100) + "ab" << false << QStringList();
        QTest::newRow("an odd size") << bigEndian(1) + bigEndian(3) + "abc" << false << QStringList();
        QTest::newRow("bytes after the list") << two + "x" << false << QStringList();
    }

    void readPathList()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QFETCH(QStringList, paths);
        const QString file = m_dir.filePath("list");
        QVERIFY(writeBytes(file, bytes));
        QString error;
        const std::optional<QStringList> read = Instora::Core::readPathList(file, 1024, &error);
        QCOMPARE(read.has_value(), readable);
        if (readable)
            QCOMPARE(*read, paths);
        else
            QCOMPARE(error, file + " does not hold a list of paths");
        // Written back, it reads the same.
        if (readable) {
            QVERIFY2(writePathList(file, paths, &error), qPrintable(error));
            QCOMPARE(Instora::Core::readPathList(file, 1024, &error).value_or(QStringList{"x"}), paths);
        }
    }

    // What an installation made is what appeared or changed in the folder while it ran;
    // what was there before and what comes after is not. A later installation keeps what
    // earlier ones made that is still there; one that was killed before it recorded
    // anything leaves no window open for what comes after it. Links are recorded, never
    // followed.
    void recordsWhatAppearedDuringTheRun()
    {
        const QString folder = m_dir.filePath("spelt/product");
        QVERIFY(writeBytes(folder + "/before.txt", "user"));
        QVERIFY(writeBytes(m_dir.filePath("outside/keep"), "x"));
        QVERIFY(QFile::link(m_dir.filePath("spelt"), m_dir.filePath("link")));
        // Any spelling of the folder has the one record.
        InstallationRecord record(m_dir.filePath("link/product"));
        QCOMPARE(record.recordFolder(), InstallationRecord(folder).recordFolder());
        QCOMPARE(record.installFolder(), folder);
        QVERIFY(!record.exists());

        QString error;
        QVERIFY2(record.beginRun(&error), qPrintable(error));
        QVERIFY(record.exists());
        QVERIFY(writeBytes(folder + "/app/bin/tool", "tool"));
        QVERIFY(QFile::link(m_dir.filePath("outside"), folder + "/app/out"));
        QVERIFY2(record.recordRun(true, &error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(record.recordFolder() + "/begun"));
        QCOMPARE(madeList(record), (QStringList{"app", "app/bin", "app/bin/tool", "app/out"}));
        QVERIFY(writeBytes(folder + "/after.txt", "user"));

        // A second installation that failed, a third that was killed, the user's file,
        // and a fourth that completes.
        QVERIFY(record.beginRun(&error));
        QVERIFY(writeBytes(folder + "/second.txt", "2"));
        QVERIFY(QFile::remove(folder + "/app/bin/tool"));
        QVERIFY(record.recordRun(false, &error));
        QVERIFY(record.beginRun(&error));
        QVERIFY(writeBytes(folder + "/killed.txt", "3"));
        QVERIFY(writeBytes(folder + "/mine.txt", "user"));
        QVERIFY(record.beginRun(&error));
        QVERIFY(writeBytes(folder + "/fourth.txt", "4"));
        QVERIFY2(record.recordRun(true, &error), qPrintable(error));
        QCOMPARE(madeList(record), (QStringList{"app", "app/bin", "app/out", "fourth.txt", "second.txt"}));

        // With the archives' records, the paths below the folder, in full.
        QVERIFY(writePathList(record.archivesFolder() + "/app/app.txt", {folder + "/app/bin/tool", "/elsewhere/x"},
                              &error));
        const std::optional<QSet<QString>> written = record.writtenPaths(&error);
        QVERIFY2(written, qPrintable(error));
        QCOMPARE(sorted(*written), (QStringList{folder + "/app", folder + "/app/bin", folder + "/app/bin/tool",
                                                folder + "/app/out", folder + "/fourth.txt", folder + "/second.txt"}));

        QVERIFY(record.addTools({"orvocli"}, &error));
        QVERIFY(record.addTools({"orvocli", "OrvoSoftwareManagementService"}, &error));
        QCOMPARE(record.tools(), (QStringList{"orvocli", "OrvoSoftwareManagementService"}));
        QVERIFY2(record.remove(&error), qPrintable(error));
        QVERIFY(!QFileInfo::exists(record.recordFolder()));
        QVERIFY(QFileInfo::exists(m_dir.filePath("outside/keep")));
    }

    // An installation that wrote nothing leaves no record behind.
    void abandonedRunLeavesNoRecord()
    {
        InstallationRecord record(m_dir.filePath("abandoned"));
        QString error;
        QVERIFY(record.beginRun(&error));
        record.abandonRun();
        QVERIFY(!QFileInfo::exists(record.recordFolder()));
    }
};

INSTORA_TEST_MAIN(TestInstallationRecord)

#include "tst_installationrecord.moc"
