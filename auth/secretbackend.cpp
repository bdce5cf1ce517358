// libsecret (GLib) first: its headers use "signals" as a field name, which Qt's
// keyword macro would otherwise rewrite.
#include <libsecret/secret.h>

#include "auth/secretbackend.h"

#include "auth/authlogging.h"
#include "core/fileutils.h"
#include "core/keptfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>

#include <sys/stat.h>

namespace Instora::Auth {

// Reads and writes the token values of a settings file, either as items in the desktop's Secret
// Service or as members of one private JSON file beside it. Both stores go by the absolute
// settings path and a key, and both take an empty value in a change set as removal. One backend is
// chosen on first use and shared by the process under a mutex; a second lookup maps a recorded
// store name to a backend and may yield null. The file store merges changes into what it has just
// read and replaces the whole file.
SecretBackend::~SecretBackend() = default;

namespace {

const SecretSchema *tokenSchema()
{
    // libsecret matches items on the schema name and on both attributes, so changing one of these
    // strings would leave existing items unfindable. The null entry ends the attribute list.
    static const SecretSchema schema = {
        "com.orvo.installer.Token",
        SECRET_SCHEMA_NONE,
        {
            {"settings", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

QString takeGError(GError *error)
{
    // The text is copied before the error is freed; callers hand over ownership and must not use
    // the pointer again. A null error gives "unknown error".
    const QString text = error && error->message ? QString::fromUtf8(error->message)
                                                 : QStringLiteral("unknown error");
    if (error)
        g_error_free(error);
    return text;
}

// Items are found by the settings file's absolute path, so that a process started in
// another folder, given the same file by a relative name, finds the same items.
QByteArray itemName(const QString &settingsPath)
{
    // Relative names resolve against the current folder: "conf/a.ini" from /home/u becomes
    // "/home/u/conf/a.ini". Symbolic links are not resolved, so a link and its target count as two
    // settings files.
    return QFileInfo(settingsPath).absoluteFilePath().toUtf8();
}

// Limit on the secrets file: it holds four short tokens.
constexpr qint64 MaxSecretFileSize = 1024 * 1024;

} // namespace

// ---- Secret Service ------------------------------------------------------------

bool SecretServiceBackend::isAvailable()
{
    GError *error = nullptr;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!service) {
        qCDebug(lcAuth) << "No Secret Service:" << takeGError(error);
        return false;
    }
    g_object_unref(service);
    return true;
}

QString SecretServiceBackend::name() const
{
    return QStringLiteral("secret service");
}

bool SecretServiceBackend::load(const QString &settingsPath, const QStringList &keys,
                                QHash<QString, QString> *values, QString *error)
{
    const QByteArray path = itemName(settingsPath);
    for (const QString &key : keys) {
        const QByteArray keyUtf8 = key.toUtf8();
        GError *gerror = nullptr;
        gchar *secret = secret_password_lookup_sync(tokenSchema(), nullptr, &gerror, "settings",
                                                    path.constData(), "key",
                                                    keyUtf8.constData(), nullptr);
        // A null secret without an error means that no item matches, so the key is skipped. An
        // error ends the load at once; keys found earlier stay in *values, so its content is
        // incomplete after false.
        if (gerror) {
            if (secret)
                secret_password_free(secret);
            if (error)
                *error = takeGError(gerror);
            return false;
        }
        if (secret) {
            values->insert(key, QString::fromUtf8(secret));
            secret_password_free(secret);
        }
    }
    return true;
}

bool SecretServiceBackend::store(const QString &settingsPath,
                                 const QHash<QString, QString> &changes, QString *error)
{
    const QByteArray path = itemName(settingsPath);
    // Changes are applied one item at a time, in the hash's unspecified order and without
    // rollback: if the second of three fails, the first stays changed and the third is untouched.
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        const QByteArray keyUtf8 = it.key().toUtf8();
        GError *gerror = nullptr;
        if (it.value().isEmpty()) {
            secret_password_clear_sync(tokenSchema(), nullptr, &gerror, "settings",
                                       path.constData(), "key", keyUtf8.constData(), nullptr);
        } else {
            const QByteArray label = "Orvo account token (" + keyUtf8 + ")";
            const QByteArray value = it.value().toUtf8();
            secret_password_store_sync(tokenSchema(), SECRET_COLLECTION_DEFAULT,
                                       label.constData(), value.constData(), nullptr, &gerror,
                                       "settings", path.constData(), "key",
                                       keyUtf8.constData(), nullptr);
        }
        // Success is judged by the error, not by the return value: clearing an item that does not
        // exist returns false without an error, and removing an absent key must count as done.
        if (gerror) {
            if (error)
                *error = takeGError(gerror);
            return false;
        }
    }
    return true;
}

// ---- File ----------------------------------------------------------------------

QString SecretFileBackend::name() const
{
    return QStringLiteral("file");
}

QString SecretFileBackend::folderFor(const QString &settingsPath)
{
    return QFileInfo(settingsPath).absoluteFilePath() + QStringLiteral(".secrets");
}

QString SecretFileBackend::fileFor(const QString &settingsPath)
{
    return folderFor(settingsPath) + QStringLiteral("/tokens.json");
}

namespace {

// What the token file holds; a file that cannot be used is damaged (described in *found).
bool readSecretFile(const QString &fileName, QJsonObject *object, QString *error, Core::KeptFile *found = nullptr)
{
    Core::KeptFile file = Core::readKeptFile(fileName, MaxSecretFileSize);
    // Bytes that were read but are not a JSON object turn the state into Damaged and leave *object
    // as it came. Any other state empties *object, and unless it counts as damaged the call
    // succeeds with no values.
    if (file.state == Core::KeptFile::State::Read) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(file.bytes, &parseError);
        if (parseError.error == QJsonParseError::NoError && document.isObject())
            *object = document.object();
        else
            file = Core::KeptFile{Core::KeptFile::State::Damaged, {}, QStringLiteral("it is not a JSON object"),
                                  Core::isReplaceableFile(fileName, nullptr)};
    } else {
        *object = {};
    }
    // store() needs this state to decide, through prepareKeptFileWrite(), whether a damaged file
    // may be replaced. This pointer may be null; error is written unchecked and must not be.
    if (found)
        *found = file;
    if (!file.isDamaged())
        return true;
    *error = QStringLiteral("%1 is damaged: %2").arg(fileName, file.reason);
    return false;
}

} // namespace

bool SecretFileBackend::load(const QString &settingsPath, const QStringList &keys,
                             QHash<QString, QString> *values, QString *error)
{
    QJsonObject object;
    QString reason;
    if (!readSecretFile(fileFor(settingsPath), &object, &reason)) {
        if (error)
            *error = reason;
        return false;
    }
    for (const QString &key : keys) {
        // toString() gives an empty string for a missing key and for a value that is not a string,
        // so both count as absent.
        const QString value = object.value(key).toString();
        if (!value.isEmpty())
            values->insert(key, value);
    }
    return true;
}

bool SecretFileBackend::store(const QString &settingsPath, const QHash<QString, QString> &changes,
                              QString *error)
{
    auto fail = [error](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    const QString folder = folderFor(settingsPath);
    if (!QDir().mkpath(folder))
        return fail(QStringLiteral("cannot create %1").arg(folder));
    // Owner only, also when the folder was there before.
    if (::chmod(QFile::encodeName(folder).constData(), 0700) != 0)
        return fail(QStringLiteral("cannot restrict %1").arg(folder));

    // Keys not named in changes must survive, so the present content is read and merged. With
    // access_token and refresh_token stored, an empty access_token and a new id_token leave
    // refresh_token and id_token. A second writer between this read and the replacement would lose
    // its update, hence the caller's lock.
    QJsonObject object;
    QString reason;
    Core::KeptFile found;
    // A damaged file is kept aside in the private folder (and said so) before the new one
    // is written; one that is no regular file is never written over.
    if (!readSecretFile(fileFor(settingsPath), &object, &reason, &found)
        && !Core::prepareKeptFileWrite(fileFor(settingsPath), found, &reason))
        return fail(reason);
    for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
        if (it.value().isEmpty())
            object.remove(it.key());
        else
            object.insert(it.key(), it.value());
    }

    // The callback sets the mode through the open descriptor, so the result does not depend on the
    // umask; a failed fchmod is passed back as false.
    const bool written = Core::replaceFileContent(
        fileFor(settingsPath), QJsonDocument(object).toJson(QJsonDocument::Compact), &reason,
        [](int fd) { return ::fchmod(fd, 0600) == 0; });
    if (!written)
        return fail(reason);
    return true;
}

// ---- Choice --------------------------------------------------------------------

namespace {
QMutex s_backendMutex;
std::shared_ptr<SecretBackend> s_backend;
} // namespace

std::shared_ptr<SecretBackend> defaultSecretBackend()
{
    // Held across the availability check, so two threads arriving first cannot both choose a
    // backend or log the warning twice.
    QMutexLocker lock(&s_backendMutex);
    if (!s_backend) {
        if (SecretServiceBackend::isAvailable()) {
            s_backend = std::make_shared<SecretServiceBackend>();
        } else {
            qCWarning(lcAuth) << "No Secret Service answers; account tokens are kept in a"
                                 " private file next to the settings file.";
            s_backend = std::make_shared<SecretFileBackend>();
        }
    }
    return s_backend;
}

std::shared_ptr<SecretBackend> secretBackendFor(const QString &recorded)
{
    std::shared_ptr<SecretBackend> own = defaultSecretBackend();
    if (recorded.isEmpty() || recorded == own->name())
        return own;
    if (recorded == SecretFileBackend().name())
        return std::make_shared<SecretFileBackend>();
    if (recorded == SecretServiceBackend().name()) {
        // Asked once per process: a session without a bus stays without one.
        static const bool reachable = SecretServiceBackend::isAvailable();
        if (reachable)
            return std::make_shared<SecretServiceBackend>();
    }
    // Reached for an unknown name, or for the Secret Service when none answers. Another store in
    // its place would make the recorded tokens look absent, so callers must check for null.
    return nullptr;
}

void setDefaultSecretBackend(std::shared_ptr<SecretBackend> backend)
{
    QMutexLocker lock(&s_backendMutex);
    s_backend = std::move(backend);
}

} // namespace Instora::Auth
