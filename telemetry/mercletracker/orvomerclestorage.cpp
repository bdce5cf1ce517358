/*
 * Keeps events as rows of an SQLite table between their creation and their upload. A successful
 * open() has to come first: it registers the named connection, binds the shared query member to it
 * and prepares the tables and the size trigger. Adding, removing and counting reuse that one
 * query, so each such call discards the previous statement and its result, while batch reads run
 * on a query of their own. Reads hand out the oldest rows first and leave them in the table until
 * a remove call or the trigger deletes them.
 */
#include "telemetry/mercletracker/orvomerclestorage.h"

#include "telemetry/mercletracker/merclelogging.h"

#include <QSqlError>
#include <QStringList>
#include <QVariant>

namespace {

const QString ConnectionName = QStringLiteral("storage");

} // namespace

OrvoSQLiteStorage::OrvoSQLiteStorage(const QString &databasePath, int storageSize)
    : databasePath(databasePath)
    , storageSize(storageSize)
{
}

OrvoSQLiteStorage::~OrvoSQLiteStorage()
{
    // Only a storage that registered the connection removes it again.
    const bool registered = database.isValid();
    // removeDatabase() expects no query or handle to be left on the connection, so both members
    // are replaced by empty ones first; otherwise Qt warns that the connection is still in use.
    query = QSqlQuery();
    if (database.isOpen())
        database.close();
    database = QSqlDatabase();
    if (registered)
        QSqlDatabase::removeDatabase(ConnectionName);
}

bool OrvoSQLiteStorage::exec(const QString &statement, const char *failureMessage)
{
    if (query.exec(statement))
        return true;
    qCWarning(lcMercleStorage) << failureMessage << query.lastError().text();
    return false;
}

bool OrvoSQLiteStorage::open()
{
    database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), ConnectionName);
    if (!database.isValid()) {
        qCWarning(lcMercleStorage) << "Failed to open sqlite connection";
        return false;
    }
    database.setDatabaseName(databasePath);
    if (!database.open()) {
        qCWarning(lcMercleStorage) << "Failed to open the storage at" << databasePath
                                   << database.lastError().text();
        return false;
    }

    query = QSqlQuery(database);
    // The results of these three are ignored because the cache works without them. The order
    // matters: on a database that already has tables, a changed auto_vacuum takes effect only with
    // the VACUUM after it.
    exec(QStringLiteral("PRAGMA journal_mode=WAL"), "Failed to set journal_mode:");
    exec(QStringLiteral("PRAGMA auto_vacuum=full"), "Failed to set auto_vacuum:");
    exec(QStringLiteral("VACUUM"), "Failed to vacuum the database:");
    // SQLite gives a new row the largest id in the table plus one, so ascending id is the order of
    // insertion, which the trigger and readRows() rely on.
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY, data BLOB)"),
              "Failed to create events table:"))
        return false;
    if (!exec(QStringLiteral("CREATE TABLE IF NOT EXISTS configuration(item TEXT UNIQUE, value BLOB)"),
              "Failed to create config table:"))
        return false;
    // The UNIQUE item makes this overwrite the row of an earlier run instead of adding a second
    // one.
    exec(QStringLiteral("REPLACE INTO configuration VALUES('compression', '')"),
         "Failed to store compression configuration:");
    // The trigger is stored in the database file, so one from an earlier run would keep enforcing
    // its old limit.
    if (!exec(QStringLiteral("DROP TRIGGER IF EXISTS events_cleanup"),
              "Failed to drop events table cleanup trigger:"))
        return false;
    if (storageSize > 0) {
        // With a size of 3 and rows 1 to 3, inserting row 4 keeps 4, 3 and 2 and deletes 1. After
        // the size is lowered, surplus rows go at the next insert, not here.
        const QString trigger = QStringLiteral(
            "CREATE TRIGGER events_cleanup AFTER INSERT ON events BEGIN DELETE FROM events "
            "WHERE id NOT IN (SELECT id FROM events ORDER BY id DESC LIMIT %1); END").arg(storageSize);
        if (!exec(trigger, "Failed to create events table cleanup trigger:"))
            return false;
    }
    return true;
}

bool OrvoSQLiteStorage::add(const QByteArray &data)
{
    query.prepare(QStringLiteral("INSERT INTO events(data) VALUES(?)"));
    query.addBindValue(data);
    if (!query.exec()) {
        qCWarning(lcMercleStorage) << "Failed to write to storage:" << query.lastError().text();
        return false;
    }
    qCDebug(lcMercleStorage) << "Added event";
    return true;
}

