#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatengine.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QThread>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace Instora::BinaryFormat;
using Instora::Core::Range;

class TestEngine : public QObject
{
    Q_OBJECT

private:
    // The folder and the files in it go away with the test object, after the last test has read
    // them.
    QTemporaryDir m_dir;
    QString m_backing;
    QByteArray m_bytes;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // `end` is exclusive: segment("a.7z", 100, 110) covers the ten bytes 100 to 109. It uses
    // m_backing, so initTestCase() must have set that first. The range is not compared with the
    // file here, which failedCopyLeavesNoTarget() relies on.
    QSharedPointer<Resource> segment(const char *name, qint64 start, qint64 end)
    {
        auto resource = QSharedPointer<Resource>::create(m_backing, Range<qint64>::fromStartAndEnd(start, end));
        resource->setName(name);
        return resource;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_backing = path(QStringLiteral("payload.bin"));
        // Byte i is 'A' + i % 26, so a read that is off by a few bytes shows up. Offset 100 holds
        // 'W', since 100 % 26 is 22.
        for (int i = 0; i < 1000; ++i)
            m_bytes += char('A' + i % 26);
        QFile file(m_backing);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(m_bytes);
        // The bytes must be on disk before a resource opens the file by its name.
        file.close();

        ResourceCollection data(QByteArray("data"));
        data.appendResource(segment("a.7z", 100, 110));
        data.appendResource(segment("manifest.json", 200, 260));
        data.appendResource(segment("", 300, 301));
        ResourceCollection metadata(QByteArray("metadata"));
        // The range spans the whole backing file, so any write or truncation that got through
        // would show in openedReadOnlyWhateverTheMode().
        metadata.appendResource(segment("tool", 0, 1000));
        BinaryFormatEngineHandler::instance()->registerResources({data, metadata});
    }

