/*
 * Compresses events on their way into the SQLite event cache and restores them on the way out,
 * once with zlib and once with zstd. In both variants add() compresses and hands the result to the
 * base storage, while get() lets the base read the rows and call back into decompress() for each.
 * Once enough events are cached, compress() first builds a dictionary from them and keeps it in
 * the configuration table, where open() finds it in later runs. So open() must come before the
 * other calls. Data that cannot be compressed or decompressed is passed on as it is.
 */
#include "telemetry/mercletracker/orvomerclestorage.h"

#include "telemetry/mercletracker/merclelogging.h"

#include <QSqlError>
#include <QVariant>

#include <zdict.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace {

constexpr int DictionaryThreshold = 100;   // cached events before a dictionary is made
constexpr int ZlibDictionarySamples = 8;
// A window of 2^11 = 2048 bytes, used for writing and reading alike. Reading with a smaller window
// than the rows were written with can make them unreadable.
constexpr int ZlibWindowBits = 11;
// Built into the compression dictionary, not given per call; reading does not depend on it, so
// rows written at another level stay readable.
constexpr int ZstdLevel = 5;

// Input size over output size, for the debug log only: 1000 bytes stored as 250 give 4.0. An empty
// output gives 0.0 instead of a division by zero.
double ratio(qsizetype in, qsizetype out)
{
    return out > 0 ? double(in) / double(out) : 0.0;
}

} // namespace

// --- zlib -------------------------------------------------------------------------

bool OrvoSQLiteZlibStorage::open()
{
    if (!OrvoSQLiteStorage::open())
        return false;
    exec(QStringLiteral("REPLACE INTO configuration VALUES('compression', 'zlib')"),
         "Failed to store compression configuration:");
    // Rows written with a dictionary can only be read with that same one, so the stored one is
    // loaded before any event is touched. Marking it ready also keeps compress() from training
    // another.
    if (query.exec(QStringLiteral("SELECT value FROM configuration WHERE item = 'zlib_dictionary'"))
        && query.next()) {
        dictionary = query.value(0).toByteArray();
        dictionaryReady = true;
        qCDebug(lcMercleStorage) << "Zlib dictionary loaded";
    }
    return true;
}

bool OrvoSQLiteZlibStorage::add(const QByteArray &data)
{
    return OrvoSQLiteStorage::add(compress(data));
}

QList<OrvoMercleStorage::EventData> OrvoSQLiteZlibStorage::get(qint64 limit, qint64 offset)
{
    return readRows(limit, offset,
                    [](OrvoSQLiteStorage *self, const QByteArray &stored, qint64 room, bool *tooLarge) {
                        return static_cast<OrvoSQLiteZlibStorage *>(self)->decompress(stored, room,
                                                                                      tooLarge);
                    });
}

// Returns a raw deflate stream, or the data unchanged when zlib fails; decompress() in turn hands
// back what it cannot inflate.
QByteArray OrvoSQLiteZlibStorage::compress(const QByteArray &data)
{
    // Trained before this event is compressed, so it already profits: with 99 events cached it is
    // written without a dictionary, with 100 training comes first. A failed training leaves the
    // flag unset, and the next event tries again.
    if (!dictionaryReady && size() >= DictionaryThreshold)
        trainDictionary();

    z_stream stream {};
    int result = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -ZlibWindowBits, 8,
                              Z_DEFAULT_STRATEGY);
    if (result != Z_OK) {
        qCWarning(lcMercleStorage) << "ZLib init failed:" << result;
        return data;
    }
    // A raw stream does not record that a dictionary was used, so the reader has to set the same
    // one unasked. Only the part that fits the window can help.
    if (!dictionary.isEmpty()) {
        result = deflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.constData()),
                                      uInt(dictionary.size()));
        if (result != Z_OK) {
            qCWarning(lcMercleStorage) << "deflateSetDictionary failed:" << result;
            deflateEnd(&stream);
            return data;
        }
    }
    // deflateBound() gives the worst-case size for this stream's settings, so one deflate() call
    // with Z_FINISH can complete it; any result but Z_STREAM_END is therefore a failure.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    result = deflate(&stream, Z_FINISH);
    if (result != Z_STREAM_END) {
        qCWarning(lcMercleStorage) << "deflate failed" << (stream.msg ? stream.msg : "");
        deflateEnd(&stream);
        return data;
    }
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    qCDebug(lcMercleStorage) << "Zlib compression" << data.size() << "bytes ->" << out.size()
                             << "bytes." << ratio(data.size(), out.size()) << "compression ratio";
    return out;
}

