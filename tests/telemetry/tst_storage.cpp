/*
 * Runs the plain, zlib and zstd event stores through the same calls and compares what comes back,
 * row by row, with what was put in. Most tests repeat for each Kind: makeStorage turns the table
 * row into a store, the test adds and reads events through the base class, and sqlValue looks into
 * the same database file over a second connection. Tests that reopen a file with another store let
 * the first one go out of scope beforehand. Expected log messages are registered before the call
 * that produces them, because QtTest matches them as they arrive.
 */
#include "telemetry/mercletracker/orvomerclestorage.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <zlib.h>
#include <zstd.h>

#include <memory>

using namespace Instora::Test;

namespace {

enum class Kind { Plain, Zlib, Zstd };

// The result is typed as the base class, so one test body can drive all three stores without
// knowing which it holds.
std::unique_ptr<OrvoSQLiteStorage> makeStorage(Kind kind, const QString &path, int size)
{
    switch (kind) {
    case Kind::Zlib: return std::make_unique<OrvoSQLiteZlibStorage>(path, size);
    case Kind::Zstd: return std::make_unique<OrvoSQLiteZstdStorage>(path, size);
    // Plain leaves the switch and shares the return below it, which also gives the function a
    // value on every path.
    case Kind::Plain: break;
    }
    return std::make_unique<OrvoSQLiteStorage>(path, size);
}

// An event much like the reporter's: JSON with a little variation.
QByteArray sampleEvent(int i)
{
    // Page numbers repeat every seven events and wrap: i = 5 gives Page5 with Page1 before it,
    // since (5 + 3) % 7 is 1.
    const QJsonObject screen{
        {QStringLiteral("schema"), QStringLiteral("iglu:com.orvoproject/screen_view/jsonschema/1-0-1")},
        {QStringLiteral("data"), QJsonObject{{QStringLiteral("object_id"), QStringLiteral("Page%1").arg(i % 7)},
                                             {QStringLiteral("previous_id"), QStringLiteral("Page%1").arg((i + 3) % 7)}}}};
    // This object goes into the event as a string of JSON, not as a nested object, so its quotes
    // are escaped once more in the final text.
    const QJsonObject co{{QStringLiteral("data"), QJsonArray{screen}}};
    // The time grows by 137 ms per index and the event id is random, so two events differ even
    // when their pages agree. That lets a comparison of lists notice swapped rows.
    const QJsonObject event{
        {QStringLiteral("aid"), QStringLiteral("tst_storage")},
        {QStringLiteral("co"), QString::fromUtf8(QJsonDocument(co).toJson(QJsonDocument::Compact))},
        {QStringLiteral("dtm"), QString::number(1700000000000LL + i * 137)},
        {QStringLiteral("e"), QStringLiteral("ue")},
        {QStringLiteral("eid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("p"), QStringLiteral("app")},
        {QStringLiteral("tv"), QStringLiteral("6.9.3")}};
    return QJsonDocument(event).toJson(QJsonDocument::Compact);
}

// Reads one configuration row (or the trigger's presence) through a connection of its own.
QVariant sqlValue(const QString &path, const QString &statement)
{
    // Stays invalid if the file can't be opened, the statement fails or no row matches. Callers
    // rely on that: isNull() then holds for a missing configuration row.
    QVariant value;
    {
        // The connection and the query live in an inner scope because both must be gone before
        // removeDatabase below; Qt warns about a connection still in use otherwise.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("inspect"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            // A fresh result stands before its first row, so next() has to succeed before value(0)
            // can be read.
            if (query.exec(statement) && query.next())
                value = query.value(0);
        }
    }
    // Frees the connection name, so the next call can add it again for another path.
    QSqlDatabase::removeDatabase(QStringLiteral("inspect"));
    return value;
}

// Leaves the ids out and keeps the order, so a batch can be compared directly with the list of
// events that were added.
QList<QByteArray> dataOf(const QList<OrvoMercleStorage::EventData> &events)
{
    QList<QByteArray> list;
    for (const auto &event : events)
        list.append(event.data);
    return list;
}

} // namespace

// QtTest calls the private slots in the order declared. A slot ending in _data fills the table for
// the slot of the same name, which then runs once per table row.
class TestStorage : public QObject
{
    Q_OBJECT

private:
    // Only makes up a name; the file appears when a store opens it. A new name per call means that
    // ids start at 1 and no rows are left from another test.
    QString dbPath() { return m_dir.filePath(QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral(".db")); }
    // Shared by all tests of the object and deleted with its contents when the object goes.
    QTemporaryDir m_dir;