bool OrvoSQLiteStorage::remove(quint64 id)
{
    query.prepare(QStringLiteral("DELETE FROM events WHERE id = ?"));
    query.addBindValue(id);
    if (!query.exec()) {
        qCWarning(lcMercleStorage) << "Failed to remove event:" << query.lastError().text();
        return false;
    }
    qCDebug(lcMercleStorage) << "Removed event";
    return true;
}

bool OrvoSQLiteStorage::remove(const QSet<quint64> &ids)
{
    // The ids 3 and 7 give "IN (3,7)", one statement that removes all of them or, on failure,
    // none. An empty set gives "IN ()", which SQLite accepts and which matches nothing.
    QStringList list;
    list.reserve(ids.size());
    for (quint64 id : ids)
        list.append(QString::number(id));
    if (!exec(QStringLiteral("DELETE FROM events WHERE id IN (%1)").arg(list.join(QLatin1Char(','))),
              "Failed to remove events:"))
        return false;
    qCDebug(lcMercleStorage) << "Removed" << ids.size() << "events";
    return true;
}

bool OrvoSQLiteStorage::removeAll()
{
    if (!exec(QStringLiteral("DELETE FROM events"), "Failed to remove events:"))
        return false;
    qCDebug(lcMercleStorage) << "Removed all events";
    return true;
}

QList<OrvoMercleStorage::EventData> OrvoSQLiteStorage::get(qint64 limit, qint64 offset)
{
    return readRows(limit, offset,
                    [](OrvoSQLiteStorage *, const QByteArray &stored, qint64 room, bool *tooLarge) {
                        *tooLarge = stored.size() > room;
                        // Rows are stored uncompressed here, so decoding is only the size check.
                        // The lambda captures nothing, as it must convert to the plain function
                        // pointer Decoder.
                        return *tooLarge ? QByteArray() : stored;
                    });
}

QList<OrvoMercleStorage::EventData> OrvoSQLiteStorage::readRows(qint64 limit, qint64 offset,
                                                                Decoder decode)
{
    QList<EventData> events;
    // Row by row, so that only the rows taken are loaded; a stored row longer than the
    // whole budget is never loaded at all.
    QSqlQuery rows(database);
    // Without this, the query would cache the rows it has already passed.
    rows.setForwardOnly(true);
    rows.prepare(QStringLiteral("SELECT id, CASE WHEN length(data) <= ? THEN data END "
                                "FROM events ORDER BY id ASC LIMIT ? OFFSET ?"));
    rows.addBindValue(MaxUploadBatchBytes);
    rows.addBindValue(limit);
    rows.addBindValue(offset);
    if (!rows.exec()) {
        qCWarning(lcMercleStorage) << "Failed to read from storage:" << rows.lastError().text();
        return events;
    }
    qint64 held = 0;
    // The target is checked before a row is read, so a batch may end above it: rows of 3 MiB bring
    // held to 3 and then 6 MiB, and the loop stops with two rows.
    while (held < UploadBatchTargetBytes && rows.next()) {
        const quint64 id = rows.value(0).toULongLong();
        const QVariant stored = rows.value(1);
        const qint64 room = MaxUploadBatchBytes - held;
        // The CASE has no ELSE, so a row over the byte limit arrives as NULL.
        bool tooLarge = stored.isNull();
        QByteArray data;
        if (!tooLarge)
            data = decode(this, stored.toByteArray(), room, &tooLarge);
        if (data.size() > room) {   // a damaged row handed back as stored
            tooLarge = true;
            data.clear();
        }
        if (tooLarge) {
            if (!events.isEmpty())
                break;   // it waits for the next batch, which it starts
            qCWarning(lcMercleStorage) << "Dropping cached event" << id << "holding more than"
                                       << MaxUploadBatchBytes << "bytes";
            // The row is still in the table; the empty entry passes its id on for removal. Left
            // there, it would be the oldest row again and block each later read from offset 0.
            events.append({id, QByteArray()});
            break;
        }
        held += data.size();
        events.append({id, data});
    }
    return events;
}

quint64 OrvoSQLiteStorage::size()
{
    // A result of 0 can also mean that the count failed, not just that the cache is empty.
    if (!query.exec(QStringLiteral("SELECT COUNT(*) FROM events")) || !query.next()) {
        qCWarning(lcMercleStorage) << "Failed to get storage size:" << query.lastError().text();
        return 0;
    }
    return query.value(0).toULongLong();
}
