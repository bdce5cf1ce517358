// The token store: its INI file and lock, the secret values kept out of it, and
// writers in several processes.

#include "authtestsupport.h"
#include "testsupport.h"

#include "auth/orvocredentialstorage.h"
#include "auth/secretbackend.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

using namespace Instora;
using Auth::OidcTokens;
using Auth::OrvoCredentialStorage;

namespace {

// Exercises OrvoCredentialStorage, which splits a sign-in between an INI file and a secret backend
// and takes a lock file beside the INI file to write. Tests save through one instance and check
// through a second one or the raw files, so that values come from disk and not from memory.
// sampleTokens puts a tag into the secrets and the subject, which shows which save a value came
// from. The child functions run in processes of their own, chosen by name in the main macro. The
// secret backend and the lock limit are shared by the whole process and are reset after each test.
OidcTokens sampleTokens(const QString &tag = QStringLiteral("1"))
{
    OidcTokens tokens;
    tokens.accessToken = QStringLiteral("access-secret-") + tag;
    tokens.refreshToken = QStringLiteral("refresh-secret-") + tag;
    tokens.idToken = QStringLiteral("id-secret-") + tag;
    tokens.expiresAt = QDateTime(QDate(2031, 3, 1), QTime(12, 0, 0), Qt::UTC);
    tokens.tokenType = QStringLiteral("bearer");
    tokens.sub = QStringLiteral("subject-") + tag;
    tokens.issuer = QStringLiteral("https://id.example.test/oidc");
    return tokens;
}

// Compares the seven fields that sampleTokens fills. A field added there has to be added here too,
// or a difference in it goes unnoticed.
bool sameTokens(const OidcTokens &a, const OidcTokens &b)
{
    return a.accessToken == b.accessToken && a.refreshToken == b.refreshToken
           && a.idToken == b.idToken && a.expiresAt == b.expiresAt && a.tokenType == b.tokenType
           && a.sub == b.sub && a.issuer == b.issuer;
}

// Records, for each store call, whether the settings file's lock was held.
class WatchingBackend : public Auth::SecretFileBackend
{
public:
    // The test has to set this before the first save; with an empty path the lock would be
    // recorded as not held.
    QString lockPath;
    QList<bool> lockHeld;
    bool store(const QString &settingsPath, const QHash<QString, QString> &changes,
               QString *error) override
    {
        // QLockFile creates its file on locking and removes it on unlocking, so the file's
        // existence stands for the lock being held.
        lockHeld << QFileInfo::exists(lockPath);
        // The call goes on to the real file backend, so the secrets are written and can be read
        // back.
        return SecretFileBackend::store(settingsPath, changes, error);
    }
};

// A stand-in for the desktop's Secret Service: values in memory, under its name.
class MemorySecretService : public Auth::SecretBackend
{
public:
    // Keyed by the settings key alone. The settings path is ignored, so stores for different paths
    // would share these values.
    QHash<QString, QString> values;
    bool load(const QString &, const QStringList &keys, QHash<QString, QString> *out,
              QString *) override
    {
        for (const QString &key : keys) {
            // A missing key is left out of the result and is not an error: load still returns
            // true.
            if (values.contains(key))
                out->insert(key, values.value(key));
        }
        return true;
    }
    bool store(const QString &, const QHash<QString, QString> &changes, QString *) override
    {
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            // An empty value is a request to delete the key. Keys that aren't in the changes keep
            // their value.
            if (it.value().isEmpty())
                values.remove(it.key());
            else
                values.insert(it.key(), it.value());
        }
        return true;
    }
    QString name() const override { return QStringLiteral("secret service"); }
};

// Child: holds the store's lock file for the given milliseconds.
int childHoldLock(const QStringList &args)
{
    // The name must be the one the store builds from its settings path, or the two would not block
    // each other. The lock is released when this object goes out of scope on return.
    QLockFile lock(args.value(0) + QStringLiteral(".auth.lock"));
    if (!lock.lock())
        return 2;
    // Printed only once the lock is owned, so the parent can take this line as its signal to go
    // on.
    Test::printLine("locked");
    QThread::msleep(args.value(1).toULong());
    return 0;
}

