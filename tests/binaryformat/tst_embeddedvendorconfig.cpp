#include "binaryformat/binarycontent.h"
#include "binaryformat/binaryformatenginehandler.h"
#include "core/vendorconfig.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace Instora::BinaryFormat;
using Instora::Core::VendorConfig;

class TestEmbeddedVendorConfig : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    QString path(const QString &name) const { return m_dir.filePath(name); }

    // Stops the process on failure, because QVERIFY cannot return from a function with a QString
    // result. The file is closed as the function returns, so its bytes are on disk before the
    // caller uses the path.
    QString writeFile(const QString &name, const QByteArray &bytes)
    {
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            qFatal("cannot write %s", qPrintable(file.fileName()));
        file.write(bytes);
        return file.fileName();
    }

    // Builds an installer file (a stub followed by a payload) whose "config" collection
    // holds what the builder embeds for `payload`, reads it back as the program does at
    // start-up and registers its collections.
    void installPayload(const Instora::Core::VendorConfigPayload &payload, const QString &name)
    {
        ResourceCollection config(QByteArray("config"));
        // The resource name is fixed, whatever the file on disk is called: "v2-installer.json" is
        // stored as "vendorconfig.json".
        config.appendResource(QSharedPointer<Resource>::create(
            writeFile(name + QStringLiteral(".json"), payload.configJson), QByteArray("vendorconfig.json")));
        for (auto it = payload.assetFiles.cbegin(); it != payload.assetFiles.cend(); ++it)
            config.appendResource(QSharedPointer<Resource>::create(it.value(), it.key().toUtf8()));
        ResourceCollectionManager manager;
        manager.insertCollection(config);

        QFile installer(path(name));
        QVERIFY(installer.open(QIODevice::WriteOnly));
        installer.write("#!/bin/sh stub bytes\n");
        BinaryContent::writeBinaryContent(&installer, manager, InstallerMarker, PayloadCookie);
        // Closing flushes the written bytes before the same file is opened for reading.
        installer.close();

        QVERIFY(installer.open(QIODevice::ReadOnly));
        ResourceCollectionManager read;
        BinaryContent::readBinaryContent(&installer, &read, nullptr, PayloadCookie);
        // The resources registered here are ranges of the installer file, so that file must stay
        // in m_dir for as long as they may still be opened.
        BinaryFormatEngineHandler::instance()->registerResources(read.collections());
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void nothingEmbedded()
    {
        QTest::ignoreMessage(QtDebugMsg, "No vendor configuration embedded; using defaults.");
        QVERIFY(!VendorConfig::fromEmbedded());
    }

    void unusableEmbeddedVersion()
    {
        Instora::Core::VendorConfigPayload payload;
        payload.configJson = R"({"formatVersion": 2, "product": {"name": "X"}})";
        installPayload(payload, QStringLiteral("v2-installer"));
        // ignoreMessage() also fails the test when the text does not arrive, so the refusal has to
        // be reported as well as returned.
        QTest::ignoreMessage(QtWarningMsg, "Vendor configuration: Vendor configuration is version 2, "
                                           "but this build understands only up to version 1.");
        QVERIFY(!VendorConfig::fromEmbedded());
    }

    void readsBackWhatWasEmbedded()
    {
        const QByteArray iconBytes(5000, 'I');
        const QString icon = writeFile(QStringLiteral("Logo.png"), iconBytes);
        const QString bundleIcon = writeFile(QStringLiteral("App.icns"), "icns bytes");
        // Both icons are written to the configuration's own folder first, since its asset names
        // are relative.
        const QString source = writeFile(QStringLiteral("vendorconfig.json"), QByteArray(R"({ "formatVersion": 1, "product": {"name": "Acme Studio", "vendor": "Acme", "version": "2.0"}, "texts": {"windowTitle": "Install %1"}, "assets": {"icon": "Logo.png", "bundleIcon": "App.icns"}, "install": {"defaultTargetDir": "@HomeDir@/Acme", "bundleServiceTools": false}})"));
        QStringList errors;
        const auto original = VendorConfig::fromFile(source, VendorConfig::Strict, &errors);
        QVERIFY2(original, qPrintable(errors.join(u'\n')));

        installPayload(original->embedPayload(), QStringLiteral("acme-installer"));
        // The embedded copy is relaxed: its "installer://" asset paths are fine.
        const auto embedded = VendorConfig::fromEmbedded(&errors);
        QVERIFY(embedded);
        QVERIFY(errors.isEmpty());
        // Assets are stored under their role with the suffix of the source: "Logo.png" becomes
        // "icon.png" and "App.icns" becomes "bundleIcon.icns".
        QCOMPARE(embedded->assetPath(VendorConfig::Icon), QStringLiteral("installer://config/icon.png"));
        QCOMPARE(embedded->assetPath(VendorConfig::BundleIcon), QStringLiteral("installer://config/bundleIcon.icns"));
        QCOMPARE(embedded->assetData(VendorConfig::Icon), iconBytes);
        QCOMPARE(embedded->assetData(VendorConfig::BundleIcon), QByteArray("icns bytes"));

        // Equal to the original except for the asset paths.
        QJsonObject expected = original->toJson();
        QJsonObject actual = embedded->toJson();
        expected.remove(QStringLiteral("assets"));
        actual.remove(QStringLiteral("assets"));
        QCOMPARE(QJsonDocument(actual).toJson(), QJsonDocument(expected).toJson());
        QCOMPARE(embedded->text(VendorConfig::WindowTitle), QStringLiteral("Install %1"));
        QVERIFY(!embedded->bundleServiceTools());

        // Embedding the embedded copy again carries nothing new: its assets are already there.
        QVERIFY(embedded->embedPayload().assetFiles.isEmpty());
    }
};

INSTORA_TEST_MAIN(TestEmbeddedVendorConfig)
#include "tst_embeddedvendorconfig.moc"
