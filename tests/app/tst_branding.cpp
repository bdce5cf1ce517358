// The branding singleton, its image cache and image provider, and the build information.

#include "app/branding.h"
#include "appkit.h"
#include "guitestsupport.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <latch>
#include <memory>

using namespace Instora;
using namespace Instora::Test;

namespace {

// Reads App::Branding, its image provider and App::BuildInfo back through their public calls. Most
// tests write asset files into a temporary folder, make the resulting configuration active for the
// whole process and then ask for URLs, images or texts. Images are decoded on first use and the
// result, even a failed one, is kept per configuration, so a LogRecorder has to exist before the
// first read to count the warning.
const QString BuiltIn = QStringLiteral("qrc:/qt/qml/OfflineInstaller/images/AppIconsOW.svg");

} // namespace

class tst_Branding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The active configuration is static and would outlive a test, so it goes back to the defaults
    // before each function and each data row.
    void init() { App::Branding::setActiveConfig(Core::VendorConfig::defaults()); }

    // How an asset file is read: by its suffix in any letter case, by content when the
    // suffix lies or is missing, and the built-in icon with one warning when nothing reads it.
    void decode_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("decodes");
        const QByteArray png = imageBytes(QSize(40, 40), "PNG");
        QTest::newRow("upper-case suffix") << "icon" << "logo.PNG" << png << true;
        QTest::newRow("png bytes named jpg") << "icon" << "logo.jpg" << png << true;
        QTest::newRow("no suffix") << "headerIcon" << "logo" << png << true;
        // JPEG is lossy, which is no trouble here: decode() compares the size of the picture and
        // never its pixels.
        QTest::newRow("jpeg bytes named png") << "headerIcon" << "logo.png" << imageBytes(QSize(40, 40), "JPG")
                                              << true;
        QTest::newRow("garbage") << "headerIcon" << "logo.png" << QByteArray("not an image at all") << false;
        // Writing zero bytes still counts as success in vendorConfigWith(), so this row gets as
        // far as the decoder and fails there.
        QTest::newRow("empty file") << "icon" << "logo.svg" << QByteArray() << false;
    }

    void decode()
    {
        QFETCH(QString, key);
        QFETCH(QString, fileName);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, decodes);
        QTemporaryDir folder;
        // Setting the configuration comes before the recorder starts, yet the garbage rows expect
        // a warning: the file is decoded by the first read, not here.
        App::Branding::setActiveConfig(vendorConfigWith(folder.path(), {{key, fileName, bytes}}));
        const Core::VendorConfig::Asset asset =
            key == QLatin1String("icon") ? Core::VendorConfig::Icon : Core::VendorConfig::HeaderIcon;

        LogRecorder log;
        App::Branding branding;
        const QUrl url = asset == Core::VendorConfig::Icon ? branding.iconUrl() : branding.headerIconUrl();
        App::BrandingImageProvider provider;
        // A size no image can have, so that the failing rows can tell "left untouched" from "set
        // to empty".
        QSize size(-7, -7);
        const QImage served = provider.requestImage(key, &size, QSize());

        const QStringList warnings = log.linesContaining(QStringLiteral("Cannot decode vendor asset"));
        if (decodes) {
            // The end of the URL is the id the provider takes, which is why the same key serves
            // for both.
            QCOMPARE(url, QUrl(QStringLiteral("image://branding/") + key));
            QCOMPARE(served.size(), QSize(40, 40));
            QCOMPARE(size, QSize(40, 40));
            QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
        } else {
            QCOMPARE(url, QUrl(BuiltIn));
            QVERIFY(served.isNull());
            QCOMPARE(size, QSize(-7, -7));
            // Once over the URL and the provider's request together, naming the file.
            QCOMPARE(warnings.size(), 1);
            QVERIFY2(warnings.first().startsWith("orvo.installer.core: Cannot decode vendor asset \"" + folder.path()
                                                 + "/" + fileName + "\""),
                     qPrintable(warnings.first()));
        }
        // The other asset is not configured: the built-in icon, without a word.
        const QUrl other = asset == Core::VendorConfig::Icon ? branding.headerIconUrl() : branding.iconUrl();
        QCOMPARE(other, QUrl(BuiltIn));
        // Asking for the unconfigured asset must not add a line: the count stays 1 after a failed
        // decode and 0 after a good one.
        QCOMPARE(log.linesContaining(QStringLiteral("Cannot decode")).size(), decodes ? 0 : 1);
    }

    // The fallback is a real picture.
    void builtInIcon()
    {
        // Dropping the three letters "qrc" turns the URL into ":/qt/qml/…", the form of a resource
        // path that QImage opens.
        const QImage image(QUrl(BuiltIn).toString().mid(3));
        QCOMPARE(image.size(), QSize(64, 64));
        QVERIFY(!image.isNull());
        // An image of the right size could still be wholly transparent, so the centre pixel has to
        // show something.
        QVERIFY(qAlpha(image.pixel(32, 32)) > 0);
    }

    // The source is 40x40 in each row. Two positive sides are taken literally, so 64x32 stretches
    // the square instead of keeping its shape; a zero or negative side drops the whole request,
    // and 64x0 gives 40x40 rather than 64x64.
    void requestedSize_data()
    {
        QTest::addColumn<QSize>("requested");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("64x32 of a square") << QSize(64, 32) << QSize(64, 32);
        QTest::newRow("0x0") << QSize(0, 0) << QSize(40, 40);
        QTest::newRow("width only") << QSize(64, 0) << QSize(40, 40);
        QTest::newRow("height only") << QSize(-1, 20) << QSize(40, 40);
        QTest::newRow("larger") << QSize(100, 80) << QSize(100, 80);
    }

    void requestedSize()
    {
        QFETCH(QSize, requested);
        QFETCH(QSize, expected);
        QTemporaryDir folder;
        App::Branding::setActiveConfig(
            vendorConfigWith(folder.path(), {{"headerIcon", "logo.png", imageBytes(QSize(40, 40), "PNG")}}));
        App::BrandingImageProvider provider;
        QSize size;
        const QImage image = provider.requestImage(QStringLiteral("headerIcon"), &size, requested);
        QCOMPARE(image.size(), expected);
        // The size handed back is that of the source picture, whatever was requested: 100x80
        // yields an image of 100x80 but still reports 40x40.
        QCOMPARE(size, QSize(40, 40));
        // No size pointer is fine too.
        QCOMPARE(provider.requestImage(QStringLiteral("headerIcon"), nullptr, requested).size(), expected);
    }

    // Ids are matched by letter case: "icon" is an asset, "Icon" is not. The caller's size stays
    // as it was, and the log names the id that was asked for.
    void unknownImageId()
    {
        LogRecorder log;
        App::BrandingImageProvider provider;
        QSize size(3, 3);
        QVERIFY(provider.requestImage(QStringLiteral("Icon"), &size, QSize(10, 10)).isNull());
        QCOMPARE(size, QSize(3, 3));
        QCOMPARE(log.linesContaining(QStringLiteral("No vendor image named \"Icon\"")).size(), 1);
    }

    // The image-loading thread and the main thread may ask together: one decode.
    void concurrentRequestsDecodeOnce()
    {
        QTemporaryDir folder;
        App::Branding::setActiveConfig(vendorConfigWith(folder.path(), {{"icon", "logo.png", "garbage"}}));
        LogRecorder log;
        // Holds each thread until all four have arrived, so that the requests overlap; started one
        // by one, the first might be done before the last begins.
        std::latch start(4);
        QList<QThread *> threads;
        for (int i = 0; i < 4; ++i) {
            threads.append(QThread::create([&start] {
                start.arrive_and_wait();
                // Each thread has its own provider, so a single decode can only come from state
                // the providers share. Undecodable bytes make the decodes countable, one warning
                // for each attempt.
                App::BrandingImageProvider provider;
                provider.requestImage(QStringLiteral("icon"), nullptr, QSize());
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // The wait has a limit, so a deadlock in the cache fails the test instead of hanging
            // it.
            QVERIFY(thread->wait(10000));
            delete thread;
        }
        QCOMPARE(log.linesContaining(QStringLiteral("Cannot decode vendor asset")).size(), 1);
    }

    // A new configuration never serves the previous one's images.
    void newConfigurationForgetsImages()
    {
        QTemporaryDir first;
        QTemporaryDir second;
        App::Branding::setActiveConfig(
            vendorConfigWith(first.path(), {{"icon", "a.png", imageBytes(QSize(8, 8), "PNG", Qt::red)}}));
        // This read puts the red image into the cache; without it the blue check below could not
        // catch a stale entry. PNG keeps colours exactly, so single pixels can be compared.
        QCOMPARE(App::Branding::assetImage(Core::VendorConfig::Icon).pixelColor(1, 1), QColor(Qt::red));
        App::Branding::setActiveConfig(
            vendorConfigWith(second.path(), {{"icon", "b.png", imageBytes(QSize(8, 8), "PNG", Qt::blue)}}));
        QCOMPARE(App::Branding::assetImage(Core::VendorConfig::Icon).pixelColor(1, 1), QColor(Qt::blue));
    }

    // Texts come from the active configuration, the defaults filled with the product name.
    void texts()
    {
        QTemporaryDir folder;
        // Only the window title is given. The other texts fall back to their defaults, and the
        // storage hint's default is empty.
        App::Branding::setActiveConfig(
            vendorConfigWith(folder.path(), {}, QJsonObject{{"windowTitle", "Own Title"}}));
        App::Branding branding;
        QCOMPARE(branding.windowTitle(), QStringLiteral("Own Title"));
        QCOMPARE(branding.productName(), QStringLiteral("Fixture Product"));
        QCOMPARE(branding.vendorName(), QStringLiteral("Fixture Vendor"));
        QCOMPARE(branding.finishedTitle(), QStringLiteral("Fixture Product installed"));
        QCOMPARE(branding.launchLabel(), QStringLiteral("Open Fixture Product"));
        QCOMPARE(branding.storageHint(), QString());
    }

    void buildDate_data()
    {
        QTest::addColumn<QByteArray>("compiler");
        QTest::addColumn<QString>("shown");
        QTest::newRow("two-digit day") << QByteArray("Oct 26 2026") << "2026-10-26";
        // The compiler's __DATE__ pads a one-digit day with a space, hence the two blanks before
        // the 5.
        QTest::newRow("padded day") << QByteArray("Jan  5 2027") << "2027-01-05";
        // Text that is no date is passed on, trimmed and with inner runs of blanks reduced to one.
        QTest::newRow("unreadable") << QByteArray("  Foo  5 2027 ") << "Foo 5 2027";
    }

    void buildDate()
    {
        QFETCH(QByteArray, compiler);
        QFETCH(QString, shown);
        QCOMPARE(App::BuildInfo::formatBuildDate(compiler.constData()), shown);
        App::BuildInfo info;
        // The real build date differs from build to build, so only its shape is checked; the exact
        // conversion is tested on the fixed strings above.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d$")).match(info.buildDate()).hasMatch(),
                 qPrintable(info.buildDate()));
        // Compared literally, so a change of the version has to be made here as well.
        QCOMPARE(info.version(), QStringLiteral("1.0.0 beta 1"));
    }
};

INSTORA_GUI_TEST_MAIN(tst_Branding)
#include "tst_branding.moc"