// Child: writes its group many times: "pat" or "oidc".
int childWriter(const QStringList &args)
{
    Test::useSecretFile();
    const QString kind = args.value(1);
    // Rounds 0 to 24, so the last values are "pat-24" and tag "24", which the parent expects to
    // find at the end.
    for (int i = 0; i < 25; ++i) {
        // A new store in each round, with nothing loaded first: its memory knows nothing of the
        // other group, so a save must keep what the other writer has put on disk.
        OrvoCredentialStorage store(args.value(0));
        bool ok;
        if (kind == QLatin1String("pat")) {
            store.setPersonalAccessToken(QStringLiteral("pat-%1").arg(i));
            ok = store.savePersonalAccessToken();
        } else {
            // Sets the address in memory only; storeOidcTokens writes it together with the tokens.
            store.setAccountEmail(QStringLiteral("user%1@example.test").arg(i));
            ok = store.storeOidcTokens(sampleTokens(QString::number(i)));
        }
        if (!ok) {
            Test::printLine(store.errorString().toUtf8());
            return 1;
        }
    }
    return 0;
}

// Child: stores renewals tagged 0, 1, 2, ... in a tight loop until the file named
// by args[1] exists; prints how many it stored.
int childRenewer(const QStringList &args)
{
    Test::useSecretFile();
    OrvoCredentialStorage store(args.value(0));
    int written = 0;
    // The counter is both the next tag and the number of saves made. If the stop file is seen when
    // it is 3, tags 0, 1 and 2 have been stored and 3 is printed.
    for (;; ++written) {
        if (QFileInfo::exists(args.value(1)))
            break;
        if (!store.storeOidcTokens(sampleTokens(QString::number(written)))) {
            Test::printLine(store.errorString().toUtf8());
            return 1;
        }
        // Reported after the first successful save, so the parent starts reading when renewals are
        // really being written.
        if (written == 0)
            Test::printLine("writing");
        QThread::msleep(20);   // renewals are rare; the reader gets its turns
    }
    Test::printLine(QByteArray::number(written));
    return 0;
}

// Child: one operation on a store, printing its result and error text. A third argument
// limits the size of every file the child writes.
int childOperation(const QStringList &args)
{
    Test::useSecretFile();
    // The limit is set before the store exists, so it covers everything the store writes.
    if (args.size() > 2)
        Test::limitFileSize(args.at(2).toULongLong());
    OrvoCredentialStorage store(args.value(0));
    const QString operation = args.value(1);
    // An operation name not listed below leaves this false, and the child reports a failure.
    bool ok = false;
    if (operation == QLatin1String("load")) {
        ok = store.loadSettings();
    } else if (operation == QLatin1String("save-pat")) {
        store.setPersonalAccessToken(QStringLiteral("pat"));
        ok = store.savePersonalAccessToken();
    } else if (operation == QLatin1String("save-long-pat")) {
        // 4 characters times 256 gives a token of 1024 characters, enough to make the secret file
        // outgrow the limit set by the parent.
        store.setPersonalAccessToken(QStringLiteral("pat-").repeated(256));
        ok = store.savePersonalAccessToken();
    }
    // The parent compares this line with the exact text, so prefix and message are part of the
    // contract between the two.
    Test::printLine((ok ? "ok " : "failed ") + store.errorString().toUtf8());
    return ok ? 0 : 1;
}

} // namespace

class TestCredentialStorage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_counter = 0;

    // Gives each caller a folder of its own: c1, c2 and so on. The folder is not created here: the
    // store makes it on its first save, and a test that writes the INI file itself has to make it
    // first.
    QString freshPath()
    {
        return m_dir.path() + QStringLiteral("/c%1/Orvo.ini").arg(++m_counter);
    }

