#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

namespace Instora::Auth {

// Where the token values of a settings file live, so that they never stand in the INI
// file in the clear. Values are addressed by the settings file's absolute path and a
// key of the form "group/key" (for example "auth/oidc_pkce/access_token"). Callers
// hold the settings file's lock around every call that changes something.
class SecretBackend
{
public:
    virtual ~SecretBackend();

    // Fills `values` with the stored value of each key that has one (absent keys are
    // left out). False, with a reason in *error, when the store cannot be read.
    virtual bool load(const QString &settingsPath, const QStringList &keys,
                      QHash<QString, QString> *values, QString *error) = 0;

    // Stores each value; an empty value removes the key. False, with a reason, when
    // the store cannot be written.
    virtual bool store(const QString &settingsPath, const QHash<QString, QString> &changes,
                       QString *error) = 0;

    // "secret service" or "file", for messages.
    virtual QString name() const = 0;
};

// Keeps the values in the desktop's Secret Service (libsecret), one item per value.
class SecretServiceBackend : public SecretBackend
{
public:
    bool load(const QString &settingsPath, const QStringList &keys,
              QHash<QString, QString> *values, QString *error) override;
    bool store(const QString &settingsPath, const QHash<QString, QString> &changes,
               QString *error) override;
    QString name() const override;

    // Whether a Secret Service answers on the session bus.
    static bool isAvailable();
};

// Keeps the values in one JSON file, mode 0600, in a folder of mode 0700 next to the
// settings file: "<settings file>.secrets/tokens.json".
class SecretFileBackend : public SecretBackend
{
public:
    bool load(const QString &settingsPath, const QStringList &keys,
              QHash<QString, QString> *values, QString *error) override;
    bool store(const QString &settingsPath, const QHash<QString, QString> &changes,
               QString *error) override;
    QString name() const override;

    static QString folderFor(const QString &settingsPath);
    static QString fileFor(const QString &settingsPath);
};

// The backend of this process: the Secret Service when one answers, otherwise the file
// (with one warning per process). Chosen on first use.
std::shared_ptr<SecretBackend> defaultSecretBackend();

// The backend that holds the values recorded as kept in the store named `recorded`
// (a backend's name()): this process's backend when the names agree or nothing is
// recorded, the file otherwise when so recorded, the Secret Service when one answers
// here; null when the recorded store cannot be reached from this process.
std::shared_ptr<SecretBackend> secretBackendFor(const QString &recorded);

// Replaces the process's backend (null: choose again on next use). For tests.
void setDefaultSecretBackend(std::shared_ptr<SecretBackend> backend);

} // namespace Instora::Auth