    // The column name and type must agree with QFETCH(Kind, kind) in the tests, which looks the
    // value up by name.
    void addKinds()
    {
        QTest::addColumn<Kind>("kind");
        QTest::newRow("plain") << Kind::Plain;
        QTest::newRow("zlib") << Kind::Zlib;
        QTest::newRow("zstd") << Kind::Zstd;
    }

private Q_SLOTS:
    void sizeLimitKeepsNewest_data() { addKinds(); }
    // With a limit of 3 and five events added, the two oldest must be gone and the remaining three
    // must keep their order.
    void sizeLimitKeepsNewest()
    {
        QFETCH(Kind, kind);
        const QString path = dbPath();
        auto storage = makeStorage(kind, path, 3);
        QVERIFY(storage->open());
        QList<QByteArray> added;
        for (int i = 0; i < 5; ++i) {
            added.append(sampleEvent(i));
            QVERIFY(storage->add(added.last()));
        }
        // The read asks for ten rows, more than the limit, so that a row kept by mistake would
        // show up here.
        const auto events = storage->get(10, 0);
        QCOMPARE(dataOf(events), added.mid(2));
        // Ids count from 1 and aren't handed out anew after a deletion: the events at index 2 to 4
        // keep ids 3 to 5.
        QCOMPARE(events.first().id, quint64(3));
        QCOMPARE(events.last().id, quint64(5));
        QCOMPARE(storage->size(), quint64(3));
    }

    void zeroSizeHasNoTrigger_data() { addKinds(); }
    // Opens one file first with a limit of 2 and then with 0. The second open has to take away the
    // trigger the first one left in the file.
    void zeroSizeHasNoTrigger()
    {
        QFETCH(Kind, kind);
        const QString path = dbPath();
        const QString triggerCount =
            QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = 'events_cleanup'");
        {
            auto limited = makeStorage(kind, path, 2);
            QVERIFY(limited->open());
        }
        // Shows that the trigger was there at first; without this, the count of 0 after the reopen
        // would prove nothing.
        QCOMPARE(sqlValue(path, triggerCount).toInt(), 1);
        auto storage = makeStorage(kind, path, 0);
        QVERIFY(storage->open());
        QCOMPARE(sqlValue(path, triggerCount).toInt(), 0);
        // Five events exceed the earlier limit of 2, so a trigger still at work would leave fewer
        // than five.
        for (int i = 0; i < 5; ++i)
            QVERIFY(storage->add(sampleEvent(i)));
        QCOMPARE(storage->size(), quint64(5));
        const QByteArray compression = kind == Kind::Zlib ? "zlib" : kind == Kind::Zstd ? "zstd" : "";
        QCOMPARE(sqlValue(path, QStringLiteral("SELECT value FROM configuration WHERE item = 'compression'"))
                     .toByteArray(), compression);
    }

