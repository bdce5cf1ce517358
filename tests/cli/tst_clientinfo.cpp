/*
 * Checks that a client identity takes author, name and version from a vendor configuration, and
 * what it holds when one of them is empty. Each data row gives the "product" section of such a
 * configuration and the three values expected from it. The test wraps the section in a whole
 * document, reads that in relaxed mode and passes the result on; without a section it passes the
 * defaults. The user agent comes from the caller, not from the configuration.
 */
#include "cli/clientinfo.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QTemporaryDir>

using namespace Instora;

class TestClientInfo : public QObject
{
    Q_OBJECT

private slots:
    void fromVendorConfig_data();
    void fromVendorConfig();
};

void TestClientInfo::fromVendorConfig_data()
{
    QTest::addColumn<QByteArray>("product"); // the "product" section, or empty for the built-in defaults
    QTest::addColumn<QString>("author");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("version");

    QTest::newRow("defaults") << QByteArray() << "The Orvo Company"
                              << "Orvo Workbench"
                              << "1.0.0 beta 1";
    QTest::newRow("complete") << QByteArray(R"({"name": "P", "vendor": "V", "version": "2.1"})") << "V"
                              << "P"
                              << "2.1";
    // An empty vendor becomes "unknown", not the vendor of the built-in defaults.
    QTest::newRow("empty vendor") << QByteArray(R"({"name": "P", "vendor": "", "version": "2.1"})") << "unknown"
                                  << "P"
                                  << "2.1";
    // The expected version equals the last argument that the test passes to
    // clientInfoFromVendorConfig(), while vendor and name still come from the section.
    QTest::newRow("empty version") << QByteArray(R"({"name": "P", "vendor": "V", "version": ""})") << "V"
                                   << "P"
                                   << "1.0.0 beta 1";
}

void TestClientInfo::fromVendorConfig()
{
    QFETCH(QByteArray, product);
    QFETCH(QString, author);
    QFETCH(QString, name);
    QFETCH(QString, version);

    Core::VendorConfig config = Core::VendorConfig::defaults();
    if (!product.isEmpty()) {
        // Relaxed reading leaves an empty required value out with a warning, which is
        // how an installer can carry a configuration without a vendor or version.
        const QByteArray json = R"({"formatVersion": 1, "product": )" + product + "}";
        QTemporaryDir dir;
        QStringList errors;
        const auto read = Core::VendorConfig::fromJson(QJsonDocument::fromJson(json).object(), QDir(dir.path()),
                                                       Core::VendorConfig::Relaxed, &errors);
        // The reading errors become the failure text, and the check also guards the dereference of
        // the result below.
        QVERIFY2(read, qPrintable(errors.join(QLatin1Char('\n'))));
        config = *read;
    }

    const Client::ClientInfo info =
        OrvoCLI::clientInfoFromVendorConfig(config, QStringLiteral("orvo-offline-cli"), QStringLiteral("1.0.0 beta 1"));
    QCOMPARE(info.userAgent(), QStringLiteral("orvo-offline-cli"));
    QCOMPARE(info.author(), author);
    QCOMPARE(info.name(), name);
    QCOMPARE(info.version(), version);
}

INSTORA_TEST_MAIN(TestClientInfo)
#include "tst_clientinfo.moc"