// Inflates one stored row to at most limit bytes. A row that would grow larger yields an empty
// result with *tooLarge set, or, when the caller passes no tooLarge, the stored bytes as for any
// other failure.
QByteArray OrvoSQLiteZlibStorage::decompress(const QByteArray &data, qint64 limit, bool *tooLarge)
{
    if (tooLarge)
        *tooLarge = false;
    // The stored stream is raw deflate (no header), so it is read with negative
    // window bits; the preset dictionary is set before the first byte.
    z_stream stream {};
    int result = inflateInit2(&stream, -ZlibWindowBits);
    if (result != Z_OK) {
        qCCritical(lcMercleStorage) << "inflateInit2 failed:" << result;
        return data;
    }
    // Rows written before the dictionary existed still inflate correctly with it set: their
    // streams never refer back to bytes before their own start.
    if (!dictionary.isEmpty()) {
        result = inflateSetDictionary(&stream, reinterpret_cast<const Bytef *>(dictionary.constData()),
                                      uInt(dictionary.size()));
        if (result != Z_OK) {
            qCWarning(lcMercleStorage) << "inflateSetDictionary failed:" << result;
            inflateEnd(&stream);
            return data;
        }
    }
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    QByteArray out;
    char chunk[16384];
    // Inflates in pieces of 16384 bytes because a raw stream does not tell its full size in
    // advance.
    do {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_STREAM_END)
            break;
        const qsizetype produced = qsizetype(sizeof chunk - stream.avail_out);
        // Checked before appending, so out never exceeds the limit. With a limit of 20000 the
        // first full piece fits, and a second one (32768 in all) stops the loop.
        if (out.size() + produced > limit) {
            if (tooLarge) {
                inflateEnd(&stream);
                *tooLarge = true;
                return QByteArray();
            }
            result = Z_BUF_ERROR;
            break;
        }
        out.append(chunk, produced);
        if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
            result = Z_BUF_ERROR;   // input ended before the stream did
            break;
        }
    } while (result != Z_STREAM_END);
    if (result != Z_STREAM_END) {
        qCWarning(lcMercleStorage) << "inflate failed:" << result << (stream.msg ? stream.msg : "");
        inflateEnd(&stream);
        return data;
    }
    inflateEnd(&stream);
    return out;
}

// Joins the plain text of up to eight random events into the dictionary; zlib needs no special
// format for it. Events added later are compressed against this text.
void OrvoSQLiteZlibStorage::trainDictionary()
{
    query.prepare(QStringLiteral("SELECT data FROM events ORDER BY RANDOM() LIMIT ?"));
    query.addBindValue(ZlibDictionarySamples);
    if (!query.exec()) {
        qCWarning(lcMercleStorage) << "Failed to get zlib dictionary samples:" << query.lastError().text();
        return;
    }
    qCInfo(lcMercleStorage) << "Creating Zlib dictionary from" << ZlibDictionarySamples
                            << "samples out of" << DictionaryThreshold << "events";
    // The rows are copied out first because the same query object is prepared again below for the
    // insert.
    QList<QByteArray> samples;
    while (query.next())
        samples.append(query.value(0).toByteArray());
    // From the second sample on, decompress() already runs with the partly built dictionary, which
    // does no harm as these samples were written without one.
    for (const QByteArray &sample : std::as_const(samples))
        dictionary.append(decompress(sample));

    query.prepare(QStringLiteral("INSERT INTO configuration values('zlib_dictionary', ?)"));
    query.addBindValue(dictionary);
    // The dictionary is used only once it is stored. Otherwise events would be compressed against
    // text that is gone in the next run, so a failed insert clears it again.
    if (query.exec()) {
        dictionaryReady = true;
    } else {
        qCWarning(lcMercleStorage) << "Failed to store zlib dictionary:" << query.lastError().text();
        dictionary.clear();
    }
}