private slots:
    // QTemporaryDir makes its folder accessible to the owner alone. Mode 0755 lets the child that
    // runs as another account pass through it to the settings file.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
        Test::useSecretFile();
    }

    // Qt Test runs this after each test function and data row, even a failed one, so a shortened
    // lock limit or a replaced backend doesn't reach the next test.
    void cleanup()
    {
        OrvoCredentialStorage::setLockTimeoutMs(10000);
        Test::useSecretFile();
    }

    // Uses the default path, so it needs a data folder in which no earlier test has saved a
    // sign-in. The other tests keep to paths under m_dir.
    void neverSignedIn()
    {
        OrvoCredentialStorage store;
        QCOMPARE(store.settingsPath(),
                 qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Orvo/Orvo.ini"));
        QCOMPARE(store.settingsPath(), OrvoCredentialStorage::defaultSettingsPath());
        // A missing file counts as a failed load with an error text, although it is the normal
        // state before the first sign-in. The getters then return empty values.
        QVERIFY(!store.loadSettings());
        QCOMPARE(store.errorString(), QStringLiteral("Cannot find settings file: ") + store.settingsPath());
        QVERIFY(store.oidcAccessToken().isEmpty());
        QVERIFY(store.oidcRefreshToken().isEmpty());
        QVERIFY(store.oidcSub().isEmpty());
        QVERIFY(store.oidcIssuer().isEmpty());
        QVERIFY(store.accountEmail().isEmpty());
        QVERIFY(store.personalAccessToken().isEmpty());
        // Without an expiry the token counts as expired, so a caller won't take an empty token for
        // a usable one.
        QVERIFY(store.isOidcAccessTokenExpired());
        QVERIFY(!store.reloadOidcGroup());
    }

    // A token counts as expired once 30 s or less are left, which the rows at 30 and 31 pin down.
    // In the last row the 0 is not used, because an invalid date is stored instead.
    void expiryRule_data()
    {
        QTest::addColumn<int>("secondsLeft");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<bool>("expired");
        QTest::newRow("30 s left") << 30 << true << true;
        QTest::newRow("31 s left") << 31 << true << false;
        QTest::newRow("already past") << -5 << true << true;
        QTest::newRow("an hour left") << 3600 << true << false;
        QTest::newRow("no expiry") << 0 << false << true;
    }
    void expiryRule()
    {
        QFETCH(int, secondsLeft);
        QFETCH(bool, valid);
        QFETCH(bool, expired);
        OrvoCredentialStorage store(freshPath());
        OidcTokens tokens = sampleTokens();
        // Whole seconds ahead, so that the check a moment later sees the same distance.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The extra 900 ms absorb the time until the check: 31 becomes 31.9 s, so up to 0.9 s may
        // pass with 31 whole seconds still left. The row at -5 becomes -4.1 s and stays in the
        // past.
        tokens.expiresAt = valid ? now.addSecs(secondsLeft).addMSecs(900) : QDateTime();
        // Exactly on the limit, without the extra time: any delay leaves less than 30 s and so
        // stays on the expired side.
        if (secondsLeft == 30)
            tokens.expiresAt = now.addSecs(30);
        QVERIFY(store.storeOidcTokens(tokens));
        QCOMPARE(store.isOidcAccessTokenExpired(), expired);
    }

    void roundTripAndLayout()
    {
        const QString path = freshPath();
        auto watching = std::make_shared<WatchingBackend>();
        watching->lockPath = path + QStringLiteral(".auth.lock");
        // Installed before the store is created, so that both saves below go through the watching
        // backend.
        Auth::setDefaultSecretBackend(watching);

        OrvoCredentialStorage store(path);
        store.setAccountEmail(QStringLiteral("user@example.test"));
        QVERIFY2(store.storeOidcTokens(sampleTokens()), qPrintable(store.errorString()));
        store.setPersonalAccessToken(QStringLiteral("pat-secret"));
        QVERIFY(store.savePersonalAccessToken());

        // The folder and file were made; the lock was held while writing and is gone now.
        QCOMPARE(Test::fileMode(path), 0600);
        // Two saves, and for each one call to the backend, made with the lock held.
        QCOMPARE(watching->lockHeld, (QList<bool>{true, true}));
        QVERIFY(!QFileInfo::exists(path + QStringLiteral(".auth.lock")));

        // Reads the file with plain QSettings, so the key names and formats are checked apart from
        // the store's own reading code. Changing them would lose the sign-ins already on disk.
        QSettings ini(path, QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("auth/oidc_pkce/expires_at")).toString(),
                 QStringLiteral("2031-03-01T12:00:00Z"));
        QCOMPARE(ini.value(QStringLiteral("auth/oidc_pkce/token_type")).toString(), QStringLiteral("bearer"));
        QCOMPARE(ini.value(QStringLiteral("auth/oidc_pkce/sub")).toString(), QStringLiteral("subject-1"));
        QCOMPARE(ini.value(QStringLiteral("auth/oidc_pkce/issuer")).toString(),
                 QStringLiteral("https://id.example.test/oidc"));
        QCOMPARE(ini.value(QStringLiteral("auth/orvoaccount/email")).toString(),
                 QStringLiteral("user@example.test"));
        const QByteArray raw = Test::readFile(path);
        // The sample access, refresh, ID and personal tokens contain the word "secret", while the
        // subject, issuer and address don't. One search therefore covers the four values that must
        // stay out of the INI file.
        QVERIFY(!raw.contains("secret"));

        // A second instance starts with empty memory, so what it returns was read from disk.
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QVERIFY(reader.errorString().isEmpty());
        QVERIFY(sameTokens(reader.oidcTokens(), sampleTokens()));
        QCOMPARE(reader.accountEmail(), QStringLiteral("user@example.test"));
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("pat-secret"));

        // No expiry: an empty value, read back as invalid.
        OidcTokens noExpiry = sampleTokens(QStringLiteral("2"));
        noExpiry.expiresAt = QDateTime();
        QVERIFY(store.storeOidcTokens(noExpiry));
        QSettings again(path, QSettings::IniFormat);
        QCOMPARE(again.value(QStringLiteral("auth/oidc_pkce/expires_at")).toString(), QString());
        // The reader still holds the first sign-in. Reloading the group must replace its tokens
        // and also turn the valid expiry it had into an invalid one.
        QVERIFY(reader.reloadOidcGroup());
        QVERIFY(!reader.oidcTokens().expiresAt.isValid());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-2"));
    }

    void widenedModeIsRestored()
    {
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        ::chmod(QFile::encodeName(path).constData(), 0644);
        // Saving the other group is enough to bring the mode back from 0644 to 0600, so the repair
        // doesn't depend on a new sign-in.
        store.setPersonalAccessToken(QStringLiteral("p"));
        QVERIFY(store.savePersonalAccessToken());
        QCOMPARE(Test::fileMode(path), 0600);
    }

    void clearingKeepsTheOtherGroup()
    {
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        store.setAccountEmail(QStringLiteral("user@example.test"));
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        store.setPersonalAccessToken(QStringLiteral("pat-secret"));
        QVERIFY(store.savePersonalAccessToken());

        // Clearing the sign-in also drops the account address, in memory and on disk, because the
        // address belongs to that group.
        QVERIFY(store.clearOidcTokens());
        QVERIFY(store.oidcAccessToken().isEmpty());
        QVERIFY(store.accountEmail().isEmpty());
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QVERIFY(reader.oidcAccessToken().isEmpty());
        QVERIFY(reader.oidcRefreshToken().isEmpty());
        QVERIFY(reader.oidcSub().isEmpty());
        QVERIFY(reader.accountEmail().isEmpty());
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("pat-secret"));
        // The secret file is searched directly, since a reader returning an empty token would not
        // prove that the value is gone from disk. The prefix matches whatever the tag.
        QVERIFY(!Test::readFile(Test::secretFileOf(path)).contains("access-secret"));

        // Signs in again, so that clearing the personal token has another group to leave alone.
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        QVERIFY(store.clearPersonalAccessToken());
        QVERIFY(store.personalAccessToken().isEmpty());
        // This reader still holds "pat-secret" from its first load. The second load must empty it,
        // not just fill in the values it finds.
        QVERIFY(reader.loadSettings());
        QVERIFY(reader.personalAccessToken().isEmpty());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-1"));
    }

    // storeRenewedOidcTokens takes the new tokens and the refresh token that was used to get them.
    // It writes only if that refresh token is still the stored one, so a slow renewal can't
    // overwrite a newer one.
    void conditionalWrite()
    {
        const QString path = freshPath();
        OrvoCredentialStorage first(path);
        QVERIFY(first.storeOidcTokens(sampleTokens(QStringLiteral("a"))));

        // The refresh token used is still stored: written.
        OrvoCredentialStorage renewer(path);
        QVERIFY(renewer.loadSettings());
        QVERIFY(renewer.storeRenewedOidcTokens(sampleTokens(QStringLiteral("b")),
                                               QStringLiteral("refresh-secret-a")));
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-b"));

        // Another process stored newer tokens meanwhile: nothing written, the newer ones
        // are now in memory.
        QVERIFY(renewer.storeRenewedOidcTokens(sampleTokens(QStringLiteral("c")),
                                               QStringLiteral("refresh-secret-a")));
        QVERIFY(renewer.errorString().isEmpty());
        QVERIFY(sameTokens(renewer.oidcTokens(), sampleTokens(QStringLiteral("b"))));
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-b"));
    }

    void olderLayoutIsReadThenDropped()
    {
        const QString path = freshPath();
        // The file is written here without the store, so its folder has to be made by hand.
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            // The inner block matters: QSettings writes its changes out at the latest when it is
            // destroyed, so the file is complete before the store reads it.
            QSettings ini(path, QSettings::IniFormat);
            ini.setValue(QStringLiteral("auth/oidc_pkce/access_token"), QStringLiteral("legacy-access"));
            ini.setValue(QStringLiteral("auth/oidc_pkce/refresh_token"), QStringLiteral("legacy-refresh"));
            ini.setValue(QStringLiteral("auth/oidc_pkce/sub"), QStringLiteral("legacy-sub"));
            ini.setValue(QStringLiteral("auth/pat/access_token"), QStringLiteral("legacy-pat"));
        }
        OrvoCredentialStorage store(path);
        // The secret backend holds nothing for this path yet, so the tokens can only come from the
        // clear values in the INI file.
        QVERIFY(store.loadSettings());
        QCOMPARE(store.oidcAccessToken(), QStringLiteral("legacy-access"));
        QCOMPARE(store.oidcRefreshToken(), QStringLiteral("legacy-refresh"));
        QCOMPARE(store.personalAccessToken(), QStringLiteral("legacy-pat"));

        // A renewal that used the refresh token from the clear value is accepted.
        OidcTokens renewed = store.oidcTokens();
        renewed.accessToken = QStringLiteral("renewed-access");
        QVERIFY(store.storeRenewedOidcTokens(renewed, QStringLiteral("legacy-refresh")));
        // Saves the personal token just as it was loaded, which is enough to move it out of the
        // INI file.
        QVERIFY(store.savePersonalAccessToken());
        const QByteArray raw = Test::readFile(path);
        QVERIFY(!raw.contains("legacy-access"));
        QVERIFY(!raw.contains("legacy-refresh"));
        QVERIFY(!raw.contains("legacy-pat"));
        // The subject is not a secret, so it stays in the INI file while the clear tokens go.
        QVERIFY(raw.contains("legacy-sub"));
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("renewed-access"));
        QCOMPARE(reader.oidcRefreshToken(), QStringLiteral("legacy-refresh"));
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("legacy-pat"));
    }

    void failedWriteRollsBack()
    {
        // The settings folder would have to go through a regular file.
        const QString blocker = m_dir.path() + QStringLiteral("/blocker");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QString path = blocker + QStringLiteral("/Orvo/Orvo.ini");
        OrvoCredentialStorage store(path);
        store.setAccountEmail(QStringLiteral("kept@example.test"));
        // The warning has to be announced before the call that prints it; the test fails if the
        // message doesn't come.
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Cannot create directory: ") + blocker + QStringLiteral("/Orvo")));
        QVERIFY(!store.storeOidcTokens(sampleTokens()));
        QCOMPARE(store.errorString(), QStringLiteral("Cannot create directory: ") + blocker + QStringLiteral("/Orvo"));
        QVERIFY(store.oidcAccessToken().isEmpty());   // the earlier (empty) record is back
        // The rollback covers the tokens alone. An address set before the failed save stays in
        // memory, although it was never written.
        QCOMPARE(store.accountEmail(), QStringLiteral("kept@example.test"));
    }

    void damagedSecretFileIsAReadError()
    {
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        // Damages just the secret file. The INI file stays valid, so the failure below comes from
        // the secrets.
        QFile secrets(Test::secretFileOf(path));
        QVERIFY(secrets.open(QIODevice::WriteOnly | QIODevice::Truncate));
        secrets.write("{not json");
        secrets.close();
        OrvoCredentialStorage reader(path);
        // Two warnings are expected: one about the stored tokens and one naming the settings file.
        // The caller's error text is the second.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot read the stored tokens:")));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot read settings file: ") + path));
        QVERIFY(!reader.loadSettings());
        QCOMPARE(reader.errorString(), QStringLiteral("Cannot read settings file: ") + path);
        QVERIFY(reader.oidcAccessToken().isEmpty());
        // The subject could still be read from the INI file, yet it stays empty: a failed read
        // must not leave half a sign-in in memory.
        QVERIFY(reader.oidcSub().isEmpty());
    }

    // A settings file that cannot be parsed is kept aside, whole, before anything is
    // stored, and said so; the save then writes both stores afresh and reports success, so
    // what the caller is told is what happened.
    void damagedSettingsFileIsKeptAside()
    {
        const QString path = freshPath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile damaged(path);
        // The section header lacks its closing bracket, which makes the file invalid as INI. The
        // line after it stands for data that must not be lost.
        QVERIFY(damaged.open(QIODevice::WriteOnly) && damaged.write("[auth\nemail=kept@example.test\n") > 0);
        damaged.close();
        OrvoCredentialStorage store(path);
        store.setPersonalAccessToken(QStringLiteral("pat-1"));
        // Both %1 places take the path, escaped because its dots would otherwise match any
        // character. The eight and six digits stand for the stamp in the name of the kept file,
        // which isn't known beforehand.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^%1 cannot be used \\(it is not a valid INI file\\): it was "
                                                               "kept as %1\\.damaged-\\d{8}-\\d{6}, and a new file takes "
                                                               "its place\\.$")
                                                    .arg(QRegularExpression::escape(path))));
        QVERIFY2(store.savePersonalAccessToken(), qPrintable(store.errorString()));
        const QStringList kept = QDir(QFileInfo(path).absolutePath()).entryList({QStringLiteral("Orvo.ini.damaged-*")});
        QCOMPARE(kept.size(), 1);
        // The copy must match byte for byte, so that whatever was in it can still be recovered by
        // hand.
        QCOMPARE(Test::readFile(QFileInfo(path).absolutePath() + QLatin1Char('/') + kept.first()),
                 QByteArray("[auth\nemail=kept@example.test\n"));
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("pat-1"));
    }

    // The first row fails on the settings file, which its owner alone may read. The second fails
    // earlier than any writing: the lock file can't be created in a folder the account may not
    // write to. %1 stands for the path.
    void unprivilegedFailures_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");
        QTest::newRow("read a file of another account") << "load" << "Cannot read settings file: %1";
        QTest::newRow("write beside a folder of another account") << "save-pat"
                                                                  << "Cannot lock settings file: %1";
    }
    void unprivilegedFailures()
    {
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        ::chmod(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), 0755);
        // The child runs as another account. Mode 0755 on the folder lets it reach the file but
        // not add one beside it, so each row fails at the step it is meant to test.
        const auto result = Test::runChild(QStringLiteral("operation"), {path, operation},
                                           Test::ChildOptions::nobody());
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.out.trimmed(), "failed " + expected.arg(path).toUtf8());
        // What was there is intact.
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-1"));
    }

    void fullDiskKeepsTheStoredTokens()
    {
        // The token file grows by a long access token while the disk fills up.
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        const QString secrets = Test::secretFileOf(path);
        // Both files are recorded before the failing save, to be compared byte for byte
        // afterwards.
        const QByteArray before = Test::readFile(secrets);
        const QByteArray settingsBefore = Test::readFile(path);
        QVERIFY(!before.isEmpty());

        // The limit is the present size of the secret file. Its next version also has to hold the
        // 1024 characters of the new token, so it can't be written in full.
        const auto result = Test::runChild(QStringLiteral("operation"),
                                           {path, QStringLiteral("save-long-pat"), QString::number(before.size())});
        QCOMPARE(result.exitCode, 1);
        // "File too large" is the system's text for a write beyond the size limit. It has to reach
        // the caller, and the log as well.
        QCOMPARE(result.out.trimmed(), "failed Cannot store the tokens: File too large");
        QVERIFY2(result.err.contains("Cannot store the tokens: File too large"), result.err.constData());
        QCOMPARE(Test::readFile(secrets), before);
        QCOMPARE(Test::readFile(path), settingsBefore);
        // Hidden files are listed too, so a partly written temporary file left behind by the
        // failed save would show up here.
        QCOMPARE(QDir(QFileInfo(secrets).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{QFileInfo(secrets).fileName()});
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.oidcAccessToken(), QStringLiteral("access-secret-1"));
        // The new token was refused as a whole, and the earlier sign-in can still be read.
        QVERIFY(reader.personalAccessToken().isEmpty());
    }

    void heldLockMakesWritesFail()
    {
        const QString path = freshPath();
        OrvoCredentialStorage store(path);
        QVERIFY(store.storeOidcTokens(sampleTokens()));
        // Set after the first save and undone in cleanup(). The child holds the lock for 3000 ms,
        // so a limit of 500 ms runs out long before it lets go.
        OrvoCredentialStorage::setLockTimeoutMs(500);

        std::unique_ptr<QProcess> holder(Test::startChild(QStringLiteral("holdlock"), {path, QStringLiteral("3000")}));
        QVERIFY(holder->waitForReadyRead(10000));
        // Without waiting for this line the save could take the lock before the child does, and
        // succeed.
        QCOMPARE(holder->readLine().trimmed(), QByteArray("locked"));

        store.setPersonalAccessToken(QStringLiteral("p"));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Cannot lock settings file: ") + path));
        QVERIFY(!store.savePersonalAccessToken());
        QCOMPARE(store.errorString(), QStringLiteral("Cannot lock settings file: ") + path);
        QVERIFY(holder->waitForFinished(10000));
        // The same instance must work again once the lock is free: a failed save doesn't leave it
        // unusable.
        QVERIFY(store.savePersonalAccessToken());
    }

    // A save writes the secret store and the INI file one after the other; a reader
    // must never pair one save's tokens with another's subject or expiry.
    void readsNeverMixTwoSaves()
    {
        const QString path = freshPath();
        OrvoCredentialStorage first(path);
        // A complete sign-in is stored before the child starts, so the reader finds valid files
        // from its first round on.
        QVERIFY(first.storeOidcTokens(sampleTokens(QStringLiteral("start"))));
        const QString stop = path + QStringLiteral(".stop");
        std::unique_ptr<QProcess> renewer(Test::startChild(QStringLiteral("renewer"), {path, stop}));
        QVERIFY(renewer->waitForReadyRead(30000));
        QCOMPARE(renewer->readLine().trimmed(), QByteArray("writing"));

        // Cuts the tag out of a value: "access-secret-7" gives "7". A value without the prefix,
        // such as an empty one, gives "?", which differs from the tags the writers use.
        const auto tagOf = [](const QString &value, const QString &prefix) {
            return value.startsWith(prefix) ? value.mid(prefix.size()) : QStringLiteral("?");
        };
        QSet<QString> seen;
        int mixed = 0;
        QString example;
        OrvoCredentialStorage reader(path);
        // 2000 rounds with a pause of at least 0.5 ms take a second or more. The child pauses 20
        // ms between saves, so some dozens of them can fall into that time.
        for (int i = 0; i < 2000; ++i) {
            QVERIFY2(reader.loadSettings(), qPrintable(reader.errorString()));
            const OidcTokens tokens = reader.oidcTokens();
            const QString tag = tagOf(tokens.accessToken, QStringLiteral("access-secret-"));
            // One save puts the same tag into these four values. The first three are secrets and
            // the subject is in the INI file, so a difference means that the two files were read
            // from different saves.
            if (tagOf(tokens.refreshToken, QStringLiteral("refresh-secret-")) != tag
                || tagOf(tokens.idToken, QStringLiteral("id-secret-")) != tag
                || tagOf(tokens.sub, QStringLiteral("subject-")) != tag) {
                ++mixed;
                example = tokens.accessToken + QLatin1Char(' ') + tokens.sub;
            }
            seen.insert(tag);
            QThread::usleep(500);   // a reader that pauses, as real ones do
        }
        QFile stopFile(stop);
        // The existence of this file is what ends the child's loop; its content doesn't matter.
        QVERIFY(stopFile.open(QIODevice::WriteOnly));
        stopFile.close();
        QVERIFY(renewer->waitForFinished(30000));
        // The child ends with 1 as soon as one of its saves fails, so 0 means that they succeeded
        // while the reader was taking its turns.
        QCOMPARE(renewer->exitCode(), 0);
        QVERIFY2(mixed == 0, qPrintable(QStringLiteral("%1 mixed, e.g. %2").arg(mixed).arg(example)));
        // The renewer really was writing while we read.
        QVERIFY2(seen.size() > 10, qPrintable(QString::number(seen.size())));
    }

    // A sign-in made where the secrets go to a file is read from that file by a session
    // that has the Secret Service, and renewals there go on into the file.
    void recordedFileStoreIsUsedEverywhere()
    {
        const QString path = freshPath();
        {
            OrvoCredentialStorage terminal(path);
            QVERIFY(terminal.storeOidcTokens(sampleTokens()));
        }
        // The INI file records which kind of store holds the secrets. Later sessions go by this
        // entry and not by their own default.
        QVERIFY(Test::readFile(path).contains("token_store=file"));
        auto desktop = std::make_shared<MemorySecretService>();
        Auth::setDefaultSecretBackend(desktop);
        OrvoCredentialStorage store(path);
        QVERIFY(store.loadSettings());
        // The new default backend is empty. Had the store asked it, the tokens would be missing,
        // so this shows that they came from the file.
        QVERIFY(sameTokens(store.oidcTokens(), sampleTokens()));
        // The check against "refresh-secret-1" also has to use the recorded file, since the
        // default backend doesn't know that token.
        QVERIFY(store.storeRenewedOidcTokens(sampleTokens(QStringLiteral("2")),
                                             QStringLiteral("refresh-secret-1")));
        QVERIFY(desktop->values.isEmpty());   // nothing went to the other store
        // Back to the file backend, so that the last reader can't get anything from the memory
        // service.
        Test::useSecretFile();
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QVERIFY(sameTokens(reader.oidcTokens(), sampleTokens(QStringLiteral("2"))));
    }

    // A sign-in whose secrets are in the Secret Service, seen from a session without
    // one: signed in but unusable here, and nothing is written to the file instead.
    void recordedSecretServiceOutOfReach()
    {
        const QString path = freshPath();
        auto desktop = std::make_shared<MemorySecretService>();
        Auth::setDefaultSecretBackend(desktop);
        {
            OrvoCredentialStorage store(path);
            store.setAccountEmail(QStringLiteral("user@example.test"));
            QVERIFY(store.storeOidcTokens(sampleTokens()));
        }
        // Makes sure that the secrets really went to the memory service; otherwise the rest of the
        // test would prove nothing.
        QCOMPARE(desktop->values.value(QStringLiteral("auth/oidc_pkce/access_token")),
                 QStringLiteral("access-secret-1"));

        Test::useSecretFile();   // no session bus from here on
        const QString message = QStringLiteral("signed in, but the secret store is not available here");
        OrvoCredentialStorage store(path);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        QVERIFY(!store.loadSettings());
        QCOMPARE(store.errorString(), message);
        // Unlike a damaged secret file, a store out of reach leaves the subject and address in
        // memory. The caller can then tell "signed in, but not usable here" from "signed out".
        QCOMPARE(store.oidcSub(), QStringLiteral("subject-1"));   // not signed out
        QCOMPARE(store.accountEmail(), QStringLiteral("user@example.test"));
        QVERIFY(store.oidcAccessToken().isEmpty());

        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        // The stored refresh token can't be compared with the one used, so the renewal is refused
        // instead of being written somewhere else.
        QVERIFY(!store.storeRenewedOidcTokens(sampleTokens(QStringLiteral("2")),
                                              QStringLiteral("refresh-secret-1")));
        QCOMPARE(store.errorString(), message);
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        // Clearing is refused as well: the secrets could not be removed from a store that isn't
        // available, and dropping the INI entries would only hide them.
        QVERIFY(!store.clearOidcTokens());
        QCOMPARE(store.errorString(), message);
        // This has to be checked before the personal token is saved below, because that save goes
        // to the file backend.
        QVERIFY(!QFileInfo::exists(Test::secretFileOf(path)));
        QVERIFY(Test::readFile(path).contains("subject-1"));
        // The personal token group is independent: it is kept in this session's store.
        store.setPersonalAccessToken(QStringLiteral("pat"));
        QVERIFY(store.savePersonalAccessToken());
        QCOMPARE(desktop->values.value(QStringLiteral("auth/oidc_pkce/access_token")),
                 QStringLiteral("access-secret-1"));
    }

    // Two processes save different groups to the same path, which doesn't exist at the start, so
    // they also compete in creating it. If a save wrote back an old copy of the other group, a
    // value older than round 24 could be left at the end.
    void concurrentWritersKeepBothGroups()
    {
        const QString path = freshPath();
        std::unique_ptr<QProcess> pat(Test::startChild(QStringLiteral("writer"), {path, QStringLiteral("pat")}));
        std::unique_ptr<QProcess> oidc(Test::startChild(QStringLiteral("writer"), {path, QStringLiteral("oidc")}));
        // The time limits are generous because the two children keep waiting for each other's
        // lock.
        QVERIFY(pat->waitForFinished(60000));
        QVERIFY(oidc->waitForFinished(60000));
        QCOMPARE(pat->exitCode(), 0);
        QCOMPARE(oidc->exitCode(), 0);
        OrvoCredentialStorage reader(path);
        QVERIFY(reader.loadSettings());
        QCOMPARE(reader.personalAccessToken(), QStringLiteral("pat-24"));
        QVERIFY(sameTokens(reader.oidcTokens(), sampleTokens(QStringLiteral("24"))));
        QCOMPARE(reader.accountEmail(), QStringLiteral("user24@example.test"));
        QCOMPARE(Test::fileMode(path), 0600);
    }
};

// The names must match the ones given to startChild and runChild above, as they select the
// function that a child process runs in place of the tests.
INSTORA_TEST_MAIN(TestCredentialStorage, {QStringLiteral("holdlock"), childHoldLock},
                  {QStringLiteral("writer"), childWriter},
                  {QStringLiteral("operation"), childOperation},
                  {QStringLiteral("renewer"), childRenewer})

#include "tst_credentialstorage.moc"
