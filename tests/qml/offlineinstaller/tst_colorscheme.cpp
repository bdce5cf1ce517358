// The wizard's colour scheme: the environment override, and the desktop portal's
// setting over D-Bus (a private bus with a stand-in portal), read at start and followed.

#include "guitestsupport.h"

#include "app/colorscheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>

#include <atomic>
#include <QStandardPaths>
#include <QThread>

using namespace Instora;
using Scheme = App::ColorScheme::Scheme;

namespace {

// Answers Read("org.freedesktop.appearance", "color-scheme") as the portal does, with the
// value wrapped twice.
class StandInPortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // Atomic because the test thread sets it while Read runs on the portal's thread.
    std::atomic<uint> value{0};
    std::atomic<int> reads{0};

public slots:
    QDBusVariant Read(const QString &nameSpace, const QString &key)
    {
        ++reads;
        if (nameSpace != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme"))
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
        // The conversion loads the atomic as a plain uint, the type the D-Bus reply has to carry.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(uint(value))));
    }
};

const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

} // namespace

// Qt Test runs the slots in the order they are declared, and noPortal has to stay first: override
// publishes the portal, and it then stays on the bus until cleanupTestCase.
class ColorSchemeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    // Runs before each data row too. The variable wins over the portal, so a value left by
    // override or writable would hide what a later test sets on the portal.
    void init() { qunsetenv("ORVO_COLOR_SCHEME"); }

    void noPortal();
    void override_data();
    void override();
    void portal_data();
    void portal();
    void portalChangeFollowed();
    void writable();

private:
    void publishPortal();
    void withdrawPortal();

    QProcess m_bus;
    QThread m_portalThread;
    StandInPortal *m_portal = nullptr;
    // Set only once the connection, the object and the service name are all in place; it lets
    // publishPortal be called by every test that needs the portal, with only the first call doing
    // the work.
    bool m_published = false;
};

void ColorSchemeTest::initTestCase()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    // A skip here skips all the tests of the class, as none can do without the private bus.
    if (daemon.isEmpty())
        QSKIP("dbus-daemon is not installed");
    // With --nofork the daemon stays the direct child of m_bus, so killing m_bus ends it. The
    // address goes to standard output, where it is read as one line below.
    m_bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                         QStringLiteral("--print-address=1")});
    QVERIFY(m_bus.waitForStarted());
    QTRY_VERIFY(m_bus.canReadLine());
    const QByteArray address = m_bus.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    // Before anything here touches the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // Qt opens the session connection on first use and keeps it, so this call ties the whole
    // process to the private bus.
    QVERIFY(QDBusConnection::sessionBus().isConnected());

    // The portal lives on its own connection and thread, so the scheme's blocking call
    // from this thread gets its answer.
    m_portal = new StandInPortal;
    m_portal->moveToThread(&m_portalThread);
    m_portalThread.start();
}

// Also copes with an initTestCase that stopped early: nothing is published then, waiting for a
// thread that never started returns at once, and deleting a null portal does nothing.
void ColorSchemeTest::cleanupTestCase()
{
    withdrawPortal();
    m_portalThread.quit();
    m_portalThread.wait();
    // Deleted only after its thread has ended, so no Read can still be running on it.
    delete m_portal;
    m_bus.kill();
    m_bus.waitForFinished();
}

// A failed QVERIFY leaves this helper only. The calling test goes on, with m_published still
// false, and the failure is recorded.
void ColorSchemeTest::publishPortal()
{
    if (m_published)
        return;
    // A second connection under its own name, apart from sessionBus(). withdrawPortal and
    // portalChangeFollowed get it back by that name.
    QDBusConnection portal = QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                                                           QStringLiteral("portal"));
    QVERIFY(portal.isConnected());
    // The object comes before the service name, so whoever sees the name on the bus finds the
    // object answering. withdrawPortal goes the other way round.
    QVERIFY(portal.registerObject(PortalPath, m_portal, QDBusConnection::ExportAllSlots));
    QVERIFY(portal.registerService(PortalService));
    m_published = true;
}

void ColorSchemeTest::withdrawPortal()
{
    if (!m_published)
        return;
    QDBusConnection portal(QStringLiteral("portal"));
    portal.unregisterService(PortalService);
    portal.unregisterObject(PortalPath);
    m_published = false;
}