// --- zstd -------------------------------------------------------------------------

OrvoSQLiteZstdStorage::~OrvoSQLiteZstdStorage()
{
    freeDictionaries();
    ZSTD_freeCCtx(compressionContext);
    ZSTD_freeDCtx(decompressionContext);
}

// Frees both dictionaries and nulls the pointers, so that open(), trainDictionary() and the
// destructor can call it in any state; zstd accepts null here.
void OrvoSQLiteZstdStorage::freeDictionaries()
{
    ZSTD_freeCDict(compressionDictionary);
    ZSTD_freeDDict(decompressionDictionary);
    compressionDictionary = nullptr;
    decompressionDictionary = nullptr;
}

bool OrvoSQLiteZstdStorage::open()
{
    if (!OrvoSQLiteStorage::open())
        return false;
    exec(QStringLiteral("REPLACE INTO configuration VALUES('compression', 'zstd')"),
         "Failed to store compression configuration:");
    QByteArray dictionary;
    if (query.exec(QStringLiteral("SELECT value FROM configuration WHERE item = 'zstd_dictionary'"))
        && query.next()) {
        dictionary = query.value(0).toByteArray();
        dictionaryReady = true;
        qCDebug(lcMercleStorage) << "Zstd dictionary loaded";
    }
    // The contexts are reused for every event and survive a second open(). If one could not be
    // created, compress() or decompress() passes the data through.
    if (!compressionContext)
        compressionContext = ZSTD_createCCtx();
    if (!decompressionContext)
        decompressionContext = ZSTD_createDCtx();
    freeDictionaries();
    // Made even when no dictionary is stored, from empty content, so that compress() and
    // decompress() need a single code path. zstd copies the bytes, so the local array may go away.
    compressionDictionary = ZSTD_createCDict(dictionary.constData(), size_t(dictionary.size()), ZstdLevel);
    decompressionDictionary = ZSTD_createDDict(dictionary.constData(), size_t(dictionary.size()));
    return true;
}

bool OrvoSQLiteZstdStorage::add(const QByteArray &data)
{
    return OrvoSQLiteStorage::add(compress(data));
}

QList<OrvoMercleStorage::EventData> OrvoSQLiteZstdStorage::get(qint64 limit, qint64 offset)
{
    return readRows(limit, offset,
                    [](OrvoSQLiteStorage *self, const QByteArray &stored, qint64 room, bool *tooLarge) {
                        return static_cast<OrvoSQLiteZstdStorage *>(self)->decompress(stored, room,
                                                                                      tooLarge);
                    });
}

QByteArray OrvoSQLiteZstdStorage::compress(const QByteArray &data)
{
    if (!dictionaryReady && size() >= DictionaryThreshold)
        trainDictionary();
    if (!compressionContext || !compressionDictionary) {
        qCInfo(lcMercleStorage) << "Zstd compression failed";
        return data;
    }
    // Sized for the worst case, so that incompressible data fits too, and cut to the real length
    // afterwards.
    QByteArray out(qsizetype(ZSTD_compressBound(size_t(data.size()))), Qt::Uninitialized);
    const size_t produced = ZSTD_compress_usingCDict(compressionContext, out.data(), size_t(out.size()),
                                                     data.constData(), size_t(data.size()),
                                                     compressionDictionary);
    if (ZSTD_isError(produced)) {
        qCInfo(lcMercleStorage) << "Zstd compression failed";
        return data;
    }
    out.resize(qsizetype(produced));
    qCDebug(lcMercleStorage) << "Zstd compression" << data.size() << "bytes ->" << out.size()
                             << "bytes." << ratio(data.size(), out.size()) << "compression ratio";
    return out;
}

