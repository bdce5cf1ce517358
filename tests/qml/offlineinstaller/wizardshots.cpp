// Drives the real wizard through its welcome and login states for screenshots, on a
// real display (run it under xvfb-run; scripts/wizard-screenshot does). It registers an
// installer's payload, runs the in-process service and the UI controller's run on the
// real Main.qml, moves through the states by object name with QTest's events, grabs the
// X root window with ImageMagick's `import` in each state and samples colours at item
// positions into report.txt. Not part of the product.
//   wizard_screenshots --installer FILE --out DIR --mode dark|light
//                      [--geometry-only | --unreachable | --run success|failure]

#include "fakeissuer.h"
#include "authtestsupport.h"
#include "testsupport.h"
#include "wizardharness.h"

#include "app/colorscheme.h"
#include "app/oidcaccountmodel.h"
#include "app/uicontroller.h"
#include "core/vendorconfig.h"
#include "service/servicemanager.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QFont>
#include <QImage>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTcpServer>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <functional>

using namespace Instora;
using namespace Instora::Test;

namespace {

// Runs a queue of timed steps against the live wizard. plan() or planRun() fills the queue and
// next() takes one step at a time, so the application's event loop keeps turning between them. A
// step usually acts at its end and the following step photographs and checks the outcome, which
// makes the order and the delays part of the test. Checks go through check(), which counts
// failures, and the count decides the exit code once the queue is empty. attachWizardWindow() has
// to run first, because item lookups, colour roles and clicks all work on the attached window.
class Shots : public QObject
{
public:
    Shots(WizardHarness &harness, const QString &out, const QString &mode, bool geometryOnly, bool unreachable)
        : m_harness(harness)
        , m_out(out)
        , m_mode(mode)
        , m_geometryOnly(geometryOnly)
        , m_unreachable(unreachable)
        , m_report(out + QStringLiteral("/report-") + mode + QStringLiteral(".txt"))
    {
        // The mode is part of the name, so a dark and a light run can share one folder. A second
        // run in the same mode truncates the earlier report.
        m_report.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text);
        // No port is given, so the system picks a free one. The login error step puts that port
        // into its text to find out whether the page loads an image from it.
        m_probe.listen(QHostAddress::LocalHost);
        // Connections are counted and closed without an answer, since only the fact that one
        // arrived matters. The loop drains the queue because one signal may stand for several
        // pending connections.
        connect(&m_probe, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_probe.nextPendingConnection()) {
                ++m_probeConnections;
                socket->close();
                socket->deleteLater();
            }
        });
    }

    // The running count of failed checks. A failed check never stops the run; the remaining steps
    // still go ahead.
    int failures() const { return m_failures; }

    // The steps, each run once the previous one's delay has passed.
    void add(int delayMs, std::function<void()> step) { m_steps.append({delayMs, std::move(step)}); }

    // Each call handles one step and then calls itself from the timer, so a delay counts from the
    // end of the previous step, including the time its screenshot took. For delays of 300 and
    // 1500, the second step starts 1500 ms after the first has returned.
    void next()
    {
        // An empty queue is the normal end: exit code 2 with failed checks, 0 without. Code 3 is
        // kept for a wizard window that never appeared.
        if (m_steps.isEmpty()) {
            line(QStringLiteral("done: %1 failed checks").arg(m_failures));
            QCoreApplication::exit(m_failures ? 2 : 0);
            return;
        }
        // The step leaves the queue before it runs and the lambda holds its own copy, so a step
        // may add to or reorder m_steps while it runs, as waitForFinished() does.
        const auto step = m_steps.takeFirst();
        // The following step is queued only after this one returns. A step that processes events
        // itself, such as the wait for an active window, therefore cannot set off its successor
        // early. Passing this as context drops the timer if the object goes away.
        QTimer::singleShot(step.first, this, [this, step] {
            step.second();
            next();
        });
    }

    void line(const QString &text)
    {
        // The stream is a temporary, so its buffer is written out at the end of the statement and
        // the report is complete up to the last line even if the run is cut short.
        QTextStream(&m_report) << text << '\n';
        QTextStream(stdout) << text << '\n';
    }

    // Failures are only counted and reported here, so callers must still guard any pointer they go
    // on to use after checking it.
    void check(bool ok, const QString &what)
    {
        if (!ok)
            ++m_failures;
        line((ok ? QStringLiteral("ok    ") : QStringLiteral("FAIL  ")) + what);
    }

    // Grabs the X root; the picture is kept for the colour samples that follow.
    void shoot(const QString &name)
    {
        // For mode dark and name 02-welcome this gives dark-02-welcome.png in the output folder.
        const QString file = m_out + QLatin1Char('/') + m_mode + QLatin1Char('-') + name + QStringLiteral(".png");
        // execute() blocks until import has finished, so the wizard does not repaint while the
        // picture is taken. What is on the screen must have been drawn already, which is why
        // actions and their shots sit in separate steps.
        const int code = QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
        check(code == 0 && m_shot.load(file), QStringLiteral("shot %1").arg(file));
    }

    // The colour of the last shot in the middle of an item (or at a point of it).
    QColor sample(QQuickItem *item, QPointF at = QPointF(-1, -1))
    {
        // A missing item or picture gives an invalid colour, which does not equal a valid expected
        // one, so the comparison fails instead of crashing.
        if (!item || m_shot.isNull())
            return QColor();
        // A negative x stands for the middle of the item, so points left of an item cannot be
        // asked for.
        if (at.x() < 0)
            at = QPointF(item->width() / 2, item->height() / 2);
        // The picture covers the whole root window, so the window's position is added to the scene
        // point. An item at scene 20,30 sized 40x20 has its middle at 40,40; with the window at
        // 100,50 pixel 140,90 is read. This takes one picture pixel per scene unit.
        const QPoint p = (item->mapToScene(at) + m_harness.window()->position()).toPoint();
        return m_shot.valid(p) ? m_shot.pixelColor(p) : QColor();
    }

    void checkColour(QQuickItem *item, QPointF at, const QColor &expected, const QString &what)
    {
        // The comparison is exact, without tolerance. Points must lie on a flat fill, away from
        // text and smoothed edges, where blended pixels would differ from the role's colour.
        const QColor seen = sample(item, at);
        check(seen == expected, QStringLiteral("%1: %2 (expected %3)").arg(what, seen.name(), expected.name()));
    }

    // A colour role of the active theme, as the pages read it.
    QColor role(const char *group, const char *name)
    {
        // The helper object is created on first use and kept. Its function reads
        // ThemeManager.colors at each call, so it also gives the new colours after the scheme has
        // been switched.
        if (!m_roles) {
            // The component uses the wizard window's own engine because QML singletons exist once
            // per engine; another engine would have a ThemeManager of its own.
            QQmlComponent component(qmlEngine(m_harness.window()));
            component.setData("import QtQuick\nimport OrvoDesignSystem.Tokens\n"
                              "QtObject { function role(g, n) { return ThemeManager.colors[g][n] } }",
                              QUrl());
            m_roles.reset(component.create());
        }
        QVariant colour;
        // Untyped parameters and the result of a QML function are QVariants to the meta-object
        // system, so the arguments are wrapped and the colour is unpacked afterwards.
        QMetaObject::invokeMethod(m_roles.get(), "role", Q_RETURN_ARG(QVariant, colour),
                                  Q_ARG(QVariant, QString::fromLatin1(group)),
                                  Q_ARG(QVariant, QString::fromLatin1(name)));
        return colour.value<QColor>();
    }

    App::ColorScheme *colorScheme() const
    {
        // The singleton comes from the engine that runs the wizard, so a change to it reaches the
        // pages on the screen.
        QQmlEngine *engine = qmlEngine(m_harness.window());
        return engine->singletonInstance<App::ColorScheme *>(qmlTypeId("OfflineInstaller", 1, 0, "ColorScheme"));
    }

    App::OidcAccountModel *account() const
    {
        // The model is read from the current page's property each time and not stored. Without a
        // page, or on a page that has no such property, the result is null.
        QQuickItem *page = m_harness.currentPage();
        return page ? page->property("oidcAccountModel").value<App::OidcAccountModel *>() : nullptr;
    }

    // Checks shared by several states, run right after shoot() because the colours come from the
    // last picture. A current page is required. The header checks are left out when one of their
    // items is missing, without counting as a failure.
    void frameChecks(const QString &state)
    {
        QQuickWindow *window = m_harness.window();
        QQuickItem *page = m_harness.currentPage();
        // Six units from the left edge at half height is meant to hit bare page background beside
        // the content.
        checkColour(page, QPointF(6, page->height() / 2), role("background", "defaultColor"),
                    state + QStringLiteral(" page background"));
        QQuickItem *indicator = m_harness.item(QStringLiteral("stepIndicator"));
        QQuickItem *logo = m_harness.item(QStringLiteral("headerLogo"));
        QQuickItem *row = indicator ? indicator->findChild<QQuickItem *>(QStringLiteral("stepRow")) : nullptr;
        if (indicator && logo && row) {
            // Both edges are mapped to scene coordinates, since the items have different parents
            // and their own x values could not be compared.
            const qreal rowLeft = row->mapToScene(QPointF(0, 0)).x();
            const qreal logoRight = logo->mapToScene(QPointF(logo->width(), 0)).x();
            check(rowLeft >= logoRight, QStringLiteral("%1 steps clear of the logo (%2 >= %3)")
                                            .arg(state).arg(rowLeft).arg(logoRight));
            QQuickItem *ring = nullptr;
            // Several items share the name ring; the visible one marks the current step, and the
            // last visible one wins.
            for (QQuickItem *candidate : row->findChildren<QQuickItem *>(QStringLiteral("ring")))
                if (candidate->isVisible())
                    ring = candidate;
            // x = 1 falls on the stroke at the ring's left edge; the middle would show what lies
            // inside the ring.
            if (ring)
                checkColour(ring, QPointF(1, ring->height() / 2), role("primary", "defaultColor"),
                            state + QStringLiteral(" current step ring"));
        }
        // Size, position and title are only recorded, not checked.
        line(QStringLiteral("%1 window %2x%3 at %4,%5, title \"%6\"")
                 .arg(state).arg(window->width()).arg(window->height())
                 .arg(window->x()).arg(window->y()).arg(window->title()));
    }

    // The visible wizard window, attached to the harness (null, and a failed check, when none is up).
    QQuickWindow *attachWizardWindow()
    {
        QQuickWindow *window = nullptr;
        // Invisible and non-Quick windows are passed over; with several visible Quick windows the
        // last one in the list is taken.
        for (QWindow *candidate : QGuiApplication::topLevelWindows())
            if (auto *quick = qobject_cast<QQuickWindow *>(candidate); quick && quick->isVisible())
                window = quick;
        m_harness.attachWindow(window);
        check(window, QStringLiteral("the wizard window is up"));
        // The display has no window manager to give the new window the keyboard as a
        // desktop does; without it, key presses reach the window but its shortcuts
        // (Escape) do not fire.
        if (window) {
            window->requestActivate();
            // Waits up to five seconds and processes events meanwhile, so the activation can
            // arrive.
            check(QTest::qWaitForWindowActive(window, 5000), QStringLiteral("the wizard window is active"));
        }
        return window;
    }

    // Queues the welcome and login tour. The constructor's flags cut it short after the size
    // checks, and main() sets the relay to match before the first step runs.
    void plan()
    {
        add(300, [this] {
            QQuickWindow *window = attachWizardWindow();
            if (!window) {
                QCoreApplication::exit(3);
                return;
            }
            const int available = window->screen()->availableGeometry().height();
            line(QStringLiteral("screen available height %1: window %2x%3, minimum %4x%5")
                     .arg(available).arg(window->width()).arg(window->height())
                     .arg(window->minimumWidth()).arg(window->minimumHeight()));
            const int availableWidth = window->screen()->availableGeometry().width();
            // The wanted size is 780 high, but at least 60 is left free on the display. With 768
            // available the window is 708 high, with 1080 it is 780.
            const int expectedHeight = qMin(780, available - 60);
            const int expectedWidth = qMin(1000, availableWidth - 60);
            check(window->height() == expectedHeight && window->width() == expectedWidth,
                  QStringLiteral("initial size %1x%2").arg(expectedWidth).arg(expectedHeight));
            // The minimum is capped by the same free space, so it cannot exceed the initial size.
            // With 600 available both heights are 540.
            check(window->minimumHeight() == qMin(680, available - 60)
                      && window->minimumWidth() == qMin(680, availableWidth - 60),
                  QStringLiteral("minimum size %1x%2").arg(qMin(680, availableWidth - 60)).arg(qMin(680, available - 60)));
            // Continue must be on the screen, whatever its size.
            if (QQuickItem *next = m_harness.item(QStringLiteral("continueButton"))) {
                // The bottom right corner in scene coordinates must not pass the window's size; a
                // button cut off by a small display fails here.
                const QPointF corner = next->mapToScene(QPointF(next->width(), next->height()));
                check(corner.x() <= window->width() && corner.y() <= window->height(),
                      QStringLiteral("Continue inside the window"));
            }
        });
        if (m_geometryOnly) {
            add(1500, [this] { shoot(QStringLiteral("geometry")); });
            return;
        }
        // main() has closed the relay in this case, so the welcome page gets no answer and has to
        // show its banner with Continue disabled.
        if (m_unreachable) {
            add(3000, [this] {
                shoot(QStringLiteral("welcome-service-unreachable"));
                QQuickItem *banner = m_harness.item(QStringLiteral("errorBanner"));
                check(banner && banner->isVisible(), QStringLiteral("error banner shown: ")
                                                         + m_harness.item(QStringLiteral("errorText"))->property("text").toString());
                check(!m_harness.item(QStringLiteral("continueButton"))->isEnabled(), QStringLiteral("Continue disabled"));
                frameChecks(QStringLiteral("unreachable"));
            });
            return;
        }
        // The relay is still held here, so the page is caught waiting. It is released only after
        // the shot and the check; sooner, the loading cover could be gone already.
        add(1500, [this] {
            shoot(QStringLiteral("01-welcome-loading"));
            check(m_harness.item(QStringLiteral("loadingOverlay"))->isVisible(), QStringLiteral("loading cover shown"));
            m_harness.relay()->setHeld(false);
        });
        add(1500, [this] {
            shoot(QStringLiteral("02-welcome"));
            frameChecks(QStringLiteral("welcome"));
            QQuickItem *column = m_harness.item(QStringLiteral("welcomeColumn"));
            // The expected 784 belongs to a window 1000 wide, so this tour needs a display at
            // least 1060 wide, given the 60 kept free above.
            check(column && column->width() == 784, QStringLiteral("welcome column 784 wide at 1000"));
            check(m_harness.item(QStringLiteral("continueButton"))->isEnabled(), QStringLiteral("Continue enabled"));
            // Four units from the left edge lies on the button's fill and clear of its label.
            checkColour(m_harness.item(QStringLiteral("continueButton")), QPointF(4, 20), role("primary", "defaultColor"),
                        QStringLiteral("primary Continue"));
        });
        add(100, [this] {
            // The keyboard's view: Tab from the field to Browse shows the focus ring.
            m_harness.item(QStringLiteral("targetDirInput"))->forceActiveFocus();
            // The key is sent as the last act, leaving the next step's 600 ms for the ring to be
            // drawn before the shot.
            QTest::keyClick(m_harness.window(), Qt::Key_Tab);
        });
        add(600, [this] {
            shoot(QStringLiteral("02b-welcome-focus-ring"));
            QQuickItem *browse = m_harness.item(QStringLiteral("browseButton"));
            // visualFocus is true only when focus came by the keyboard, so this also shows that
            // Tab moved it and not a click.
            check(browse && browse->property("visualFocus").toBool(), QStringLiteral("Browse has the keyboard focus"));
            QTest::keyClick(m_harness.window(), Qt::Key_Escape);
        });
        add(600, [this] {
            shoot(QStringLiteral("02c-welcome-exit-question"));
            QObject *question = m_harness.find(QStringLiteral("leaveQuestion"), false);
            check(question && question->property("visible").toBool(), QStringLiteral("Escape asks before leaving"));
            // Cancelling closes the question and leaves the wizard open, which all later steps
            // depend on.
            m_harness.clickItem(m_harness.item(QStringLiteral("leaveCancelButton"), false));
        });
        add(100, [this] {
            m_harness.window()->setWidth(680);
        });
        add(1000, [this] {
            shoot(QStringLiteral("03-welcome-680"));
            frameChecks(QStringLiteral("welcome at 680"));
            QQuickItem *column = m_harness.item(QStringLiteral("welcomeColumn"));
            // At 680 the column gives way to the window: 632 is 48 less than its width.
            check(column && column->width() == 632, QStringLiteral("welcome column 632 wide at 680"));
            QQuickItem *field = m_harness.item(QStringLiteral("targetDirInput"));
            QQuickItem *browse = m_harness.item(QStringLiteral("browseButton"));
            const qreal fieldRight = field->mapToScene(QPointF(field->width(), 0)).x();
            const qreal browseLeft = browse->mapToScene(QPointF(0, 0)).x();
            check(fieldRight <= browseLeft, QStringLiteral("field and Browse apart at 680"));
            QQuickItem *exitButton = m_harness.item(QStringLiteral("exitButton"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            check(exitButton->mapToScene(QPointF(exitButton->width(), 0)).x() < next->mapToScene(QPointF(0, 0)).x(),
                  QStringLiteral("Exit and Continue apart at 680"));
            // Back to the full width, so the shots that follow are comparable with the earlier
            // ones.
            m_harness.window()->setWidth(1000);
        });
        add(300, [this] {
            // The valid folder is kept so that the next step can put it back after the deliberate
            // error.
            m_savedFolder = m_harness.item(QStringLiteral("targetDirInput"))->property("text").toString();
            const QString file = QDir::homePath() + QStringLiteral("/not-a-folder");
            // Opening for writing creates an empty file, and the temporary closes it at once. A
            // path that exists but is no folder is what the page must refuse.
            QFile(file).open(QIODevice::WriteOnly);
            m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", file);
            m_harness.click(QStringLiteral("continueButton"));
        });
        add(800, [this] {
            shoot(QStringLiteral("04-welcome-folder-error"));
            QQuickItem *error = m_harness.item(QStringLiteral("targetDirError"));
            check(error->isVisible(), QStringLiteral("folder error shown: ") + error->property("text").toString());
            // Without the saved folder the later click on Continue would meet the same error and
            // never reach the login page.
            m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", m_savedFolder);
            m_harness.click(QStringLiteral("browseButton"));
        });
        add(1200, [this] {
            shoot(QStringLiteral("05-welcome-folder-dialog"));
            // The dialog is dismissed without a choice, so the restored folder stays. Continue is
            // clicked in a step of its own, once the dialog has had time to close.
            QMetaObject::invokeMethod(m_harness.find(QStringLiteral("folderDialog")), "reject");
        });
        add(500, [this] { m_harness.click(QStringLiteral("continueButton")); });
        add(1000, [this] {
            shoot(QStringLiteral("06-login-auth"));
            frameChecks(QStringLiteral("login"));
            App::OidcAccountModel *model = account();
            check(model, QStringLiteral("login page with its account model"));
            m_harness.click(QStringLiteral("continueWithOrvoAccountButton"));
        });
        add(1200, [this] {
            shoot(QStringLiteral("07-login-waiting"));
            check(m_harness.item(QStringLiteral("waitingCard"))->isVisible(), QStringLiteral("waiting card shown"));
            check(!account()->authorizationUrl().isEmpty(), QStringLiteral("sign-in link: ") + account()->authorizationUrl());
        });
        // The model's own stall time: 25 s without an answer from the browser.
        add(25000, [this] {
            shoot(QStringLiteral("08-login-stalled"));
            check(m_harness.item(QStringLiteral("stalledCard"))->isVisible(), QStringLiteral("stalled card shown"));
            // The error text carries markup with an image address at the local listener. If the
            // page treated the text as rich content, it would try to load the image and the
            // listener would count a connection.
            account()->handleLoginFailed(QStringLiteral("<b>x</b><img src='http://127.0.0.1:%1/'>").arg(m_probe.serverPort()));
        });
        add(1000, [this] {
            shoot(QStringLiteral("09-login-error"));
            check(m_harness.item(QStringLiteral("errorCard"))->isVisible(), QStringLiteral("error card shown"));
            // Read a second after the text was set, which gives a request time to arrive. The
            // count must still be zero.
            check(m_probeConnections == 0, QStringLiteral("no request reached the listener of the error text"));
            m_harness.click(QStringLiteral("tryAgainButton"));
        });
        add(1500, [this] {
            // Play the browser: the fake issuer answers at once and redirects back.
            const QString url = account()->authorizationUrl();
            check(!url.isEmpty(), QStringLiteral("a new sign-in link"));
            // Follows the link of the second attempt, since Try again started a new sign-in; the
            // link is read afresh from the model for that reason.
            fetchLikeBrowser(QUrl(url));
        });
        add(1500, [this] {
            shoot(QStringLiteral("10-login-signed-in"));
            check(account()->state() == App::OidcAccountModel::State::LoggedIn,
                  QStringLiteral("signed in as ") + account()->email());
            frameChecks(QStringLiteral("signed in"));
            m_harness.window()->setWidth(680);
        });
        add(1000, [this] {
            shoot(QStringLiteral("11-login-signed-in-680"));
            frameChecks(QStringLiteral("signed in at 680"));
            m_harness.window()->setWidth(1000);
            // The other scheme, at once.
            App::ColorScheme *scheme = colorScheme();
            // Switches to the opposite of the start mode while the window is open. The following
            // frameChecks() asks role() again, so it compares with the new scheme's colours; file
            // names keep the start mode.
            scheme->setScheme(m_mode == QLatin1String("dark") ? App::ColorScheme::Scheme::Light
                                                               : App::ColorScheme::Scheme::Dark);
        });
        add(500, [this] {
            shoot(QStringLiteral("12-login-switched-scheme"));
            frameChecks(QStringLiteral("switched scheme"));
        });
    }

    QString pageName() const
    {
        // No page gives an empty name, which matches none of the expected ones, so callers need no
        // null check.
        QQuickItem *page = m_harness.currentPage();
        return page ? page->objectName() : QString();
    }

    void checkStep(int expected, const QString &state)
    {
        QObject *indicator = m_harness.find(QStringLiteral("stepIndicator"));
        // The expected numbers are those of the indicator's property: 2 for the licence, 3 for the
        // install, 4 when finished. A failed install stays at 3.
        check(indicator && indicator->property("currentStep").toInt() == expected,
              QStringLiteral("%1: step %2 current").arg(state).arg(expected));
    }

    // Welcome to Finished for an installer whose package sleeps a few seconds (the install
    // page holds a middle value) and then succeeds with its launch entries, or fails.
    void planRun(bool failure)
    {
        add(300, [this] {
            QQuickWindow *window = attachWizardWindow();
            if (!window)
                QCoreApplication::exit(3);
        });
        // The relay is not held in this plan, so two seconds are left for the welcome page to load
        // before Continue is clicked.
        add(2000, [this] { m_harness.click(QStringLiteral("continueButton")); });
        add(1000, [this] {
            // Reports a successful login straight to the model, without browser or issuer; the
            // sign-in itself is covered by plan(). If the login page did not come up, nothing is
            // done and the later page checks fail.
            if (account())
                account()->handleLoginSucceeded(QStringLiteral("ada.lovelace@example.org"));
        });
        add(800, [this] { m_harness.click(QStringLiteral("continueButton")); });
        add(1200, [this] {
            shoot(QStringLiteral("21-license"));
            check(pageName() == QLatin1String("licensePage"), QStringLiteral("licence page: ") + pageName());
            frameChecks(QStringLiteral("licence"));
            checkStep(2, QStringLiteral("licence"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            check(!next->isEnabled(), QStringLiteral("Continue disabled until the box is ticked"));
            // The object name contains the agreement's title, so the installer must carry
            // agreements with these exact titles. This entry is optional here, while the second
            // one is checked below.
            QQuickItem *first = m_harness.item(QStringLiteral("licenseItem_Demo End User Licence Agreement"));
            if (first)
                checkColour(first, QPointF(4, first->height() / 2), role("foreground", "muted"),
                            QStringLiteral("selected entry on the muted fill"));
            QQuickItem *text = m_harness.item(QStringLiteral("licenseTextArea"));
            line(QStringLiteral("licence text font \"%1\", first line \"%2\"")
                     .arg(text->property("font").value<QFont>().family(),
                          text->property("text").toString().section(QLatin1Char('\n'), 0, 0)));
        });
        add(300, [this] {
            // The second agreement, then the box.
            QQuickItem *second = m_harness.item(QStringLiteral("licenseItem_Third-party notices"));
            check(second, QStringLiteral("second agreement entry"));
            if (second)
                m_harness.clickItem(second);
            // Reached as Tab reaches it, so a short window scrolls it into view first.
            if (QQuickItem *box = m_harness.item(QStringLiteral("acceptLicenseCheckBox")))
                box->forceActiveFocus(Qt::TabFocusReason);
        });
        // A separate step, so the scrolling caused by the focus is over before the box's position
        // is used for the click.
        add(300, [this] { m_harness.click(QStringLiteral("acceptLicenseCheckBox")); });
        add(800, [this] {
            shoot(QStringLiteral("22-license-accepted"));
            QQuickItem *second = m_harness.item(QStringLiteral("licenseItem_Third-party notices"));
            if (second)
                checkColour(second, QPointF(4, second->height() / 2), role("foreground", "muted"),
                            QStringLiteral("second entry selected on the muted fill"));
            QQuickItem *next = m_harness.item(QStringLiteral("continueButton"));
            check(next->isEnabled(), QStringLiteral("Continue enabled with the box ticked"));
            checkColour(next, QPointF(4, next->height() / 2), role("primary", "defaultColor"), QStringLiteral("primary Continue"));
            m_harness.click(QStringLiteral("continueButton"));
        });
        // The delay has to land while the package is still sleeping: too early and the bar is
        // empty, too late and the page has moved on.
        add(2500, [this] {
            shoot(QStringLiteral("23-install"));
            check(pageName() == QLatin1String("installPage"), QStringLiteral("install page: ") + pageName());
            frameChecks(QStringLiteral("install"));
            checkStep(3, QStringLiteral("install"));
            line(QStringLiteral("install: %1, %2")
                     .arg(m_harness.item(QStringLiteral("percentText"))->property("text").toString(),
                          m_harness.item(QStringLiteral("phaseText"))->property("text").toString()));
            QQuickItem *bar = m_harness.item(QStringLiteral("progressBar"));
            QQuickItem *fill = m_harness.item(QStringLiteral("progressFill"));
            // Zero and full width both fail, since either would mean that no middle value was
            // caught.
            check(fill && fill->height() == 6 && fill->width() > 0 && fill->width() < bar->width(),
                  QStringLiteral("bar at a middle value (%1 of %2)").arg(fill ? fill->width() : -1).arg(bar->width()));
            // A fill of 8 or less is too narrow to sample. The point is half its width and, at y =
            // 3, the middle of its 6 height.
            if (fill && fill->width() > 8)
                checkColour(fill, QPointF(fill->width() / 2, 3), role("primary", "defaultColor"), QStringLiteral("bar fill"));
            // Closing mid-install asks first; the answer here keeps it running.
            m_harness.window()->close();
        });
        add(600, [this] {
            shoot(QStringLiteral("23b-install-close-question"));
            QObject *question = m_harness.find(QStringLiteral("leaveQuestion"), false);
            check(question && question->property("visible").toBool(), QStringLiteral("close during the install asks"));
            // Cancel lets the install go on; otherwise the finished page awaited next would not
            // come.
            m_harness.clickItem(m_harness.item(QStringLiteral("leaveCancelButton"), false));
        });
        add(100, [this, failure] { waitForFinished(failure); });
    }

    // Polls instead of using a fixed delay, because the install's duration depends on the package.
    // Once the page is there, the remaining checks are added to the queue, and next() finds them
    // when this step returns.
    void waitForFinished(bool failure)
    {
        if (pageName() != QLatin1String("finishedPage")) {
            add(0, [this, failure] { waitForFinished(failure); });
            // add() appends, so the new poll is moved to the front to run before anything else
            // still queued, and its delay is then set to 250 ms.
            m_steps.prepend(m_steps.takeLast());
            m_steps.first().first = 250;
            return;
        }
        add(1000, [this, failure] {
            shoot(failure ? QStringLiteral("24-failed") : QStringLiteral("24-finished"));
            frameChecks(QStringLiteral("finished"));
            checkStep(failure ? 3 : 4, QStringLiteral("finished"));
            QQuickItem *title = m_harness.item(QStringLiteral("titleText"));
            line(QStringLiteral("finished title \"%1\", message \"%2\"")
                     .arg(title->property("text").toString(), m_harness.item(QStringLiteral("messageText"))->property("text").toString()));
            QQuickItem *close = m_harness.item(QStringLiteral("closeButton"));
            int buttons = 0;
            // Buttons are numbered from 0 without gaps, so the first missing name ends the count:
            // with launchButton_0 and launchButton_1 present the result is 2.
            while (m_harness.item(QStringLiteral("launchButton_%1").arg(buttons)))
                ++buttons;
            line(QStringLiteral("launch buttons %1, Close variant %2").arg(buttons).arg(close->property("variant").toInt()));
            check(m_harness.item(QStringLiteral("successBadge"))->isVisible() == !failure, QStringLiteral("badge only on success"));
            if (failure) {
                // Variant 0 is the primary look and 1 the secondary. Close is primary only when
                // there is nothing to launch.
                check(buttons == 0 && close->property("variant").toInt() == 0, QStringLiteral("failure: primary Close alone"));
                line(QStringLiteral("failure title colour %1").arg(title->property("color").value<QColor>().name()));
            } else {
                check(buttons > 0 && close->property("variant").toInt() == 1, QStringLiteral("success: secondary Close and launch buttons"));
            }
            m_harness.window()->setWidth(680);
        });
        add(1000, [this] {
            shoot(QStringLiteral("25-finished-680"));
            QQuickItem *footer = m_harness.item(QStringLiteral("finishedFooter"));
            QQuickItem *close = m_harness.item(QStringLiteral("closeButton"));
            line(QStringLiteral("footer at 680: %1 high").arg(footer->height()));
            // The footer keeps one row; the launch buttons beyond it lie under the message.
            QQuickItem *grid = m_harness.item(QStringLiteral("launchGrid"));
            bool apart = true;
            int inFooter = 0;
            for (int i = 0; QQuickItem *button = m_harness.item(QStringLiteral("launchButton_%1").arg(i)); ++i) {
                // Buttons that were moved under the message have another parent and do not take
                // part in the comparison with Close.
                if (button->parentItem() != grid)
                    continue;
                ++inFooter;
                // The button's left edge is mapped into the footer, while Close's x is relative to
                // its own parent, so Close has to be a direct child of the footer for the two to
                // compare. One overlap makes the result false for good.
                apart = apart && button->mapToItem(footer, QPointF(0, 0)).x() >= close->x() + close->width();
            }
            line(QStringLiteral("launch buttons in the footer at 680: %1").arg(inFooter));
            check(apart, QStringLiteral("launch buttons clear of Close at 680"));
            // One row is Close plus 24, but 64 is allowed in any case: a Close 36 high gives 60,
            // so 64 applies; one 44 high gives 68.
            check(footer->height() <= std::max(64.0, close->height() + 24), QStringLiteral("footer one row high at 680"));
            m_harness.window()->setWidth(1000);
        });
        if (!failure)
            return;
        // Only a failed install has a way back. These steps check that the welcome page is usable
        // again for another attempt.
        add(300, [this] { m_harness.click(QStringLiteral("backButton")); });
        add(1000, [this] {
            shoot(QStringLiteral("26-failure-back-welcome"));
            check(pageName() == QLatin1String("welcomePage"), QStringLiteral("Back leads to the welcome page: ") + pageName());
            check(m_harness.item(QStringLiteral("continueButton"))->isEnabled(), QStringLiteral("Continue enabled for a retry"));
        });
    }

private:
    // Only a reference: the harness must outlive this object, which main() ensures by creating it
    // first.
    WizardHarness &m_harness;
    QString m_out;
    QString m_mode;
    bool m_geometryOnly;
    bool m_unreachable;
    QFile m_report;
    // The last picture taken; sample() reads from it, so colours reflect the moment of the latest
    // shoot() and not the current screen.
    QImage m_shot;
    QTcpServer m_probe;
    int m_probeConnections = 0;
    int m_failures = 0;
    QString m_savedFolder;
    std::unique_ptr<QObject> m_roles;
    // Delay in milliseconds and action, taken from the front and normally added at the end.
    QList<QPair<int, std::function<void()>>> m_steps;
};

// A browser stand-in on PATH that only notes what it was asked to open.
void installRecordingXdgOpen(const QString &folder)
{
    QDir().mkpath(folder);
    const QString path = folder + QStringLiteral("/xdg-open");
    QFile script(path);
    if (script.open(QIODevice::WriteOnly)) {
        // Appends the first argument as one line to opened.txt beside the script, so several calls
        // are kept in order.
        script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$(dirname \"$0\")/opened.txt\"\n");
        script.close();
        // Without the execute bit the lookup on PATH would pass over the script.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Put in front, because the first match on PATH wins; the rest stays reachable, which import
    // needs.
    qputenv("PATH", folder.toLocal8Bit() + ':' + qgetenv("PATH"));
}

} // namespace

int main(int argc, char **argv)
{
    // Created before everything else, so it is in place before any other object is built and is
    // destroyed after all of them.
    IsolatedEnvironment environment;
    QStringList arguments;
    // The arguments are collected by hand because the options decide environment variables that
    // are set before the application object exists. The program name stays first, as parse()
    // expects.
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("installer"), QStringLiteral("Installer file"), QStringLiteral("file")});
    parser.addOption({QStringLiteral("out"), QStringLiteral("Output folder"), QStringLiteral("folder")});
    parser.addOption({QStringLiteral("mode"), QStringLiteral("dark or light"), QStringLiteral("mode"), QStringLiteral("dark")});
    parser.addOption({QStringLiteral("geometry-only"), QStringLiteral("Only the window's size")});
    parser.addOption({QStringLiteral("unreachable"), QStringLiteral("The service cannot be reached")});
    parser.addOption({QStringLiteral("run"), QStringLiteral("From Welcome to Finished: success or failure"), QStringLiteral("outcome")});
    parser.parse(arguments);
    const QString mode = parser.value(QStringLiteral("mode"));
    // Dark is what a desktop without a preference gets; light comes from the override.
    qputenv("ORVO_COLOR_SCHEME", mode == QLatin1String("light") ? "light" : "unknown");
    installRecordingXdgOpen(environment.tmp() + QStringLiteral("/browser"));
    useSecretFile();

    QGuiApplication app(argc, argv);
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    FakeIssuer issuer;
    issuer.clientId = QStringLiteral(INSTORA_OIDC_CLIENT_ID);
    issuer.idTokenEmail = QStringLiteral("ada.lovelace@example.org");
    issuer.userinfoEmail = QStringLiteral("ada.lovelace@example.org");
    // Set before the harness starts, so whatever reads the issuer's address afterwards finds the
    // local one.
    qputenv("ORVO_ACCOUNT_OIDC_ISSUER_URL", issuer.issuerUrl().toString().toUtf8());

    WizardHarness harness;
    QString error;
    // A failed start returns 1 before a report is opened, so the reason appears only on the error
    // output.
    if (!harness.start(parser.value(QStringLiteral("installer")), &error)) {
        qCritical("wizard_screenshots: %s", qPrintable(error));
        return 1;
    }
    const QString out = parser.value(QStringLiteral("out"));
    // The folder must exist before Shots is constructed, because its constructor opens the report
    // there and does not create folders.
    QDir().mkpath(out);
    const bool unreachable = parser.isSet(QStringLiteral("unreachable"));
    Shots shots(harness, out, mode, parser.isSet(QStringLiteral("geometry-only")), unreachable);
    const QString run = parser.value(QStringLiteral("run"));
    if (run.isEmpty())
        shots.plan();
    else
        shots.planRun(run == QLatin1String("failure"));
    // The relay is put into its state before the first step can run. It is closed for the
    // unreachable case, held for the full tour and left alone for the size check and the install
    // run.
    if (unreachable)
        harness.relay()->close();
    else if (!parser.isSet(QStringLiteral("geometry-only")) && run.isEmpty())
        harness.relay()->setHeld(true);   // the service answers late: the loading cover shows
    // Queued before run() because that call does not return until the wizard ends; the steps start
    // once events are being processed.
    QTimer::singleShot(0, &shots, [&shots] { shots.next(); });

    Client::ClientInfo clientInfo;
    clientInfo.setUserAgent(QStringLiteral("orvo-offline-gui"));
    clientInfo.setAuthor(harness.vendorConfig().vendorName());
    clientInfo.setName(harness.vendorConfig().productName());
    clientInfo.setVersion(QStringLiteral("1.0.0 beta 1"));
    const int result = App::UiController::run(harness.socketName(), clientInfo,
                                              harness.service()->trackerConfigurator(), harness.vendorConfig());
    return result;
}
