/*
 * Makes a throwaway self-signed certificate by running the openssl command line tool, and returns
 * a TLS configuration holding it and its key. The files exist only in a temporary folder that is
 * removed on return, so both are read into memory first. Each failure returns nullopt and, if the
 * caller passed `error`, a reason.
 */
#include "testcertificate.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QTemporaryDir>

namespace Instora::Test {

std::optional<QSslConfiguration> makeTestTlsConfiguration(QString *error, const QString &hostName)
{
    const QString commonName = hostName.isEmpty() ? QStringLiteral("127.0.0.1") : hostName;
    const QString altNames = hostName.isEmpty() ? QStringLiteral("IP:127.0.0.1,DNS:localhost")
                                                : QStringLiteral("DNS:") + hostName;
    const auto fail = [error](const QString &reason) -> std::optional<QSslConfiguration> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    QTemporaryDir dir;
    if (!dir.isValid())
        return fail(QStringLiteral("cannot create a temporary folder: %1").arg(dir.errorString()));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    QProcess openssl;
    // The key is written without a passphrase (-nodes), so it can be loaded below without asking
    // for one.
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                   QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert,
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames});
    // Also false when openssl cannot be started, in which case the error output in the reason is
    // empty.
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0)
        return fail(QStringLiteral("openssl failed: %1").arg(QString::fromLocal8Bit(openssl.readAllStandardError())));
    QFile keyFile(key), certFile(cert);
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the certificate files"));
    // The algorithm must match the -newkey type above, or the key comes out null.
    const QSslKey privateKey(keyFile.readAll(), QSsl::Ec);
    const QSslCertificate certificate(certFile.readAll());
    if (privateKey.isNull() || certificate.isNull())
        return fail(QStringLiteral("openssl wrote no usable certificate"));
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPrivateKey(privateKey);
    configuration.setLocalCertificate(certificate);
    // On the server's side this means clients are not asked for a certificate; how a client checks
    // this one is up to its own configuration.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    return configuration;
}

} // namespace Instora::Test
