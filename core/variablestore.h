#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace Instora::Storage {

// String key-value stores. replaceVariables substitutes "@KEY@" placeholders.
class IVariableStore
{
public:
    virtual ~IVariableStore() = default;

    virtual void setValue(const QString &key, const QString &value) = 0;
    virtual QString value(const QString &key, const QString &defaultValue = QString()) const = 0;
    virtual QHash<QString, QString> values() const = 0;
    virtual bool contains(const QString &key) const = 0;

    // Each key of values() is applied once, case-sensitively, in the map's order; a
    // placeholder of a key the store lacks stays as it is.
    QString replaceVariables(const QString &text) const;
    QStringList replaceVariables(const QStringList &texts) const;
};

class VariableStore : public IVariableStore
{
public:
    void setValue(const QString &key, const QString &value) override { m_values.insert(key, value); }
    QString value(const QString &key, const QString &defaultValue = QString()) const override
    {
        return m_values.value(key, defaultValue);
    }
    QHash<QString, QString> values() const override { return m_values; }
    bool contains(const QString &key) const override { return m_values.contains(key); }

private:
    QHash<QString, QString> m_values;
};

// String settings loaded from and saved to an INI file. A value is persistent (written by
// save) or transient (memory only); a transient value shadows the persistent one.
class SettingsStore : public IVariableStore
{
public:
    enum Persistence { Transient = 0, Persistent = 1 };

    // The two-argument form stores a transient value.
    void setValue(const QString &key, const QString &value) override;
    void setValue(const QString &key, const QString &value, Persistence persistence);
    QString value(const QString &key, const QString &defaultValue = QString()) const override;
    QHash<QString, QString> values() const override;
    bool contains(const QString &key) const override;

    // Adds the file's keys ("section/key" inside a section) to the persistent values; the
    // path is kept for save() even when loading fails. A missing file loads nothing. Only a
    // regular file of a sane size is read (opened without blocking); one that cannot be
    // read or parsed loads nothing, is said to be damaged in a critical line, and stays
    // damaged() until a save replaces it.
    bool load(const QString &path);
    // Writes every persistent value to the file last given to load(), under the lock file
    // "<file>.lock", keeping the keys another program wrote there meanwhile. A damaged file
    // is kept beside the new one as "<file>.damaged-<time>"; a file that is no regular file
    // (or a link to one) is never written, and neither is a file larger than the cap the
    // next load reads. False, with the reason in *error, when the values did not reach the
    // file.
    bool save(QString *error = nullptr);
    // Makes the persistent values of `keys` hold for this run only: a save that failed for
    // them does not write them later (and one that failed for their size fails no later
    // save); the file keeps what it held.
    void keepForThisRunOnly(const QStringList &keys);

    QString filePath() const { return m_filePath; }
    // Why the file of the last load could not be read; empty when it could (or was missing).
    // Its values are then unknown: what this store holds is not what the user kept.
    QString damage() const { return m_damage; }
    // Whether the value of key is known: the file could be read, or the key was set since.
    bool isKnown(const QString &key) const { return m_damage.isEmpty() || m_setSinceLoad.contains(key); }

private:
    QString m_filePath;
    QString m_damage;
    QSet<QString> m_setSinceLoad;
    QHash<QString, QString> m_persistent;
    QHash<QString, QString> m_transient;
};

} // namespace Instora::Storage
