// The real wizard window on small screens at the scale factors laptops use: each screen
// in a child process of its own, on the offscreen platform configured with the screen's
// device pixels and its DPI. The child walks Welcome, sign-in, licence and the install
// page and prints what it sees as "key value" lines; the parent checks that the window
// lies on the screen's available area, that every page's Continue lies inside the
// window, that the licence box reached with Tab on the short page scrolls into view, and
// that the install page draws nothing over anything else; that the welcome page opens
// with its folder field in view, and that the finished page with five launch entries
// keeps its outcome in view.

#include "guitestsupport.h"
#include "wizardharness.h"
#include "wizardtestsupport.h"

#include "app/oidcaccountmodel.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickStyle>
#include <QtQuickTest/quicktest.h>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

using namespace Instora;
using namespace Instora::Test;

namespace {

QByteArray rectLine(const QRectF &rect)
{
    return QByteArray::number(rect.x()) + ' ' + QByteArray::number(rect.y()) + ' ' + QByteArray::number(rect.width())
           + ' ' + QByteArray::number(rect.height());
}

QRectF rectFrom(const QByteArray &line)
{
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 4)
        return QRectF();
    return QRectF(parts[0].toDouble(), parts[1].toDouble(), parts[2].toDouble(), parts[3].toDouble());
}

// An item's rectangle on the screen, in the screen's logical pixels.
QRectF onScreen(QQuickItem *item)
{
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return scene.translated(item->window()->position());
}

bool pageIs(WizardHarness &harness, const char *name)
{
    return QTest::qWaitFor([&] {
        QQuickItem *page = harness.currentPage();
        return page && page->objectName() == QLatin1String(name);
    }, 20000);
}

// The footer's Continue on the current page, once it can be pressed.
QQuickItem *readyContinue(WizardHarness &harness)
{
    QQuickItem *next = nullptr;
    const bool ready = QTest::qWaitFor([&] {
        next = harness.item(QStringLiteral("continueButton"));
        return next && next->isVisible() && next->isEnabled();
    }, 20000);
    return ready ? next : nullptr;
}

