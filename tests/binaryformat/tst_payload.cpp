/*
 * Pins the byte format of the payload behind an installer and checks how it is written, found and
 * read. A payload is a count, then blocks with their data, then an index of the blocks, then a
 * trailer that ends in marker and cookie. The reader looks for the cookie from the end of the file
 * and works back to the payload's start, and stored positions count from that start. Good payloads
 * come from the writer or are laid out by hand; damaged ones are made with patched() and
 * payloadOf(), read through readError() and matched on their message.
 */
#include "binaryformat/binarycontent.h"
#include "core/error.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtEndian>

using namespace Instora::BinaryFormat;
using Instora::Core::Range;

namespace {

// Numbers in a payload take eight bytes, lowest byte first, on any platform. The array may start
// uninitialized because the conversion fills all eight.
QByteArray le(qint64 value)
{
    QByteArray bytes(8, Qt::Uninitialized);
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// The cast to a signed number keeps the bits, so the stored bytes are those of the cookie.
QByteArray cookieBytes()
{
    return le(qint64(PayloadCookie));
}

// The payload of one collection "data" with one 3-byte resource "a", byte for byte.
QByteArray exampleBytes()
{
    QByteArray bytes;
    bytes += le(1);                                          // C at 0
    // The block is 36 bytes with its data: count 8, name length 8, name 1, start 8, length 8, data
    // 3. So the data begins at 8 + 33 = 41 and the index at 44.
    bytes += le(1) + le(1) + "a" + le(41) + le(3) + "xyz";   // block at 8, data at 41
    // The index repeats its count at the end and is 8 + 8 + 4 + 8 + 8 + 8 = 44 bytes long, which
    // puts the trailer at 88.
    bytes += le(1) + le(4) + "data" + le(8) + le(36) + le(1); // index at 44
    // The trailer holds index start, index length, the number N of meta resources, payload size,
    // marker and cookie. Its 48 bytes bring the payload to 88 + 48 = 136, the size stored in it.
    bytes += le(44) + le(44) + le(0) + le(136) + le(InstallerMarker) + cookieBytes();
    return bytes;
}

// A failed check marks the running test as failed but returns only from this helper; the caller
// goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray contents(const QSharedPointer<Resource> &resource)
{
    // The failure is returned as text, so that the caller's comparison fails with a readable
    // value.
    if (!resource->open(std::nullopt))
        return "<cannot open>";
    const QByteArray bytes = resource->readAll();
    // The resource is left closed, as the reader handed it out.
    resource->close();
    return bytes;
}

// Reads the payload of a file, giving the error text or an empty string.
QString readError(const QString &path, ResourceCollectionManager *manager = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("<cannot open>");
    // With a null manager the reader would check the trailer only. The local one makes it read the
    // index and the blocks as well.
    ResourceCollectionManager local;
    try {
        BinaryContent::readBinaryContent(&file, manager ? manager : &local, nullptr, PayloadCookie);
    } catch (const Instora::Core::Error &error) {
        return error.message();
    }
    return QString();
}

// Holds the numbers just as they are to be stored, unchecked, so that a test can describe ranges
// outside the payload.
struct RawResource
{
    QByteArray name;
    qint64 start;
    qint64 length;
};

// A block as stored: its resource count, then each resource's name and range.
QByteArray blockBytes(const QList<RawResource> &resources)
{
    QByteArray bytes = le(resources.size());
    // A resource takes 24 bytes plus its name. Two resources with one-letter names make a block of
    // 8 + 2 * 25 = 58 bytes.
    for (const RawResource &resource : resources)
        bytes += le(resource.name.size()) + resource.name + le(resource.start) + le(resource.length);
    return bytes;
}

// A whole payload: `body` (blocks and data) from position 0, then an index whose
// entries name the blocks by their start, then the trailer without meta resources.
QByteArray payloadOf(const QByteArray &body, const QList<QPair<QByteArray, qint64>> &entries)
{
    QByteArray index = le(entries.size());
    // Only the block's start is taken from the entry; its length is written as 8, whatever the
    // block's real size.
    for (const auto &entry : entries)
        index += le(entry.first.size()) + entry.first + le(entry.second) + le(8);
    index += le(entries.size());
    // The body begins at position 0, so its size is also the start of the index.
    QByteArray bytes = body + index + le(body.size()) + le(index.size()) + le(0);
    // Three trailer fields are in place here. The 24 added bytes stand for size, marker and
    // cookie, as the stored size covers the whole payload including these.
    bytes += le(bytes.size() + 24) + le(InstallerMarker) + cookieBytes();
    return bytes;
}

// Works on a copy, so the good payload stays intact from row to row and calls can be nested. Eight
// bytes replace eight, so no other field moves.
QByteArray patched(QByteArray bytes, qsizetype at, qint64 value)
{
    bytes.replace(at, 8, le(value));
    return bytes;
}

} // namespace

class TestPayload : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Resources refer to their source by path and a second call with the same name replaces the
    // content, so sources that are in use together need different names.
    QString sourceFile(const QString &name, const QByteArray &bytes)
    {
        const QString file = path(name);
        writeFile(file, bytes);
        return file;
    }