    void getRemoveAndSize_data() { addKinds(); }
    void getRemoveAndSize()
    {
        QFETCH(Kind, kind);
        auto storage = makeStorage(kind, dbPath(), 0);
        QVERIFY(storage->open());
        QList<QByteArray> added;
        for (int i = 0; i < 5; ++i) {
            added.append(sampleEvent(i));
            QVERIFY(storage->add(added.last()));
        }
        // The first argument is the number of rows and the second the rows to skip: two rows after
        // the first one are ids 2 and 3.
        const auto page = storage->get(2, 1);
        QCOMPARE(dataOf(page), added.mid(1, 2));
        QCOMPARE(page.at(0).id, quint64(2));
        // A negative count sets no limit on the number of rows.
        QCOMPARE(storage->get(-1, 0).size(), 5);

        // Removing nothing, or ids that aren't stored, counts as success and leaves all five rows
        // in place.
        QVERIFY(storage->remove(QSet<quint64>()));
        QVERIFY(storage->remove(QSet<quint64>{77, 78}));
        QCOMPARE(storage->size(), quint64(5));
        // Ids 1, 3 and 5 go, by set and singly. Ids 2 and 4 remain, which are the events at index
        // 1 and 3.
        QVERIFY(storage->remove(QSet<quint64>{1, 3}));
        QVERIFY(storage->remove(quint64(5)));
        QCOMPARE(dataOf(storage->get(10, 0)), (QList<QByteArray>{added.at(1), added.at(3)}));
        QVERIFY(storage->removeAll());
        QCOMPARE(storage->size(), quint64(0));
        QVERIFY(storage->get(10, 0).isEmpty());
    }

    void roundTripOfOddSizes_data() { addKinds(); }
    void roundTripOfOddSizes()
    {
        QFETCH(Kind, kind);
        auto storage = makeStorage(kind, dbPath(), 0);
        QVERIFY(storage->open());
        // Random bytes hardly compress and contain zero bytes, so this event tests rows that don't
        // shrink and data that isn't text.
        QByteArray big(10000, Qt::Uninitialized);
        // The array starts with indeterminate contents, so each byte has to be written before the
        // event is used.
        for (char &c : big)
            c = char(QRandomGenerator::global()->bounded(256));
        // One byte is too short to gain from compression, while 5000 equal bytes shrink to very
        // little.
        const QList<QByteArray> events{big, QByteArray("x"), QByteArray(5000, 'a')};
        for (const QByteArray &event : events)
            QVERIFY(storage->add(event));
        QCOMPARE(dataOf(storage->get(10, 0)), events);
    }