void ColorSchemeTest::override_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<uint>("portalValue");
    QTest::addColumn<Scheme>("expected");
    // The portal prefers dark throughout; a valid override wins over it.
    QTest::newRow("light") << QByteArray("light") << 1u << Scheme::Light;
    // The portal says 2, light, here, so Dark can only come from the override.
    QTest::newRow("dark") << QByteArray("dark") << 2u << Scheme::Dark;
    // "unknown" is a valid override of its own: the portal's 2 would give Light. "purple" below is
    // none, so the portal's 1 gives Dark.
    QTest::newRow("unknown") << QByteArray("unknown") << 2u << Scheme::Unknown;
    QTest::newRow("blanks and case") << QByteArray(" Light ") << 1u << Scheme::Light;
    QTest::newRow("no scheme: the portal decides") << QByteArray("purple") << 1u << Scheme::Dark;
}

void ColorSchemeTest::override()
{
    QFETCH(QByteArray, value);
    QFETCH(uint, portalValue);
    QFETCH(Scheme, expected);
    publishPortal();
    // Set before the scheme is built, because the result is compared straight after construction,
    // with no event loop run in between.
    m_portal->value = portalValue;
    qputenv("ORVO_COLOR_SCHEME", value);
    App::ColorScheme scheme;
    QCOMPARE(scheme.scheme(), expected);
}

void ColorSchemeTest::portal_data()
{
    QTest::addColumn<bool>("published");
    QTest::addColumn<uint>("value");
    QTest::addColumn<Scheme>("expected");
    QTest::newRow("prefers dark") << true << 1u << Scheme::Dark;
    QTest::newRow("prefers light") << true << 2u << Scheme::Light;
    QTest::newRow("no preference") << true << 0u << Scheme::Unknown;
    // Only 1 and 2 name a scheme; 7 is treated like 0 instead of being taken for either.
    QTest::newRow("value out of range") << true << 7u << Scheme::Unknown;
}

void ColorSchemeTest::portal()
{
    QFETCH(bool, published);
    QFETCH(uint, value);
    QFETCH(Scheme, expected);
    QVERIFY(published);
    publishPortal();
    m_portal->value = value;
    App::ColorScheme scheme;
    QCOMPARE(scheme.scheme(), expected);
}

// Runs before any test publishes the portal: Unknown, at once rather than after a wait.
void ColorSchemeTest::noPortal()
{
    QElapsedTimer clock;
    clock.start();
    App::ColorScheme scheme;
    QCOMPARE(scheme.scheme(), Scheme::Unknown);
    // The limit is far below the default D-Bus reply timeout of 25 seconds, so a call that waits
    // for an absent portal fails here.
    QVERIFY2(clock.elapsed() < 200, qPrintable(QString::number(clock.elapsed())));
}

void ColorSchemeTest::portalChangeFollowed()
{
    publishPortal();
    m_portal->value = 1;
    App::ColorScheme scheme;
    QCOMPARE(scheme.scheme(), Scheme::Dark);
    QSignalSpy changed(&scheme, &App::ColorScheme::schemeChanged);
    // Qt's D-Bus learns who owns the portal's name after the subscription, asynchronously;
    // a signal before that is not matched to the subscription.
    QTest::qWait(300);

    auto settingChanged = [](const QString &nameSpace, const QString &key, const QVariant &value) {
        QDBusMessage signal = QDBusMessage::createSignal(PortalPath, QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        // The value is wrapped once for the signal, while Read wraps its answer twice, so the
        // scheme has to unwrap both forms.
        signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
        QVERIFY(QDBusConnection(QStringLiteral("portal")).send(signal));
    };
    // Another setting, and a value of another type, change nothing.
    settingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2u);
    settingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QStringLiteral("2"));
    // The portal's own value stays 1, so Light has to come from the signal's argument; reading the
    // portal again would give Dark.
    settingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 2u);
    QTRY_COMPARE(scheme.scheme(), Scheme::Light);
    QCOMPARE(changed.count(), 1);
}

void ColorSchemeTest::writable()
{
    // The override fixes the start at Dark whatever the portal says, which makes the first
    // setScheme a repeat of the current value and the second a real change.
    qputenv("ORVO_COLOR_SCHEME", "dark");
    App::ColorScheme scheme;
    QSignalSpy changed(&scheme, &App::ColorScheme::schemeChanged);
    scheme.setScheme(Scheme::Dark);
    QCOMPARE(changed.count(), 0);
    scheme.setScheme(Scheme::Light);
    QCOMPARE(changed.count(), 1);
    // Reads through the meta-object, the way a QML binding reaches the property.
    QCOMPARE(scheme.property("scheme").value<Scheme>(), Scheme::Light);
}

INSTORA_GUI_TEST_MAIN(ColorSchemeTest)
#include "tst_colorscheme.moc"
