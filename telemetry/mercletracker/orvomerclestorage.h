#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Cached events never decompress to more than this; a stream that claims or yields
// more is treated as damaged and returned as stored.
constexpr qint64 MaxDecompressedEventSize = 64 * 1024 * 1024;

// One read for an upload (get) holds at most MaxUploadBatchBytes of events, and stops
// adding rows once it holds UploadBatchTargetBytes: a cache of large events is sent a
// few at a time instead of all at once. A row that alone holds more than the maximum
// comes back with empty data and a warning, so the upload drops it.
constexpr qint64 MaxUploadBatchBytes = MaxDecompressedEventSize;
constexpr qint64 UploadBatchTargetBytes = 4 * 1024 * 1024;

// The on-disk cache of events between their creation and their upload.
class OrvoMercleStorage : public QObject
{
    Q_OBJECT

public:
    struct EventData
    {
        quint64 id = 0;
        QByteArray data;
    };

    using QObject::QObject;
    ~OrvoMercleStorage() override = default;

    virtual bool open() = 0;
    virtual bool add(const QByteArray &data) = 0;
    virtual bool remove(quint64 id) = 0;
    virtual bool remove(const QSet<quint64> &ids) = 0;
    virtual bool removeAll() = 0;
    virtual QList<EventData> get(qint64 limit, qint64 offset) = 0;
    virtual quint64 size() = 0;
};

// Events as rows of an SQLite database; with a positive size, a trigger keeps only the
// newest rows. The connection is named "storage": one open cache per process.
class OrvoSQLiteStorage : public OrvoMercleStorage
{
public:
    OrvoSQLiteStorage(const QString &databasePath, int storageSize);
    ~OrvoSQLiteStorage() override;

    bool open() override;
    bool add(const QByteArray &data) override;
    bool remove(quint64 id) override;
    bool remove(const QSet<quint64> &ids) override;
    bool removeAll() override;
    QList<EventData> get(qint64 limit, qint64 offset) override;
    quint64 size() override;

protected:
    // Runs one statement; on failure logs "<message> \"<SQL error>\"".
    bool exec(const QString &statement, const char *failureMessage);

    // Turns a stored row into the event's bytes, producing at most `limit` bytes;
    // sets *tooLarge (and returns nothing) when the event holds more.
    using Decoder = QByteArray (*)(OrvoSQLiteStorage *self, const QByteArray &stored,
                                   qint64 limit, bool *tooLarge);
    // The rows of get(), decoded, within the byte budget of one upload batch.
    QList<EventData> readRows(qint64 limit, qint64 offset, Decoder decode);

    QString databasePath;
    int storageSize;
    QSqlDatabase database;
    QSqlQuery query;
};

// Each event compressed as a raw deflate stream with a preset dictionary made from
// cached events once the cache first holds 100 of them.
class OrvoSQLiteZlibStorage : public OrvoSQLiteStorage
{
public:
    using OrvoSQLiteStorage::OrvoSQLiteStorage;

    bool open() override;
    bool add(const QByteArray &data) override;
    QList<EventData> get(qint64 limit, qint64 offset) override;

    QByteArray compress(const QByteArray &data);
    // A damaged stream comes back as stored; one that inflates past `limit` too,
    // with *tooLarge set when asked for.
    QByteArray decompress(const QByteArray &data, qint64 limit = MaxDecompressedEventSize,
                          bool *tooLarge = nullptr);
    void trainDictionary();

private:
    QByteArray dictionary;
    bool dictionaryReady = false;
};

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;
struct ZSTD_CDict_s;
struct ZSTD_DDict_s;

// Each event as one zstd frame, with a dictionary trained from the first 100 cached
// events once the cache holds that many.
class OrvoSQLiteZstdStorage : public OrvoSQLiteStorage
{
public:
    using OrvoSQLiteStorage::OrvoSQLiteStorage;
    ~OrvoSQLiteZstdStorage() override;

    bool open() override;
    bool add(const QByteArray &data) override;
    QList<EventData> get(qint64 limit, qint64 offset) override;

    QByteArray compress(const QByteArray &data);
    // As the zlib storage's: damaged or larger than `limit` comes back as stored.
    QByteArray decompress(const QByteArray &data, qint64 limit = MaxDecompressedEventSize,
                          bool *tooLarge = nullptr);
    void trainDictionary();

private:
    void freeDictionaries();

    ZSTD_CCtx_s *compressionContext = nullptr;
    ZSTD_DCtx_s *decompressionContext = nullptr;
    ZSTD_CDict_s *compressionDictionary = nullptr;
    ZSTD_DDict_s *decompressionDictionary = nullptr;
    bool dictionaryReady = false;
};
