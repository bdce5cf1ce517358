// The token values in a real Secret Service: a private session bus with gnome-keyring.
// Skipped where neither can be started.

#include "authtestsupport.h"
#include "testsupport.h"

#include "auth/orvocredentialstorage.h"
#include "auth/secretbackend.h"

#include <QDateTime>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

using namespace Instora;
using Auth::OrvoCredentialStorage;

namespace {

constexpr int NoSecretService = 77;

int fail(const char *what)
{
    Test::printLine(QByteArray("FAILED: ") + what);
    return 1;
}

// Child, inside the private session: stores, reads back and removes through the
// Secret Service.
int childSecretService(const QStringList &)
{
    if (!Auth::SecretServiceBackend::isAvailable())
        return NoSecretService;
    if (Auth::defaultSecretBackend()->name() != QLatin1String("secret service"))
        return fail("the Secret Service was not chosen");

    const QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                         + QStringLiteral("/ss/Orvo.ini");
    Auth::OidcTokens tokens;
    tokens.accessToken = QStringLiteral("ss-access");
    tokens.refreshToken = QStringLiteral("ss-refresh");
    tokens.idToken = QStringLiteral("ss-id");
    tokens.expiresAt = QDateTime::currentDateTimeUtc().addSecs(3600);
    tokens.tokenType = QStringLiteral("bearer");
    tokens.sub = QStringLiteral("ss-subject");
    OrvoCredentialStorage store(path);
    if (!store.storeOidcTokens(tokens))
        return fail(qPrintable(store.errorString()));
    store.setPersonalAccessToken(QStringLiteral("ss-pat"));
    if (!store.savePersonalAccessToken())
        return fail(qPrintable(store.errorString()));

    const QByteArray ini = Test::readFile(path);
    if (!ini.contains("ss-subject") || ini.contains("ss-access") || ini.contains("ss-refresh")
        || ini.contains("ss-pat"))
        return fail("the INI file holds a token or misses the subject");
    if (QFileInfo::exists(Auth::SecretFileBackend::fileFor(path)))
        return fail("the fallback file was written");

    OrvoCredentialStorage reader(path);
    if (!reader.loadSettings() || reader.oidcAccessToken() != QLatin1String("ss-access")
        || reader.oidcRefreshToken() != QLatin1String("ss-refresh")
        || reader.personalAccessToken() != QLatin1String("ss-pat"))
        return fail("the tokens did not come back");

    Auth::SecretServiceBackend direct;
    QHash<QString, QString> values;
    QString error;
    if (!direct.load(path, {QStringLiteral("auth/oidc_pkce/access_token")}, &values, &error)
        || values.value(QStringLiteral("auth/oidc_pkce/access_token")) != QLatin1String("ss-access"))
        return fail("the Secret Service holds no item for the access token");

    if (!reader.clearOidcTokens())
        return fail(qPrintable(reader.errorString()));
    values.clear();
    if (!direct.load(path, {QStringLiteral("auth/oidc_pkce/access_token"),
                            QStringLiteral("auth/pat/access_token")}, &values, &error)
        || values.contains(QStringLiteral("auth/oidc_pkce/access_token"))
        || values.value(QStringLiteral("auth/pat/access_token")) != QLatin1String("ss-pat"))
        return fail("clearing the sign-in did not remove exactly its items");
    Test::printLine("ok");
    return 0;
}

} // namespace

class TestSecretService : public QObject
{
    Q_OBJECT
private slots:
    void tokensLiveInTheSecretService()
    {
        const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
        const QString keyring = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
        if (session.isEmpty() || keyring.isEmpty())
            QSKIP("dbus-run-session or gnome-keyring-daemon is not installed");

        // A private bus; the keyring starts unlocked with a throwaway password, then the
        // child runs inside the same session. The bus ends with the child, and the
        // keyring with the bus.
        QProcess process;
        process.setProgram(session);
        process.setArguments({QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("printf test | \"$1\" --unlock --components=secrets >/dev/null 2>&1; "
                                             "exec \"$0\" --child secretservice"),
                              QCoreApplication::applicationFilePath(), keyring});
        process.start();
        QVERIFY(process.waitForStarted(10000));
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(60000));
        const QByteArray out = process.readAllStandardOutput();
        const QByteArray err = process.readAllStandardError();
        if (process.exitCode() == NoSecretService)
            QSKIP("the Secret Service could not be started here");
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 (out + err).constData());
        QCOMPARE(out.trimmed(), QByteArray("ok"));
    }
};

INSTORA_TEST_MAIN(TestSecretService, {QStringLiteral("secretservice"), childSecretService})

#include "tst_secretservice.moc"