// "--wizard-screen <installer>": the child, on the screen its environment configures.
int wizardScreen(int argc, char **argv)
{
    IsolatedEnvironment environment;
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    WizardHarness harness;
    QString error;
    if (!harness.start(QString::fromLocal8Bit(argv[2]), &error)) {
        printLine("start-failed " + error.toUtf8());
        return 2;
    }
    RecordingMercle mercle;
    QQuickWindow *window = harness.loadWizard(&mercle);
    if (!window || !QTest::qWaitForWindowExposed(window))
        return 2;
    printLine("available " + rectLine(window->screen()->availableGeometry()));
    printLine("window " + rectLine(window->geometry()));
    printLine("minimum " + QByteArray::number(window->minimumWidth()) + ' '
              + QByteArray::number(window->minimumHeight()));
    if (!QTest::qWaitFor([&] {
            QQuickItem *overlay = harness.item(QStringLiteral("loadingOverlay"));
            return overlay && !overlay->isVisible();
        }, 20000)) {
        printLine("stuck-loading");
        return 3;
    }

    // The welcome page opens on its folder field, scrolled into view.
    QQuickItem *field = harness.item(QStringLiteral("targetDirInput"));
    if (!field || !QTest::qWaitFor([&] { return field->hasActiveFocus(); }, 20000)) {
        printLine("welcome-field-unfocused");
        return 3;
    }
    if (QQuickItem *column = harness.item(QStringLiteral("welcomeColumn")))
        QQuickTest::qWaitForPolish(column);
    QTest::qWait(50);
    printLine("welcome-area " + rectLine(onScreen(harness.item(QStringLiteral("contentArea")))));
    printLine("welcome-field " + rectLine(onScreen(field)));

    // Each page's Continue, pressed with the mouse where it is drawn: a button outside
    // the window could not be reached.
    const char *pages[] = {"welcomePage", "loginPage", "licensePage"};
    for (const char *name : pages) {
        if (!pageIs(harness, name)) {
            printLine(QByteArray("stuck-before ") + name);
            return 3;
        }
        if (qstrcmp(name, "loginPage") == 0) {
            auto *account = harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
            if (account && account->state() != App::OidcAccountModel::State::LoggedIn)
                account->handleLoginSucceeded(QStringLiteral("ada@example.org"));
        }
        if (qstrcmp(name, "licensePage") == 0) {
            // On a short window the box lies below the visible part. Reached with Tab, as
            // on a keyboard, it must show in full.
            QQuickItem *area = harness.item(QStringLiteral("contentArea"));
            QQuickItem *accept = harness.item(QStringLiteral("acceptLicenseCheckBox"));
            if (!area || !accept)
                return 3;
            for (int tabs = 0; tabs < 12 && !accept->hasActiveFocus(); ++tabs)
                QTest::keyClick(window, Qt::Key_Tab);
            printLine(accept->hasActiveFocus() ? "accept-focus 1" : "accept-focus 0");
            QQuickTest::qWaitForPolish(area);
            printLine("licence-area " + rectLine(onScreen(area)));
            printLine("accept " + rectLine(onScreen(accept)));
            QTest::keyClick(window, Qt::Key_Space);
            // What the install page shows stays until the test has read it.
            harness.relay()->setHeld(true);
        }
        QQuickItem *next = readyContinue(harness);
        if (!next) {
            printLine(QByteArray("no-continue ") + name);
            return 3;
        }
        printLine(QByteArray("continue-") + name + ' ' + rectLine(onScreen(next)));
        harness.clickItem(next);
    }
    if (!pageIs(harness, "installPage")) {
        printLine("stuck-before installPage");
        return 3;
    }
    QQuickItem *page = harness.currentPage();
    if (QQuickItem *column = harness.item(QStringLiteral("contentColumn")))
        QQuickTest::qWaitForPolish(column);
    printLine("install-page " + rectLine(onScreen(page)));
    for (const char *name : {"titleText", "progressBar", "percentText", "phaseText", "contentArea"}) {
        QQuickItem *item = harness.item(QString::fromLatin1(name));
        printLine(QByteArray("install-") + name + ' ' + (item && item->isVisible() ? rectLine(onScreen(item)) : "none"));
    }

    // The finished page of an installation that declared five launch entries, shown as
    // the window shows it.
    QQmlExpression push(qmlContext(window), window,
                        QStringLiteral("stackView.push(finishedPage, { launchDirectives: [0, 1, 2, 3, 4].map(i => "
                                       "({ uri: \"https://example.com/\" + i, type: 1, args: [], order: i, "
                                       "label: \"Open example.com\" })) })"));
    push.evaluate();
    if (push.hasError() || !pageIs(harness, "finishedPage")) {
        printLine("stuck-before finishedPage " + push.error().toString().toUtf8());
        return 3;
    }
    if (QQuickItem *column = harness.item(QStringLiteral("contentColumn")))
        QQuickTest::qWaitForPolish(column);
    for (const char *name : {"contentArea", "titleText", "messageText", "closeButton", "launchButton_0", "launchButton_4"}) {
        QQuickItem *item = harness.item(QString::fromLatin1(name));
        printLine(QByteArray("finished-") + name + ' ' + (item && item->isVisible() ? rectLine(onScreen(item)) : "none"));
    }
    harness.unloadWizard();
    return 0;
}

const RawEntry wizardScreenEntry("--wizard-screen", wizardScreen);

} // namespace

class WizardScreenTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void fitsTheScreen_data();
    void fitsTheScreen();

private:
    QTemporaryDir m_dir;
};

void WizardScreenTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

void WizardScreenTest::fitsTheScreen_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("dpi");       // 96 is a scale of 1
    QTest::addColumn<QSize>("logical"); // what the scale leaves of the screen
    QTest::newRow("1366x768 at 1.5") << 1366 << 768 << 144 << QSize(911, 512);
    QTest::newRow("1366x768 at 2") << 1366 << 768 << 192 << QSize(683, 384);
    QTest::newRow("1280x800 at 2") << 1280 << 800 << 192 << QSize(640, 400);
}