    void openFailsInMissingFolder_data() { addKinds(); }
    void openFailsInMissingFolder()
    {
        QFETCH(Kind, kind);
        // SQLite creates a missing file but no missing folders. The fixed name works for every
        // table row because the test leaves nothing behind at that path.
        const QString path = m_dir.filePath(QStringLiteral("missing/folder/MercleTracker.db"));
        // The path is escaped because its dots and other signs would act as pattern characters.
        // QtTest also fails the test if the announced message never comes.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(
            QStringLiteral("^Failed to open the storage at \"%1\"").arg(QRegularExpression::escape(path))));
        auto storage = makeStorage(kind, path, 0);
        QVERIFY(!storage->open());
        // Operations after a failed open fail quietly through their query.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to read from storage:")));
        QVERIFY(storage->get(10, 0).isEmpty());
        // Neither the failed open nor the read after it may have created the file.
        QVERIFY(!QFile::exists(path));
    }

    // Each row carries the configuration item that holds the dictionary and the exact text logged
    // when it's loaded.
    void dictionaryTrainedAtThresholdAndReloaded_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("loaded");
        QTest::newRow("zlib") << Kind::Zlib << QStringLiteral("zlib_dictionary") << QStringLiteral("Zlib dictionary loaded");
        QTest::newRow("zstd") << Kind::Zstd << QStringLiteral("zstd_dictionary") << QStringLiteral("Zstd dictionary loaded");
    }
    // Adds 100 events without a dictionary, has the next add train one, then reopens the file to
    // see that the stored dictionary is loaded, kept as it is and still fits the old rows.
    void dictionaryTrainedAtThresholdAndReloaded()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, row);
        QFETCH(QString, loaded);
        const QString path = dbPath();
        const QString dictionaryQuery =
            QStringLiteral("SELECT value FROM configuration WHERE item = '%1'").arg(row);
        QList<QByteArray> added;
        // Sums only the first 100 events, the ones cached when training starts; the event that
        // triggers the training isn't among them.
        qint64 sampleTotal = 0;
        {
            auto storage = makeStorage(kind, path, 0);
            QVERIFY(storage->open());
            for (int i = 0; i < 100; ++i) {
                added.append(sampleEvent(i));
                sampleTotal += added.last().size();
                QVERIFY(storage->add(added.last()));
            }
            // The hundredth add found only 99 events in the cache, so no dictionary may exist yet.
            QVERIFY(sqlValue(path, dictionaryQuery).isNull());
            added.append(sampleEvent(100));
            QVERIFY(storage->add(added.last()));   // finds 100 cached events: trains first
            const QByteArray dictionary = sqlValue(path, dictionaryQuery).toByteArray();
            QVERIFY(!dictionary.isEmpty());
            // The zstd dictionary may take a tenth of the sample bytes: 40000 bytes of events
            // allow 4000. The zlib one may take eight events of the first one's size plus 64 bytes
            // for each.
            if (kind == Kind::Zstd)
                QVERIFY(dictionary.size() <= sampleTotal / 10);
            else
                QVERIFY(dictionary.size() <= 8 * added.first().size() + 8 * 64);
            // The first 100 rows were written without the dictionary and the last one with it;
            // both sorts must be readable side by side.
            QCOMPARE(dataOf(storage->get(-1, 0)), added);
        }
        // The debug output has to be switched on before open(), or the load message is filtered
        // out and the expectation below fails.
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.mercle.storage.debug=true"));
        QTest::ignoreMessage(QtDebugMsg, qPrintable(loaded));
        auto reopened = makeStorage(kind, path, 0);
        QVERIFY(reopened->open());
        QLoggingCategory::setFilterRules(QString());
        const QByteArray before = sqlValue(path, dictionaryQuery).toByteArray();
        added.append(sampleEvent(101));
        // The cache already holds 101 events, past the threshold, so a store that went by the
        // count alone would train again here.
        QVERIFY(reopened->add(added.last()));
        QCOMPARE(sqlValue(path, dictionaryQuery).toByteArray(), before);   // never retrained
        QCOMPARE(dataOf(reopened->get(-1, 0)), added);
    }

    void corruptRowComesBackUnchanged_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("zlib") << Kind::Zlib << QStringLiteral("^inflate failed:");
        QTest::newRow("zstd") << Kind::Zstd << QStringLiteral("^Zstd uncompression failed");
    }
    // A row that can't be decompressed is handed back byte for byte instead of being lost or
    // failing the whole read.
    void corruptRowComesBackUnchanged()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, message);
        const QString path = dbPath();
        // Rows written by a storage without compression are not valid streams.
        const QByteArray stored = "{\"not\": \"compressed\"}";
        {
            OrvoSQLiteStorage plain(path, 0);
            QVERIFY(plain.open());
            QVERIFY(plain.add(stored));
        }
        QLoggingCategory::setFilterRules(QStringLiteral("orvo.mercle.storage.info=true"));
        // The zlib store reports the failure as a warning, the zstd store only as information,
        // which is why the info level is enabled above.
        QTest::ignoreMessage(kind == Kind::Zlib ? QtWarningMsg : QtInfoMsg, QRegularExpression(message));
        auto storage = makeStorage(kind, path, 0);
        QVERIFY(storage->open());
        QCOMPARE(dataOf(storage->get(10, 0)), QList<QByteArray>{stored});
        QLoggingCategory::setFilterRules(QString());
    }

    // One read for an upload holds a few MiB, not batch size x the per-event bound:
    // rows that inflate to tens of MiB come one per read, in order, and a row past the
    // per-event bound comes back empty (dropped) with a warning.
    void largeRowsComeOneBatchAtATime_data() { addKinds(); }
    void largeRowsComeOneBatchAtATime()
    {
        QFETCH(Kind, kind);
        const QString path = dbPath();
        auto storage = makeStorage(kind, path, 0);
        QVERIFY(storage->open());
        // The three rows of this size must each fill a read of their own.
        const qsizetype big = 20 * 1024 * 1024;
        QList<QByteArray> expected;
        for (int i = 0; i < 3; ++i) {
            // Each large row is padded with its own letter, so rows that were mixed up would not
            // compare equal.
            expected.append("{\"n\":" + QByteArray::number(i) + ",\"pad\":\""
                            + QByteArray(big, char('a' + i)) + "\"}");
            QVERIFY(storage->add(expected.last()));
        }
        for (int i = 0; i < 5; ++i) {
            expected.append("{\"small\":" + QByteArray::number(i) + "}");
            QVERIFY(storage->add(expected.last()));
        }

        QList<QByteArray> read;
        QList<int> batchSizes;
        // Four rounds are enough. The cap of ten ends the loop even if a read returned nothing or
        // a removal had no effect.
        for (int round = 0; round < 10 && storage->size() > 0; ++round) {
            // The offset stays 0 because the rows just read are removed before the next round; an
            // offset that moved on would skip rows.
            const QList<OrvoMercleStorage::EventData> batch = storage->get(100, 0);
            qint64 bytes = 0;
            QSet<quint64> ids;
            for (const auto &event : batch) {
                read.append(event.data);
                bytes += event.data.size();
                ids.insert(event.id);
            }
            // Counts the data as returned, after decompression, not the bytes stored in the file.
            QVERIFY(bytes <= MaxUploadBatchBytes);
            batchSizes.append(int(batch.size()));
            QVERIFY(storage->remove(ids));
        }
        QCOMPARE(batchSizes, (QList<int>{1, 1, 1, 5}));
        QCOMPARE(read, expected);
    }

    void rowPastTheBoundIsDropped_data() { addKinds(); }
    void rowPastTheBoundIsDropped()
    {
        QFETCH(Kind, kind);
        auto storage = makeStorage(kind, dbPath(), 0);
        QVERIFY(storage->open());
        QVERIFY(storage->add("{\"first\":1}"));
        // One byte past the bound is the smallest row that has to be dropped.
        QVERIFY(storage->add(QByteArray(MaxUploadBatchBytes + 1, 'x')));
        QVERIFY(storage->add("{\"last\":1}"));
        // The first read stops before the large row; the next holds it alone, empty.
        QList<OrvoMercleStorage::EventData> batch = storage->get(100, 0);
        QCOMPARE(dataOf(batch), QList<QByteArray>{"{\"first\":1}"});
        QVERIFY(storage->remove(batch.first().id));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Dropping cached event")));
        batch = storage->get(100, 0);
        // The dropped row still comes back with its id, so the caller can remove it. Left in
        // place, it would stand in front of the last row at every read.
        QCOMPARE(dataOf(batch), QList<QByteArray>{QByteArray()});
        QVERIFY(storage->remove(batch.first().id));
        QCOMPARE(dataOf(storage->get(100, 0)), QList<QByteArray>{"{\"last\":1}"});
    }

    // Writes with the zstd store, reads the raw row with the plain one, then opens the file with
    // the zlib store, which must return those raw bytes when it can't inflate them.
    void crossVariantRowsComeBackAsStored()
    {
        const QString path = dbPath();
        const QByteArray event = sampleEvent(1);
        QByteArray stored;
        {
            OrvoSQLiteZstdStorage zstd(path, 0);
            QVERIFY(zstd.open());
            QVERIFY(zstd.add(event));
        }
        {
            OrvoSQLiteStorage plain(path, 0);
            QVERIFY(plain.open());
            // value(0) gives an empty entry when no row was read, so a failure shows as a failed
            // comparison and not as an access past the end.
            stored = plain.get(1, 0).value(0).data;
            // Makes sure the row really was stored compressed; otherwise the last comparison would
            // say nothing about foreign formats.
            QVERIFY(stored != event);
        }
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^inflate failed:")));
        OrvoSQLiteZlibStorage zlib(path, 0);
        QVERIFY(zlib.open());
        QCOMPARE(zlib.get(1, 0).value(0).data, stored);
    }

    // A frame whose header claims a terabyte of content must not be believed.
    void hugeZstdClaimIsRefused()
    {
        const QString path = dbPath();
        // Magic, descriptor (8-byte content size), window, the claimed size, one empty last block.
        QByteArray frame = QByteArray::fromHex("28b52ffd" "c0" "58");
        const quint64 claimed = 1ULL << 40;
        // Writes the size lowest byte first. For 1 << 40 only the sixth byte is set: 00 00 00 00
        // 00 01 00 00.
        for (int i = 0; i < 8; ++i)
            frame.append(char((claimed >> (8 * i)) & 0xff));
        frame.append(QByteArray::fromHex("010000"));
        // The zstd library itself reads the terabyte from the header, so the refusal below is due
        // to the claimed size and not to a broken header.
        QCOMPARE(ZSTD_getFrameContentSize(frame.constData(), size_t(frame.size())), 1ULL << 40);
        {
            // The plain store writes the frame as it is, which puts the prepared bytes into the
            // row unchanged.
            OrvoSQLiteStorage plain(path, 0);
            QVERIFY(plain.open());
            QVERIFY(plain.add(frame));
        }
        OrvoSQLiteZstdStorage zstd(path, 0);
        QVERIFY(zstd.open());
        // A direct call returns its input when it refuses to decompress, whereas the read for an
        // upload below returns the row with empty data.
        QCOMPARE(zstd.decompress(frame), frame);
        // Read for an upload, the row is dropped: no data, so nothing of it is sent.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Dropping cached event")));
        const QList<OrvoMercleStorage::EventData> rows = zstd.get(1, 0);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().data, QByteArray());
    }

    void zlibOutputIsBounded()
    {
        // A valid raw deflate stream that inflates to more than the bound is handed back
        // as stored. Built in pieces so the test never holds the inflated size itself.
        z_stream stream {};
        // Negative window bits make zlib write raw deflate data without header or checksum; 11
        // stands for a window of 2048 bytes.
        QVERIFY(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -11, 8, Z_DEFAULT_STRATEGY) == Z_OK);
        const QByteArray zeros(1024 * 1024, '\0');
        QByteArray packed;
        char out[65536];
        // The division rounds down and one piece is added, so the total is past the bound whether
        // or not the bound is a multiple of 1 MiB.
        const int pieces = int(MaxDecompressedEventSize / zeros.size()) + 1;
        for (int i = 0; i < pieces; ++i) {
            // The same block of zeros is fed in each time. The cast is needed because next_in may
            // be a non-const pointer; deflate only reads from it.
            stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
            stream.avail_in = uInt(zeros.size());
            // Only the last piece ends the stream; finishing earlier would leave the later pieces
            // outside it.
            const int flush = i + 1 == pieces ? Z_FINISH : Z_NO_FLUSH;
            int result = Z_OK;
            // A full output buffer means that more output may be waiting, so the call is repeated.
            // The last piece goes on until the end of the stream is reported. After that the input
            // is used up and next_in may be set again.
            do {
                stream.next_out = reinterpret_cast<Bytef *>(out);
                stream.avail_out = sizeof out;
                result = deflate(&stream, flush);
                packed.append(out, qsizetype(sizeof out - stream.avail_out));
            } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        }
        deflateEnd(&stream);
        OrvoSQLiteZlibStorage zlib(dbPath(), 0);
        QVERIFY(zlib.open());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^inflate failed:")));
        QCOMPARE(zlib.decompress(packed), packed);
    }
};

INSTORA_TEST_MAIN(TestStorage)

#include "tst_storage.moc"