QByteArray OrvoSQLiteZstdStorage::decompress(const QByteArray &data, qint64 limit, bool *tooLarge)
{
    // The frame's own size claim is checked before anything is allocated.
    const unsigned long long contentSize = ZSTD_getFrameContentSize(data.constData(), size_t(data.size()));
    if (tooLarge)
        *tooLarge = false;
    // Only a caller that passes tooLarge learns of an oversized row; for others the check below
    // returns the stored bytes.
    if (tooLarge && contentSize != ZSTD_CONTENTSIZE_UNKNOWN && contentSize != ZSTD_CONTENTSIZE_ERROR
        && contentSize > quint64(limit)) {
        *tooLarge = true;
        return QByteArray();
    }
    // Data that compress() stored unchanged normally has no zstd frame header, so it is reported
    // as CONTENTSIZE_ERROR and returned as it is.
    if (contentSize == ZSTD_CONTENTSIZE_UNKNOWN || contentSize == ZSTD_CONTENTSIZE_ERROR
        || contentSize > quint64(limit) || !decompressionContext
        || !decompressionDictionary) {
        qCInfo(lcMercleStorage) << "Zstd uncompression failed";
        return data;
    }
    QByteArray out(qsizetype(contentSize), Qt::Uninitialized);
    const size_t produced = ZSTD_decompress_usingDDict(decompressionContext, out.data(), size_t(out.size()),
                                                       data.constData(), size_t(data.size()),
                                                       decompressionDictionary);
    if (ZSTD_isError(produced)) {
        qCInfo(lcMercleStorage) << "Zstd uncompression failed";
        return data;
    }
    out.resize(qsizetype(produced));
    return out;
}

// Trains on cached events, stores the result and only then switches to it. Every early return
// leaves the current dictionaries in use and dictionaryReady unset, so a later compress() tries
// again.
void OrvoSQLiteZstdStorage::trainDictionary()
{
    // get() returns the events decompressed with the dictionaries still in place, so this has to
    // run before they are freed.
    const QList<EventData> samples = get(DictionaryThreshold, 0);
    QByteArray joined;
    std::vector<size_t> sizes;
    sizes.reserve(size_t(samples.size()));
    // ZDICT takes all samples as one buffer plus the length of each, in the same order.
    for (const EventData &sample : samples) {
        joined.append(sample.data);
        sizes.push_back(size_t(sample.data.size()));
    }
    const qsizetype total = joined.size();
    qCInfo(lcMercleStorage) << "Training Zstd with" << samples.size() << "samples (" << total / 1024
                            << "kb ) of event data";

    // The dictionary may take up to a tenth of the samples: 100 events of 500 bytes allow 5000
    // bytes. Too little sample data makes the training fail.
    QByteArray dictionary(total / 10, Qt::Uninitialized);
    const size_t trained = ZDICT_trainFromBuffer(dictionary.data(), size_t(dictionary.size()),
                                                 joined.constData(), sizes.data(), unsigned(sizes.size()));
    if (ZDICT_isError(trained)) {
        qCWarning(lcMercleStorage) << "Failed to train Zstd dictionary";
        return;
    }
    dictionary.resize(qsizetype(trained));

    query.prepare(QStringLiteral("INSERT INTO configuration VALUES('zstd_dictionary', ?)"));
    query.addBindValue(dictionary);
    if (!query.exec()) {
        qCWarning(lcMercleStorage) << "Failed to store Zstd dictionary:" << query.lastError().text();
        return;
    }
    // Rows written earlier stay readable after the switch, since their frames name no dictionary
    // and do not refer to one.
    freeDictionaries();
    compressionDictionary = ZSTD_createCDict(dictionary.constData(), size_t(dictionary.size()), ZstdLevel);
    decompressionDictionary = ZSTD_createDDict(dictionary.constData(), size_t(dictionary.size()));
    dictionaryReady = true;
}