void WizardScreenTest::fitsTheScreen()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, dpi);
    QFETCH(QSize, logical);

    const QJsonObject screen{{"name", "laptop"}, {"x", 0}, {"y", 0}, {"width", width}, {"height", height},
                             {"logicalDpi", dpi}, {"logicalBaseDpi", 96}};
    const QString config = m_dir.filePath(QStringLiteral("screen-%1.json").arg(QTest::currentDataTag()));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"screens", QJsonArray{screen}}}).toJson());
    file.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--wizard-screen"), QStringLiteral(INSTORA_DEMO_INSTALLER)});
    QVERIFY(child.waitForStarted(10000));
    if (!child.waitForFinished(120000)) {
        child.kill();
        child.waitForFinished();
    }
    const QByteArray err = child.readAllStandardError();
    QMap<QByteArray, QByteArray> lines;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        const qsizetype space = line.indexOf(' ');
        if (space > 0)
            lines.insert(line.left(space), line.mid(space + 1));
    }
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QString::fromUtf8(lines.keys().join(' ') + '\n' + err.right(4000))));
    QVERIFY(!err.contains("AddressSanitizer"));

    const QRectF available = rectFrom(lines.value("available"));
    QCOMPARE(available.size().toSize(), logical);
    const QRectF window = rectFrom(lines.value("window"));
    QVERIFY2(available.contains(window), lines.value("window").constData());
    const QList<QByteArray> minimum = lines.value("minimum").split(' ');
    QVERIFY(minimum.value(0).toInt() <= window.width() && minimum.value(1).toInt() <= window.height());
    // The folder field shows in the welcome page's scrolling area as the page opens.
    const QRectF welcomeArea = rectFrom(lines.value("welcome-area"));
    QVERIFY2(window.contains(welcomeArea), lines.value("welcome-area").constData());
    QVERIFY2(welcomeArea.contains(rectFrom(lines.value("welcome-field"))),
             (lines.value("welcome-field") + " outside " + lines.value("welcome-area")).constData());
    for (const QByteArray key : {"continue-welcomePage", "continue-loginPage", "continue-licensePage"}) {
        const QRectF button = rectFrom(lines.value(key));
        QVERIFY2(!button.isEmpty(), key.constData());
        QVERIFY2(window.contains(button), (key + ' ' + lines.value(key)).constData());
    }
    QCOMPARE(lines.value("accept-focus"), QByteArray("1"));
    const QRectF licenceArea = rectFrom(lines.value("licence-area"));
    QVERIFY2(window.contains(licenceArea), lines.value("licence-area").constData());
    QVERIFY2(licenceArea.contains(rectFrom(lines.value("accept"))), lines.value("accept").constData());

    // The install page: the column from the title down, each below the one before,
    // inside the scrolling area.
    const QRectF area = rectFrom(lines.value("install-contentArea"));
    QVERIFY(window.contains(area));
    qreal bottom = area.top();
    for (const QByteArray key : {"install-titleText", "install-progressBar", "install-percentText", "install-phaseText"}) {
        const QRectF item = rectFrom(lines.value(key));
        QVERIFY2(!item.isEmpty(), key.constData());
        QVERIFY2(item.top() >= bottom, (key + " at " + lines.value(key) + " overlaps what ends at "
                                        + QByteArray::number(bottom)).constData());
        QVERIFY2(item.left() >= area.left() && item.right() <= area.right(), (key + ' ' + lines.value(key)).constData());
        bottom = item.bottom();
    }

    // The finished page with five launch entries: its outcome, title and message, in its
    // visible area above the footer; Close and the first launch button in the window; the
    // last launch button somewhere on the page (the area scrolls to it).
    const QRectF finishedArea = rectFrom(lines.value("finished-contentArea"));
    QVERIFY2(window.contains(finishedArea), lines.value("finished-contentArea").constData());
    for (const QByteArray key : {"finished-titleText", "finished-messageText"}) {
        QVERIFY2(finishedArea.contains(rectFrom(lines.value(key))),
                 (key + ' ' + lines.value(key) + " outside " + lines.value("finished-contentArea")).constData());
    }
    for (const QByteArray key : {"finished-closeButton", "finished-launchButton_0"})
        QVERIFY2(window.contains(rectFrom(lines.value(key))), (key + ' ' + lines.value(key)).constData());
    QVERIFY2(!rectFrom(lines.value("finished-launchButton_4")).isEmpty(), lines.value("finished-launchButton_4").constData());
}

INSTORA_GUI_TEST_MAIN(WizardScreenTest)
#include "tst_wizardscreen.moc"