    void filesReadThroughQFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("lower case") << "installer://data/a.7z";
        QTest::newRow("upper case") << "INSTALLER://data/a.7z";
        QTest::newRow("mixed case") << "Installer://data/a.7z";
        // The lookup stops after the resource name, so this reads a.7z, while QFileInfo still
        // reports "extra" as the file name.
        QTest::newRow("extra parts ignored") << "installer://data/a.7z/extra";
    }

    void filesReadThroughQFile()
    {
        QFETCH(QString, name);
        QFile file(name);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        QCOMPARE(file.fileName(), name);
        QCOMPARE(file.size(), 10);
        QVERIFY(!file.isSequential());
        QCOMPARE(file.readAll(), m_bytes.mid(100, 10));
        // Positions count from the start of the resource: 4 is byte 104 of the backing file.
        QVERIFY(file.seek(4));
        QCOMPARE(file.read(3), m_bytes.mid(104, 3));
        QVERIFY(file.seek(8));
        // Asks for 100 bytes where two are left, 108 and 109. The read must stop at the end of the
        // range although the backing file goes on to 999.
        QCOMPARE(file.read(100), m_bytes.mid(108, 2));
        QVERIFY(file.atEnd());

        const QFileInfo info(name);
        QVERIFY(info.exists());
        QVERIFY(info.isFile());
        QVERIFY(!info.isDir());
        QCOMPARE(info.size(), 10);
        QCOMPARE(info.fileName(), name.section(QLatin1Char('/'), -1));
    }

    void openedReadOnlyWhateverTheMode()
    {
        QFile file(QStringLiteral("installer://metadata/tool"));
        // Unbuffered matters: with a buffer, QFile would take the nine bytes itself and report
        // success, and the engine's refusal would not show in the result of write().
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered));
        QCOMPARE(file.write("overwrite"), -1);
        file.close();
        QCOMPARE(Instora::Test::readFile(m_backing), m_bytes);
    }

    void readersHaveTheirOwnPositions()
    {
        // The first reader takes 200 to 204, the second 200 to 202, and the first goes on with 205
        // to 209. Moving the second to 10 leaves the first at its own 10, the sum of its two reads
        // of 5. Closing the first does not stop the second from going on at 212.
        QFile first(QStringLiteral("installer://data/manifest.json"));
        QFile second(QStringLiteral("installer://data/manifest.json"));
        QVERIFY(first.open(QIODevice::ReadOnly));
        QCOMPARE(first.read(5), m_bytes.mid(200, 5));
        QVERIFY2(second.open(QIODevice::ReadOnly), qPrintable(second.errorString()));
        QCOMPARE(second.pos(), 0);
        QCOMPARE(second.read(3), m_bytes.mid(200, 3));
        QCOMPARE(first.read(5), m_bytes.mid(205, 5));
        QVERIFY(second.seek(10));
        QCOMPARE(first.pos(), 10);
        QCOMPARE(second.read(2), m_bytes.mid(210, 2));
        first.close();
        QCOMPARE(second.read(2), m_bytes.mid(212, 2));
    }

    // The resource has 60 bytes, so a round takes eight pieces of 7 bytes and one of 4. The
    // threads only record what they read; the comparison waits until they have ended, because a
    // failed QCOMPARE inside a thread would merely leave the lambda.
    void readersOnManyThreadsAtOnce()
    {
        QFile probe(QStringLiteral("installer://data/manifest.json"));
        QVERIFY(probe.open(QIODevice::ReadOnly));
        const QByteArray expected = probe.readAll();
        probe.close();
        // Each thread reads the whole resource in small pieces while the others do.
        QList<QByteArray> results(8);
        QList<QThread *> threads;
        for (int i = 0; i < 8; ++i) {
            // Each thread writes only its own element of the presized list, so no lock is needed.
            // The list must not be copied while the threads run, because results[i] would then
            // detach and move the elements.
            threads.append(QThread::create([&results, i] {
                QFile file(QStringLiteral("installer://data/manifest.json"));
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
                    results[i] = "open failed: " + file.errorString().toUtf8();
                    return;
                }
                QByteArray all;
                for (int round = 0; round < 200; ++round) {
                    if (!file.seek(0))
                        break;
                    all = QByteArray();
                    while (!file.atEnd()) {
                        const QByteArray piece = file.read(7);
                        // An empty piece before the end means that reading failed. Leaving the
                        // loop keeps the thread from spinning for ever.
                        if (piece.isEmpty())
                            break;
                        all += piece;
                    }
                }
                results[i] = all;
            }));
            threads.last()->start();
        }
        for (QThread *thread : std::as_const(threads)) {
            // The results may be read without a lock only because the threads that wrote them have
            // ended by then.
            QVERIFY(thread->wait(60000));
            delete thread;
        }
        for (const QByteArray &result : std::as_const(results))
            QCOMPARE(result, expected);
    }

    void missingResources()
    {
        QFile file(QStringLiteral("installer://nosuch/file"));
        QVERIFY(!file.open(QIODevice::ReadOnly));
        QCOMPARE(file.errorString(), QStringLiteral("Cannot open resource installer://nosuch/file for reading."));
        // Taken for a folder, which exists, yet lists nothing.
        const QFileInfo info(file.fileName());
        QVERIFY(info.exists());
        QVERIFY(info.isDir());
        QVERIFY(QDir(file.fileName()).entryList().isEmpty());

        // Here the collection exists and only the name is unknown; the case after it names a
        // collection and no resource at all.
        QFile missingData(QStringLiteral("installer://data/missing.json"));
        QVERIFY(!missingData.open(QIODevice::ReadOnly));
        QFile collection(QStringLiteral("installer://data"));
        QVERIFY(!collection.open(QIODevice::ReadOnly));
        // No second part, so not the resource with the empty name either.
        QFile empty(QStringLiteral("installer://data//x"));
        QVERIFY(!empty.open(QIODevice::ReadOnly));
    }

    void listing_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("nameFilters");
        // The filters travel as a plain int, and listing() turns them back into QDir::Filters.
        QTest::addColumn<int>("filters");
        QTest::addColumn<QStringList>("expected");
        const QStringList all{"a.7z", "manifest.json"};
        QTest::newRow("collection") << "installer://data" << QStringList() << int(QDir::AllEntries) << all;
        QTest::newRow("trailing slash") << "installer://data/" << QStringList() << int(QDir::Files) << all;
        QTest::newRow("capital prefix") << "INSTALLER://data" << QStringList() << int(QDir::Files) << all;
        // The upper-case pattern finds the lower-case name, because name filters ignore case
        // unless QDir::CaseSensitive is given.
        QTest::newRow("name filter") << "installer://data" << QStringList{"*.JSON"} << int(QDir::Files)
                                     << QStringList{"manifest.json"};
        QTest::newRow("two name filters") << "installer://data" << QStringList{"*.7z", "x*"}
                                          << int(QDir::Files) << QStringList{"a.7z"};
        // A collection holds resources, which count as files, so asking for folders yields
        // nothing.
        QTest::newRow("folders only") << "installer://data" << QStringList() << int(QDir::Dirs)
                                      << QStringList();
        QTest::newRow("a resource lists nothing") << "installer://data/a.7z" << QStringList()
                                                  << int(QDir::AllEntries) << QStringList();
    }

    void listing()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, nameFilters);
        QFETCH(int, filters);
        QFETCH(QStringList, expected);

        const QDir dir(folder);
        QCOMPARE(dir.entryList(nameFilters, QDir::Filters(filters), QDir::Name), expected);

        QStringList iterated;
        QDirIterator it(folder, nameFilters, QDir::Filters(filters));
        while (it.hasNext()) {
            it.next();
            iterated << it.fileName();
        }
        // QDirIterator does not sort, unlike the entryList() call above, so the names are put in
        // order before the comparison.
        iterated.sort();
        QCOMPARE(iterated, expected);
    }

    void folderFlagsAndNames()
    {
        for (const QString &name : {QStringLiteral("installer://data"), QStringLiteral("installer://data/")}) {
            const QFileInfo info(name);
            QVERIFY(info.exists());
            QVERIFY(info.isDir());
            QVERIFY(!info.isFile());
        }
        QStringList iterated;
        QDirIterator rootIterator(QStringLiteral("installer://"), QDir::Dirs);
        while (rootIterator.hasNext())
            iterated << QFileInfo(rootIterator.next()).fileName();
        // Checks that both are present, not that they are alone, so that collections registered
        // elsewhere in the process do no harm.
        QVERIFY2(iterated.contains(QStringLiteral("data")) && iterated.contains(QStringLiteral("metadata")),
                 qPrintable(iterated.join(u',')));
        QVERIFY(!QFileInfo(QStringLiteral("installer://")).exists());

        // The root is a folder that does not exist, yet lists the collections.
        BinaryFormatEngine root(QHash<QByteArray, ResourceCollection>{{"x", ResourceCollection("x")},
                                                                      {"y", ResourceCollection("y")}},
                                QStringLiteral("installer://"));
        QCOMPARE(root.fileFlags(QAbstractFileEngine::FileInfoAll),
                 QAbstractFileEngine::FileFlags(QAbstractFileEngine::DirectoryType));
        // The collections come from a QHash, whose order is not fixed, so the names are sorted
        // first.
        QStringList roots = root.entryList(QDir::Dirs, {});
        roots.sort();
        QCOMPARE(roots, (QStringList{"x", "y"}));
        QVERIFY(root.entryList(QDir::Files, {}).isEmpty());
        // Name filters apply to the collections in the root as well, which leaves only "y" of the
        // two. The iterator belongs to the caller, hence the unique_ptr.
        std::unique_ptr<QAbstractFileEngine::Iterator> it(root.beginEntryList(QDir::Dirs, {"y"}));
        QVERIFY(it->hasNext());
        it->next();
        QCOMPARE(it->currentFileName(), QStringLiteral("y"));
        QVERIFY(!it->hasNext());

        // The engine has no collections at all, yet the names come out right, because they are
        // taken from the path alone: PathName is what stands before the last slash and BaseName
        // what stands after it.
        BinaryFormatEngine engine({}, QStringLiteral("installer://data/a.7z"));
        QCOMPARE(engine.fileName(QAbstractFileEngine::PathName), QStringLiteral("installer://data"));
        QCOMPARE(engine.fileName(QAbstractFileEngine::AbsolutePathName), QStringLiteral("installer://data"));
        QCOMPARE(engine.fileName(QAbstractFileEngine::BaseName), QStringLiteral("a.7z"));
        QCOMPARE(engine.fileName(QAbstractFileEngine::AbsoluteName), QStringLiteral("installer://data/a.7z"));
        QCOMPARE(engine.fileName(QAbstractFileEngine::BundleName), QString());
        QCOMPARE(QFileInfo(QStringLiteral("installer://data/a.7z")).path(), QStringLiteral("installer://data"));
    }

    void copyThroughQFile()
    {
        const QString target = path(QStringLiteral("copied"));
        QVERIFY(QFile::copy(QStringLiteral("installer://metadata/tool"), target));
        QCOMPARE(Instora::Test::readFile(target), m_bytes);

        // An existing target is refused and left as it was.
        const QString existing = path(QStringLiteral("existing"));
        {
            // The inner scope closes the file, so "keep me" is on disk before the copy is tried.
            QFile file(existing);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("keep me");
        }
        QFile source(QStringLiteral("installer://data/a.7z"));
        QVERIFY(!source.copy(existing));
        QCOMPARE(Instora::Test::readFile(existing), QByteArray("keep me"));

        // A missing resource leaves no empty target behind.
        const QString nothing = path(QStringLiteral("nothing"));
        QVERIFY(!QFile::copy(QStringLiteral("installer://data/missing"), nothing));
        QVERIFY(!QFile::exists(nothing));

        // The engine's own copy: a folder where the target should go fails cleanly.
        BinaryFormatEngine engine({}, QStringLiteral("installer://data/a.7z"));
        QVERIFY(!engine.copy(path(QStringLiteral("no/such/folder/file"))));
    }

    void failedCopyLeavesNoTarget()
    {
        // The segment claims more than the backing file holds.
        ResourceCollection cut(QByteArray("cut"));
        // The range from 990 to 1500 claims 510 bytes, of which only 990 to 999 exist.
        cut.appendResource(segment("short", 990, 1500));
        BinaryFormatEngine engine({{"cut", cut}}, QStringLiteral("installer://cut/short"));
        const QString target = path(QStringLiteral("cut-copy"));
        QVERIFY(!engine.copy(target));
        // The ten bytes the file does hold went over before the copy failed.
        QVERIFY2(engine.errorString().startsWith(QStringLiteral("Read failed after 10 bytes")),
                 qPrintable(engine.errorString()));
        QVERIFY(!QFile::exists(target));
        // The engine's table shares this Resource with `cut`, so the check sees the state that the
        // engine left behind. A failed copy has to release the resource just as a successful one
        // does.
        QVERIFY(!cut.resources().first()->isInUse());
    }

    void payloadInsideAResource()
    {
        // A payload that is itself served through the scheme cannot be mapped, so the
        // cookie is found by reading; its resources never reach back into the scheme.
        const QString inner = path(QStringLiteral("inner-source"));
        {
            QFile file(inner);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("inner bytes");
        }
        ResourceCollectionManager manager;
        ResourceCollection collection(QByteArray("c"));
        collection.appendResource(QSharedPointer<Resource>::create(inner, QByteArray("r")));
        manager.insertCollection(collection);
        const QString outer = path(QStringLiteral("outer.dat"));
        {
            QFile file(outer);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("stub");
            // The payload begins behind the four bytes of "stub", so the positions stored in it
            // count from there and not from the start of the file.
            BinaryContent::writeBinaryContent(&file, manager, InstallerMarker, PayloadCookie);
        }
        BinaryFormatEngineHandler::instance()->registerResource(QStringLiteral("installer://nested/outer.dat"), outer);

        QFile payload(QStringLiteral("installer://nested/outer.dat"));
        QVERIFY(payload.open(QIODevice::ReadOnly));
        QVERIFY(payload.seek(3));
        // The cookie is the last eight-byte field and nothing follows it. The search moves through
        // the file but has to put the position back to 3.
        QCOMPARE(BinaryContent::findMagicCookie(&payload, PayloadCookie), payload.size() - 8);
        QCOMPARE(payload.pos(), 3);
        ResourceCollectionManager read;
        BinaryContent::readBinaryContent(&payload, &read, nullptr, PayloadCookie);
        const QSharedPointer<Resource> resource = read.collectionByName("c").resourceByName("r");
        QVERIFY(resource);
        // 11 is the length of "inner bytes". The size comes from the payload's index, so it is
        // known even though the resource cannot be opened.
        QCOMPARE(resource->size(), 11);
        QVERIFY(!resource->open(std::nullopt));
    }

    void registrationIsSeenByLaterEnginesOnly()
    {
        const QString one = path(QStringLiteral("one.7z"));
        const QString two = path(QStringLiteral("two.7z"));
        {
            QFile file(one);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("first");
        }
        {
            QFile file(two);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("second file");
        }
        QFile early(QStringLiteral("installer://pkg/a.7z"));
        QVERIFY(!QFileInfo(early.fileName()).isFile());
        (void)early.exists(); // the engine is made now, before the registration

        // Both registrations of the name are kept: opening takes the first, while the listing
        // names the resource twice.
        BinaryFormatEngineHandler::instance()->registerResource(QStringLiteral("installer://pkg/a.7z"), one);
        BinaryFormatEngineHandler::instance()->registerResource(QStringLiteral("installer://pkg/a.7z"), two);
        // `early` got its engine before the collection existed, and later registrations do not
        // reach that engine. `late` has the same name and opens.
        QVERIFY(!early.open(QIODevice::ReadOnly));

        QFile late(QStringLiteral("installer://pkg/a.7z"));
        QVERIFY(late.open(QIODevice::ReadOnly));
        QCOMPARE(late.readAll(), QByteArray("first"));
        QCOMPARE(QDir(QStringLiteral("installer://pkg")).entryList(QDir::Files),
                 (QStringList{"a.7z", "a.7z"}));
    }

    void registerWhileOpeningFromOtherThreads()
    {
        const QString file = path(QStringLiteral("shared.bin"));
        {
            QFile out(file);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write("0123456789");
        }
        constexpr int Count = 1000;
        // The counter rises only after registerResource() has returned, so a reader that sees n
        // may count on r0 to r(n-1) being registered.
        std::atomic<int> registered{0};
        std::atomic<bool> failed{false};
        std::atomic<int> reads{0};

        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t) {
            readers.emplace_back([&, t] {
                while (registered.load() < Count) {
                    // The name built from n spreads the readers: with n = 10, thread 0 asks for
                    // the newest, r9, and threads 1 to 3 ask for r0, r1 and r2. The remainder
                    // keeps the number below n. With n = 0 they ask for r0, which may not be there
                    // yet.
                    const int n = registered.load();
                    // Every reader also hammers one shared name: at most one wins each time.
                    for (const QString &name : {QStringLiteral("installer://race/r%1").arg(n > 0 ? (n - 1 + t) % n : 0),
                                                QStringLiteral("installer://race/r0"),
                                                QStringLiteral("/not/installer/%1").arg(t)}) {
                        QFile in(name);
                        // A failed open is no error here, as the name may not be registered yet.
                        // What must hold is that a resource which does open delivers its full
                        // content.
                        if (in.open(QIODevice::ReadOnly)) {
                            // The outcome goes into an atomic flag that is checked after the join,
                            // since QVERIFY in a thread would only leave the lambda.
                            if (in.readAll() != "0123456789")
                                failed = true;
                            ++reads;
                        }
                        (void)QFileInfo(name).exists();
                    }
                    (void)QDir(QStringLiteral("installer://race")).entryList(QDir::Files);
                }
            });
        }
        for (int i = 0; i < Count; ++i) {
            BinaryFormatEngineHandler::instance()->registerResource(
                QStringLiteral("installer://race/r%1").arg(i), file);
            registered = i + 1;
        }
        for (std::thread &reader : readers)
            reader.join();
        QVERIFY(!failed);
        // Without this check the test would pass even if no open had ever succeeded.
        QVERIFY(reads.load() > 0);
        // The listing must name each of the 1000 registrations, so none may get lost while other
        // threads look up names.
        QCOMPARE(QDir(QStringLiteral("installer://race")).entryList(QDir::Files).size(), Count);
    }
};

INSTORA_TEST_MAIN(TestEngine)
#include "tst_engine.moc"