    // Returns what ended up on disk, read after the file was closed. Each call overwrites
    // "written.bin", so a caller that wants to read from a file stores the bytes under another
    // name.
    QByteArray writePayload(const ResourceCollectionManager &manager, const QByteArray &prefix = {})
    {
        const QString out = path(QStringLiteral("written.bin"));
        QFile file(out);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(prefix);
        BinaryContent::writeBinaryContent(&file, manager, InstallerMarker, PayloadCookie);
        file.close();
        return Instora::Test::readFile(out);
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void emptyManagerWritesSeventyTwoBytes()
    {
        const QByteArray bytes = writePayload(ResourceCollectionManager());
        // Nine fields of eight bytes: the count at 0, an index made only of its two counts at 8
        // and 16, then the trailer with index start 8, index length 16, no meta resources and size
        // 72.
        const QByteArray expected = le(0) + le(0) + le(0) + le(8) + le(16) + le(0) + le(72)
            + le(InstallerMarker) + cookieBytes();
        QCOMPARE(bytes.size(), 72);
        QCOMPARE(bytes.toHex(), expected.toHex());

        const QString file = sourceFile(QStringLiteral("empty.bin"), bytes);
        ResourceCollectionManager manager;
        QCOMPARE(readError(file, &manager), QString());
        // The reader adds the collection of meta resources even when it is empty, hence one
        // collection and not none.
        QCOMPARE(manager.collectionCount(), 1);
        QVERIFY(manager.collectionByName(scMetaResourcesCollection).resources().isEmpty());
    }

    void oneCollectionExample()
    {
        ResourceCollectionManager manager;
        ResourceCollection data(QByteArray("data"));
        data.appendResource(QSharedPointer<Resource>::create(
            sourceFile(QStringLiteral("a-source"), "xyz"), QByteArray("a")));
        manager.insertCollection(data);

        const QByteArray bytes = writePayload(manager);
        QCOMPARE(bytes.size(), 136);
        QCOMPARE(bytes.toHex(), exampleBytes().toHex());
        // The writer leaves the caller's resources closed and usable.
        QVERIFY(!data.resources().first()->isOpen());
        QCOMPARE(writePayload(manager).toHex(), exampleBytes().toHex());
    }

    void readsBackBehindPrefixAndBeforeTrailingBytes_data()
    {
        QTest::addColumn<int>("prefix");
        QTest::addColumn<int>("trailing");
        QTest::newRow("alone") << 0 << 0;
        QTest::newRow("behind 1000 bytes") << 1000 << 0;
        // The search covers the last 1 MiB of the file, the cookie included: 1048568 trailing
        // bytes and the 8 of the cookie just fit.
        QTest::newRow("trailing bytes up to the window") << 1000 << (1024 * 1024 - 8);
        // The marker is searched from the end 64 KiB at a time: one that lies across two of
        // those reads is found too.
        QTest::newRow("marker across two reads") << 1000 << (64 * 1024 - 4);
    }

    void readsBackBehindPrefixAndBeforeTrailingBytes()
    {
        QFETCH(int, prefix);
        // In the last row 65532 bytes follow the cookie, so four of its bytes lie on either side
        // of the 64 KiB boundary counted from the end.
        QFETCH(int, trailing);
        const QString file = sourceFile(QStringLiteral("behind.bin"),
                                        QByteArray(prefix, 'p') + exampleBytes() + QByteArray(trailing, 't'));

        QFile payload(file);
        QVERIFY(payload.open(QIODevice::ReadOnly));
        const BinaryLayout layout = BinaryContent::binaryLayout(&payload, PayloadCookie);
        QCOMPARE(layout.endOfExecutable, prefix);
        QCOMPARE(layout.endOfBinaryContent, prefix + 136);
        QCOMPARE(layout.binaryContentSize, 136);
        QCOMPARE(layout.magicMarker, InstallerMarker);
        QCOMPARE(quint64(layout.magicCookie), PayloadCookie);
        // The payload stores 44 as the start of its index. The layout gives file positions, so
        // behind a prefix of 1000 bytes this is 1044.
        QVERIFY(layout.resourceCollectionsSegment == Range<qint64>::fromStartAndLength(prefix + 44, 44));
        QVERIFY(layout.metaResourceSegments.isEmpty());

        // An arbitrary position, which the search has to restore.
        payload.seek(17);
        QCOMPARE(BinaryContent::findMagicCookie(&payload, PayloadCookie), prefix + 128);
        QCOMPARE(payload.pos(), 17);

        ResourceCollectionManager manager;
        qint64 marker = 0;
        BinaryContent::readBinaryContent(&payload, &manager, &marker, PayloadCookie);
        QCOMPARE(marker, InstallerMarker);
        // These are "data" and the collection of meta resources.
        QCOMPARE(manager.collectionCount(), 2);
        const QSharedPointer<Resource> a = manager.collectionByName("data").resourceByName("a");
        QVERIFY(a);
        QVERIFY(a->segment() == Range<qint64>::fromStartAndLength(prefix + 41, 3));
        QCOMPARE(a->backingFileName(), file);
        QCOMPARE(contents(a), QByteArray("xyz"));
    }

    void metaResourcesAndManyCollectionsRoundTrip()
    {
        ResourceCollectionManager manager;
        ResourceCollection meta{QByteArray(scMetaResourcesCollection)};
        // Meta resources are made without a name. After reading they carry the name of the file
        // they were read from, which is why "round.bin" is expected further down.
        meta.appendResource(QSharedPointer<Resource>::create(sourceFile(QStringLiteral("m1"), "first meta")));
        meta.appendResource(QSharedPointer<Resource>::create(sourceFile(QStringLiteral("m2"), "second")));
        manager.insertCollection(meta);
        // Collection c0 stays empty and c4 gets four resources of 1, 5001, 10001 and 15001 bytes,
        // so both an empty block and bodies of very different size are covered.
        for (int c = 0; c < 5; ++c) {
            ResourceCollection collection(QByteArray("c") + QByteArray::number(c));
            for (int r = 0; r < c; ++r) {
                const QByteArray body = QByteArray(5000 * r + 1, char('a' + r));
                collection.appendResource(QSharedPointer<Resource>::create(
                    sourceFile(QStringLiteral("src%1-%2").arg(c).arg(r), body),
                    QByteArray("r") + QByteArray::number(r)));
            }
            manager.insertCollection(collection);
        }
        const QString file = sourceFile(QStringLiteral("round.bin"),
                                        QByteArray(333, 'x') + writePayload(manager));

        ResourceCollectionManager read;
        QCOMPARE(readError(file, &read), QString());
        QCOMPARE(read.collectionCount(), 6);
        const QList<QSharedPointer<Resource>> metas = read.collectionByName(scMetaResourcesCollection).resources();
        QCOMPARE(metas.size(), 2);
        QCOMPARE(metas.at(0)->name(), QByteArray("round.bin"));
        QCOMPARE(contents(metas.at(0)), QByteArray("first meta"));
        QCOMPARE(contents(metas.at(1)), QByteArray("second"));
        for (int c = 0; c < 5; ++c) {
            const ResourceCollection collection = read.collectionByName(QByteArray("c") + QByteArray::number(c));
            QCOMPARE(collection.resources().size(), c);
            for (int r = 0; r < c; ++r) {
                // Within a collection the resources must come back in the order in which they were
                // appended.
                QCOMPARE(collection.resources().at(r)->name(), QByteArray("r") + QByteArray::number(r));
                QCOMPARE(contents(collection.resources().at(r)), QByteArray(5000 * r + 1, char('a' + r)));
            }
        }

        // Neither a manager nor a marker: only the trailer is checked.
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::ReadOnly));
        BinaryContent::readBinaryContent(&payload, nullptr, nullptr, PayloadCookie);
    }

    void laterIndexEntryOfTheSameNameWins()
    {
        ResourceCollectionManager manager;
        for (const char *name : {"d1", "d2"}) {
            ResourceCollection collection{QByteArray(name)};
            // The data of each resource is the name of its collection, so the content read later
            // tells which block it came from.
            collection.appendResource(QSharedPointer<Resource>::create(
                sourceFile(QString::fromLatin1(name), name), QByteArray("r")));
            manager.insertCollection(collection);
        }
        QByteArray bytes = writePayload(manager);
        // Rename the second index entry to the first one's name.
        // The index comes after every block, so the last match is its entry.
        const qsizetype one = bytes.lastIndexOf(le(2) + "d1");
        const qsizetype two = bytes.lastIndexOf(le(2) + "d2");
        QVERIFY(one > 0 && two > 0);
        // Neither entry is assumed to come first in the index; the larger position is the later
        // entry.
        const qsizetype second = std::max(one, two);
        const QByteArray first = bytes.mid(std::min(one, two) + 8, 2);
        // The 8 skips the stored name length. The old name is saved before it is overwritten, as
        // it is also the content expected at the end.
        const QByteArray later = bytes.mid(second + 8, 2);
        // Both names are two bytes long, so the stored lengths and positions stay right.
        bytes.replace(second + 8, 2, first);
        ResourceCollectionManager read;
        QCOMPARE(readError(sourceFile(QStringLiteral("dup.bin"), bytes), &read), QString());
        QCOMPARE(contents(read.collectionByName(first).resourceByName("r")), later);
    }

    void damagedPayloads_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message"); // the whole text, or its start followed by "..."

        const QByteArray good = exampleBytes();
        const QByteArray cookie = cookieBytes();
        QTest::newRow("no cookie, 100 bytes") << QByteArray(100, 'z')
                                              << "No marker found, stopped after 100.00 bytes.";
        // Only the last 1 MiB is searched, so the message says 1.00 MB although the file is ten
        // bytes longer.
        QTest::newRow("no cookie, over 1 MiB") << QByteArray(1024 * 1024 + 10, 'z')
                                               << "No marker found, stopped after 1.00 MB.";
        QTest::newRow("shorter than a cookie") << QByteArray(5, 'z')
                                               << "No marker found, stopped after 5.00 bytes.";
        // The cookie ends exactly where the searched last 1 MiB begins.
        QTest::newRow("cookie beyond the window") << good + QByteArray(1024 * 1024, 't')
                                                  << "No marker found, stopped after 1.00 MB.";
        // Cut at every trailer field: the cookie is gone.
        for (int cut : {8, 16, 24, 32, 40, 48}) {
            QTest::addRow("end cut by %d", cut) << good.left(good.size() - cut)
                                                << "No marker found, stopped after ...";
        }
        // Only the last fields of a trailer are left.
        QTest::newRow("cookie alone") << cookie
                                      << "Cannot seek to -24 to read the embedded meta data count.";
        // N lies 24 bytes before the cookie, so a cookie at 8 sends the reader to 8 - 24 = -16.
        QTest::newRow("cookie at position 8") << QByteArray(8, 'm') + cookie
                                              << "Cannot seek to -16 to read the embedded meta data count.";
        QTest::newRow("size, marker, cookie") << le(24) + le(InstallerMarker) + cookie
                                              << "Cannot seek to -8 to read the embedded meta data count.";
        // Without meta resources the index range lies 16 bytes before N. N is at 0 here, which
        // gives -16.
        QTest::newRow("N, size, marker, cookie") << le(0) + le(32) + le(InstallerMarker) + cookie
                                                 << "Cannot seek to -16 to read the resource collection segment.";
        QTest::newRow("index range cut") << le(16) + le(0) + le(40) + le(InstallerMarker) + cookie
                                         << "Cannot seek to -8 to read the resource collection segment.";

        // Trailer fields relative to the end: index range at 88, N at 104, size at 112.
        QTest::newRow("N = -1") << patched(good, 104, -1)
                                << "Unexpected mismatch of meta resources. Read 0, expected: -1.";
        // A range of 16 bytes for each meta resource sits between the index range and N. For 2^59
        // of them that is 2^63 bytes, more than a qint64 holds, so the position has to stop at the
        // lowest value instead of wrapping round.
        QTest::newRow("N huge") << patched(good, 104, qint64(1) << 59)
                                << "Cannot seek to -9223372036854775808 to read the resource collection segment.";
        // Five ranges put the index range at 104 - 80 - 16 = 8, where the block's count of 1 and
        // name length of 1 are taken for start and length.
        QTest::newRow("N past the payload") << patched(good, 104, 5)
                                            << "The resource collection segment at 1 with length 1 lies outside the payload.";
        // The payload's start is the end of the cookie minus the stored size: 136 - 1000000 =
        // -999864.
        QTest::newRow("payload size larger than the file") << patched(good, 112, 1000000)
            << "The payload size 1000000 does not fit the file: the payload would start at -999864.";
        // 136 - 40 = 96 lies inside the trailer, which begins at 88.
        QTest::newRow("payload size smaller than its trailer") << patched(good, 112, 40)
            << "The payload size 40 does not fit the file: the payload would start at 96.";
        QTest::newRow("payload size negative") << patched(good, 112, -5)
            << "The payload size -5 does not fit the file: the payload would start at 141.";
        // 136 minus the lowest value does not fit a qint64, so the start is held at the highest
        // one.
        QTest::newRow("payload size lowest") << patched(good, 112, std::numeric_limits<qint64>::min())
            << "The payload size -9223372036854775808 does not fit the file: the payload would start at 9223372036854775807.";
        // 80 + 44 = 124 is past the start of the trailer at 88.
        QTest::newRow("index past the trailer") << patched(good, 88, 80)
            << "The resource collection segment at 80 with length 44 lies outside the payload.";
        QTest::newRow("index start negative") << patched(good, 88, -8)
            << "The resource collection segment at -8 with length 44 lies outside the payload.";
        QTest::newRow("index length negative") << patched(good, 96, -44)
            << "The resource collection segment at 44 with length -44 lies outside the payload.";
        // The marker field (at 120) holds the builder's marker, nothing else.
        QTest::newRow("marker -1") << patched(good, 120, -1)
            << "The payload's marker -1 is not the installer's marker 302133812.";
        QTest::newRow("marker 0") << patched(good, 120, 0)
            << "The payload's marker 0 is not the installer's marker 302133812.";
        QTest::newRow("marker highest") << patched(good, 120, std::numeric_limits<qint64>::max())
            << "The payload's marker 9223372036854775807 is not the installer's marker 302133812.";
        // 1 plus the highest qint64 overflows, so the range itself is refused and the message
        // differs from that of a range outside the payload.
        QTest::newRow("index range overflowing") << patched(patched(good, 88, 1), 96, std::numeric_limits<qint64>::max())
            << "Stored range at 1 with length 9223372036854775807 is out of bounds";

        // Index (at 44): C, name length, "data", block start, block length, C.
        QTest::newRow("huge collection count") << patched(good, 44, qint64(1) << 62)
            << "The payload claims 4611686018427387904 resource collections, but its index has room for at most 1.";
        // The count at the start of the index agrees with the one at its end, and the
        // entries fill the index exactly.
        QTest::newRow("collection count 0") << patched(good, 44, 0)
            << "The index of the payload names 0 resource collections at its start, but 4 at its end.";
        QTest::newRow("collection count -1") << patched(good, 44, -1)
            << "The index of the payload names -1 resource collections.";
        QTest::newRow("collection count lowest") << patched(good, 44, std::numeric_limits<qint64>::min())
            << "The index of the payload names -9223372036854775808 resource collections.";
        QTest::newRow("count at the end changed") << patched(good, 80, 2)
            << "The index of the payload names 1 resource collections at its start, but 2 at its end.";
        // A count of 0 makes the reader take the next number, at 52, for the closing count. Here
        // that matches, and only the comparison of 60 with the index's end at 88 reveals the
        // skipped bytes.
        QTest::newRow("count 0 followed by a 0") << patched(patched(good, 44, 0), 52, 0)
            << "The index of the payload ends at 60, but its trailer places its end at 88.";
        QTest::newRow("name length 2^40") << patched(good, 52, qint64(1) << 40)
            << "A stored name of 1099511627776 bytes exceeds the ...";
        // The name would begin at 60 and the index ends at 88, which leaves 28 bytes.
        QTest::newRow("name length past the index") << patched(good, 52, 40)
            << "A stored name of 40 bytes exceeds the 28 bytes left in the payload.";
        QTest::newRow("block start negative") << patched(good, 64, -8)
            << "The block of resource collection data at -8 lies outside the payload.";
        // A block has to begin before the index, which starts at 44.
        QTest::newRow("block start in the index") << patched(good, 64, 44)
            << "The block of resource collection data at 44 lies outside the payload.";
        QTest::newRow("block start minimal") << patched(good, 64, std::numeric_limits<qint64>::min())
            << "The block of resource collection data at -9223372036854775808 lies outside the payload.";

        // Block (at 8): R, name length, "a", resource start, resource length.
        QTest::newRow("huge resource count") << patched(good, 8, qint64(1) << 62)
            << "The payload claims 4611686018427387904 resources in collection data, but its block has room for at most 1.";
        QTest::newRow("resource name length 2^40") << patched(good, 16, qint64(1) << 40)
            << "A stored name of 1099511627776 bytes exceeds the ...";
        QTest::newRow("resource past the end") << patched(good, 33, 1000)
            << "Resource a at 41 with length 1000 lies outside the payload.";
        // 41 + 4 = 45 is one byte into the index. Resource data must end by 44, even though that
        // byte is still inside the payload.
        QTest::newRow("resource into the index") << patched(good, 33, 4)
            << "Resource a at 41 with length 4 lies outside the payload.";
        QTest::newRow("resource start negative") << patched(good, 25, -5)
            << "Resource a at -5 with length 3 lies outside the payload.";
        QTest::newRow("resource length negative") << patched(good, 33, -3)
            << "Resource a at 41 with length -3 lies outside the payload.";

        // Index entries that share a block: each would get all of its resources again.
        {
            // 300 entries that name one block of 5000 resources would add up to 1.5 million
            // resources from a small file, so the second entry must already be refused.
            QList<RawResource> many;
            for (int r = 0; r < 5000; ++r)
                many.append({QByteArray("r") + QByteArray::number(r), 0, 1});
            // The starts are still 0 here, but a number takes eight bytes whatever its value, so
            // the size is final and gives the position of the byte behind the block.
            const qint64 dataStart = blockBytes(many).size(); // every resource names the same byte
            for (RawResource &resource : many)
                resource.start = dataStart;
            const QByteArray body = blockBytes(many) + "z";
            QList<QPair<QByteArray, qint64>> entries;
            for (int c = 0; c < 300; ++c)
                entries.append({QByteArray("c") + QByteArray::number(c), 0});
            QTest::newRow("aliased index entries") << payloadOf(body, entries)
                << "The block of resource collection c1 at 0 overlaps the block of resource collection c0.";
        }
        // Two resources of one byte each; a second block starts inside the first one,
        // at the length of its first resource, where it reads as a valid block.
        const QByteArray twoResources = blockBytes({{"p", 58, 1}, {"q", 58, 1}}) + "zz";
        // Position 25 holds the length of p, which is 1 and reads as a resource count. The 25
        // bytes after it are the entry of q, so the second block is valid in itself and only the
        // overlap gives it away.
        QTest::newRow("block starts inside an earlier block")
            << payloadOf(twoResources, {{"first", 0}, {"second", 25}})
            << "The block of resource collection second at 25 overlaps the block of resource collection first.";
        // The same two blocks listed the other way round: the overlap must be found whichever of
        // them is read first.
        QTest::newRow("block runs into a later-listed block")
            << payloadOf(twoResources, {{"second", 25}, {"first", 0}})
            << "The block of resource collection first at 0 overlaps the block of resource collection second.";

        // Names read from the payload may hold "%": they are shown as they are.
        QTest::newRow("percent in a resource name")
            << payloadOf(blockBytes({{"%2%1", 1000, 5}}), {{"data", 0}})
            << "Resource %2%1 at 1000 with length 5 lies outside the payload.";
        // If a message is built with chained QString::arg() calls, a "%2" that comes in with the
        // name is replaced by the next value. These rows fail in that case.
        QTest::newRow("percent in a collection name, block outside")
            << payloadOf(blockBytes({{"a", 0, 1}}), {{"%1x%2", -8}})
            << "The block of resource collection %1x%2 at -8 lies outside the payload.";
        // The 24 bytes behind the count have room for one resource with an empty name: name
        // length, start and length.
        QTest::newRow("percent in a collection name, too many resources")
            << payloadOf(le(qint64(1) << 40) + QByteArray(24, '\0'), {{"%3%1", 0}})
            << "The payload claims 1099511627776 resources in collection %3%1, but its block has room for at most 1.";
    }

    void damagedPayloads()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const QString file = sourceFile(QStringLiteral("damaged.bin"), bytes);
        const QString error = readError(file);
        // A row ending in "..." leaves the rest of the message open; the others must match in
        // full.
        if (message.endsWith(QStringLiteral("...")))
            QVERIFY2(error.startsWith(message.chopped(3)), qPrintable(error));
        else
            QCOMPARE(error, message);
    }

    void flippedBytesEndInErrorOrValidRead()
    {
        ResourceCollectionManager manager;
        ResourceCollection meta{QByteArray(scMetaResourcesCollection)};
        meta.appendResource(QSharedPointer<Resource>::create(sourceFile(QStringLiteral("fm"), "meta bytes")));
        manager.insertCollection(meta);
        for (const char *name : {"metadata", "data", "config"}) {
            ResourceCollection collection{QByteArray(name)};
            for (int r = 0; r < 3; ++r) {
                collection.appendResource(QSharedPointer<Resource>::create(
                    sourceFile(QStringLiteral("f%1%2").arg(QLatin1String(name)).arg(r), QByteArray(10 + 50 * r, 'q')),
                    QByteArray("res") + QByteArray::number(r)));
            }
            manager.insertCollection(collection);
        }
        const QByteArray original = QByteArray(64, 'E') + writePayload(manager);
        const QString file = path(QStringLiteral("flipped.bin"));

        // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
        QRandomGenerator random(20261216);
        QElapsedTimer timer;
        timer.start();
        int errors = 0;
        for (int round = 0; round < 1000; ++round) {
            QByteArray bytes = original;
            const int flips = 1 + int(random.bounded(4));
            for (int f = 0; f < flips; ++f) {
                // Mostly the index and trailer, where the numbers are.
                const qsizetype at = random.bounded(4) == 0 ? random.bounded(bytes.size())
                                                            : bytes.size() - 1 - random.bounded(200);
                // XOR with a value from 1 to 255 changes the byte each time. Two flips in one
                // round may still hit the same byte and cancel out, so a valid read is a possible
                // outcome.
                bytes[at] = char(bytes.at(at) ^ char(1 + random.bounded(255)));
            }
            writeFile(file, bytes);

            QFile payload(file);
            QVERIFY(payload.open(QIODevice::ReadOnly));
            ResourceCollectionManager read;
            // Damage may be answered with Core::Error only; an exception of another type leaves
            // the function and fails the test.
            try {
                BinaryContent::readBinaryContent(&payload, &read, nullptr, PayloadCookie);
            } catch (const Instora::Core::Error &error) {
                QVERIFY(!error.message().isEmpty());
                ++errors;
                // A refused payload ends its round here, so what was read before the error is not
                // looked at.
                continue;
            }
            // A valid read never names bytes outside the file.
            for (const ResourceCollection &collection : read.collections()) {
                for (const QSharedPointer<Resource> &resource : collection.resources()) {
                    QVERIFY(resource->segment().start() >= 0);
                    QVERIFY(resource->segment().length() >= 0);
                    // The end is exclusive, so a range that ends exactly at the file's size is
                    // allowed.
                    QVERIFY(resource->segment().end() <= bytes.size());
                    QCOMPARE(contents(resource).size(), resource->size());
                }
            }
        }
        qInfo("%d of 1000 damaged payloads were refused in %lld ms", errors, timer.elapsed());
        // The number of refusals is reported but not fixed; the check only makes sure that damage
        // was noticed at all.
        QVERIFY(errors > 0);
    }

    void writerErrors()
    {
        const QString out = path(QStringLiteral("w.bin"));
        QFile file(out);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));

        ResourceCollectionManager manager;
        ResourceCollection data(QByteArray("data"));
        // Creating a Resource for a missing file does not fail. The error comes when the writer
        // opens it.
        data.appendResource(QSharedPointer<Resource>::create(path(QStringLiteral("does-not-exist")),
                                                            QByteArray("ghost")));
        manager.insertCollection(data);
        try {
            BinaryContent::writeBinaryContent(&file, manager, InstallerMarker, PayloadCookie);
            // QFAIL returns from the test, and it is reached only when the writer did not throw.
            QFAIL("a missing resource must throw");
        } catch (const Instora::Core::Error &error) {
            QCOMPARE(error.message(), QStringLiteral("Cannot open resource ghost: No such file or directory"));
        }

        ResourceCollectionManager metaManager;
        ResourceCollection meta{QByteArray(scMetaResourcesCollection)};
        // This resource has no name, so the message carries only the system's error text.
        meta.appendResource(QSharedPointer<Resource>::create(path(QStringLiteral("no-meta"))));
        metaManager.insertCollection(meta);
        try {
            BinaryContent::writeBinaryContent(&file, metaManager, InstallerMarker, PayloadCookie);
            QFAIL("a missing meta resource must throw");
        } catch (const Instora::Core::Error &error) {
            QCOMPARE(error.message(), QStringLiteral("Cannot open meta resource No such file or directory."));
        }
    }
};

INSTORA_TEST_MAIN(TestPayload)
#include "tst_payload.moc"
