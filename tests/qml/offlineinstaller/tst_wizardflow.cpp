// The wizard's page flow on the real models and the real in-process service over the
// example installer's payload: what each move records, Exit, Back, and how often the
// folder reaches the service.

#include "guitestsupport.h"
#include "wizardharness.h"
#include "wizardtestsupport.h"

#include "app/oidcaccountmodel.h"

#include <QDateTime>
#include <QMap>
#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace Instora;
using namespace Instora::Test;

// Each test gets a newly loaded wizard, while the harness and the call recorder last for the whole
// class. Counters and the account's sign-in state may therefore already hold something when a test
// starts, so the tests compare differences and look at the state before they sign in.
class WizardFlowTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startRecordsOneTransition();
    void exitQuits_data();
    void exitQuits();
    void continueAndBack();
    void backFromLicencePage();
    void acceptedFolderReachesServiceOnce();
    void refusedFolderShowsServiceText();
    void keyboardOnly();

private:
    // Moves the wizard forward to the page of the given depth (1 welcome, 2 login,
    // 3 licence), signing in on the way when needed.
    void forwardTo(int depth);
    int depth() const;
    // The object name of the item with the keyboard focus, and whether it shows its ring.
    QString focused() const;
    bool focusShown() const;
    // The names the focus passes, from where it is, over `steps` presses of Tab.
    QStringList tabOrder(int steps);
    // The calls recorded since m_callsBefore. init clears the recorder but leaves m_callsBefore
    // alone, so a test has to set it to the current number of calls just before the step it
    // examines.
    QStringList newCalls() const { return m_mercle.calls().mid(m_callsBefore); }

    WizardHarness m_harness;
    RecordingMercle m_mercle;
    int m_callsBefore = 0;
};

void WizardFlowTest::initTestCase()
{
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QString error;
    QVERIFY2(m_harness.start(QStringLiteral(INSTORA_DEMO_INSTALLER), &error), qPrintable(error));
}

void WizardFlowTest::init()
{
    // Cleared before loading, because loading records the first transition itself, and
    // startRecordsOneTransition expects exactly that one call.
    m_mercle.clear();
    QVERIFY(m_harness.loadWizard(&m_mercle));
    QVERIFY(QTest::qWaitForWindowExposed(m_harness.window()));
    // The overlay may not exist at the first look, so the null check is part of the polled
    // condition. Tests start only when the overlay is hidden.
    QTRY_VERIFY(m_harness.item(QStringLiteral("loadingOverlay")) &&
                !m_harness.item(QStringLiteral("loadingOverlay"))->isVisible());
}

void WizardFlowTest::cleanup()
{
    m_harness.unloadWizard();
}

// Counts the pages on the stack: 1 welcome, 2 login, 3 licence. It is 0 when there is no stack, so
// a polled comparison simply goes on waiting.
int WizardFlowTest::depth() const
{
    QObject *stack = m_harness.find(QStringLiteral("stackView"), false);
    return stack ? stack->property("depth").toInt() : 0;
}

// Has to start on the welcome page, as the first step presses Continue without looking where the
// wizard is. A target of 3 takes both steps, a target of 1 does nothing. A failed check returns
// from this helper only, so the calling test still runs on from the page that was reached.
void WizardFlowTest::forwardTo(int target)
{
    if (target >= 2) {
        QVERIFY(m_harness.click(QStringLiteral("continueButton")));
        QTRY_COMPARE(depth(), 2);
    }
    if (target >= 3) {
        // The model is read from the login page, so this works only once depth 2 has been reached.
        auto *account = m_harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
        QVERIFY(account);
        // Hands the model a finished login directly, so no browser or account server takes part.
        // An account that is already signed in is left as it is.
        if (account->state() != App::OidcAccountModel::State::LoggedIn)
            account->handleLoginSucceeded(QStringLiteral("ada@example.org"));
        // The button's visibility follows the sign-in, so it is polled before the click.
        QTRY_VERIFY(m_harness.item(QStringLiteral("continueButton"))->isVisible());
        QVERIFY(m_harness.click(QStringLiteral("continueButton")));
        QTRY_COMPARE(depth(), 3);
    }
}

void WizardFlowTest::startRecordsOneTransition()
{
    // Compares the whole list, so a second transition or a stray interaction at start fails as
    // well.
    QCOMPARE(m_mercle.calls(), QStringList{QStringLiteral("transition:WelcomePage")});
    QCOMPARE(m_harness.window()->title(), QStringLiteral("Demo Product Installer"));
    QCOMPARE(m_harness.currentPage()->objectName(), QStringLiteral("welcomePage"));
    QCOMPARE(m_harness.item(QStringLiteral("targetDirInput"))->property("text").toString(),
             QDir::homePath() + QStringLiteral("/DemoProduct"));
}

void WizardFlowTest::exitQuits_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("escape");
    QTest::newRow("welcome") << 1 << false;
    QTest::newRow("login") << 2 << false;
    QTest::newRow("licence") << 3 << false;
    QTest::newRow("welcome, Escape") << 1 << true;
    QTest::newRow("licence, Escape") << 3 << true;
}

// Exit (or Escape) asks first: Cancel keeps the page, Exit quits.
void WizardFlowTest::exitQuits()
{
    QFETCH(int, page);
    QFETCH(bool, escape);
    forwardTo(page);
    // The count is compared as a difference, so quits from earlier rows do not matter.
    const int quitsBefore = m_harness.quitCount();
    QObject *question = m_harness.find(QStringLiteral("leaveQuestion"), false);
    QVERIFY(question);
    // Cancel has to come first, as it leaves the page open for the question to be asked again. In
    // the second round the check of the quit count, made before the answer, also proves that
    // Cancel did not quit.
    for (const char *answer : {"leaveCancelButton", "leaveConfirmButton"}) {
        m_callsBefore = int(m_mercle.calls().size());
        if (escape)
            QTest::keyClick(m_harness.window(), Qt::Key_Escape);
        else
            QVERIFY(m_harness.click(QStringLiteral("exitButton")));
        QTRY_VERIFY(question->property("visible").toBool());
        QCOMPARE(m_harness.item(QStringLiteral("leaveQuestionText"), false)->property("text").toString(),
                 QStringLiteral("Exit the installer?"));
        // What Return would press shows its ring, whether a key or a click asked.
        QTRY_COMPARE(focused(), QStringLiteral("leaveCancelButton"));
        QVERIFY(focusShown());
        QCOMPARE(m_harness.quitCount(), quitsBefore);
        QVERIFY(m_harness.clickItem(m_harness.item(QString::fromLatin1(answer), false)));
        QTRY_VERIFY(!question->property("visible").toBool());
        // Only the click on the Exit button is recorded. Escape records nothing, and neither do
        // the two answers.
        QCOMPARE(newCalls(), escape ? QStringList() : QStringList{QStringLiteral("interaction:exit")});
    }
    // Two questions, one quit: Cancel adds 0 and Exit adds 1. The harness counts the quit and the
    // process goes on, so the page can still be checked afterwards.
    QTRY_COMPARE(m_harness.quitCount(), quitsBefore + 1);
    QCOMPARE(depth(), page);
}

void WizardFlowTest::continueAndBack()
{
    QQuickItem *field = m_harness.item(QStringLiteral("targetDirInput"));
    const QString edited = QDir::homePath() + QStringLiteral("/Elsewhere");
    field->setProperty("text", edited);
    // Taken after the edit, so that the list starts with the click on Continue.
    m_callsBefore = int(m_mercle.calls().size());
    forwardTo(2);
    // The order matters: the press is recorded first, then the page it led to.
    QCOMPARE(newCalls(), (QStringList{QStringLiteral("interaction:continue"), QStringLiteral("transition:LoginPage")}));
    QCOMPARE(m_harness.currentPage()->objectName(), QStringLiteral("loginPage"));

    m_callsBefore = int(m_mercle.calls().size());
    QVERIFY(m_harness.click(QStringLiteral("backButton")));
    QTRY_COMPARE(depth(), 1);
    QCOMPARE(newCalls(), (QStringList{QStringLiteral("interaction:back"), QStringLiteral("transition:WelcomePage")}));
    // The field is looked up again by name, so the check looks at the page shown now and does not
    // depend on the earlier pointer.
    QCOMPARE(m_harness.item(QStringLiteral("targetDirInput"))->property("text").toString(), edited);
}

void WizardFlowTest::backFromLicencePage()
{
    forwardTo(3);
    QCOMPARE(m_harness.currentPage()->objectName(), QStringLiteral("licensePage"));
    // Set after forwardTo, whose own two moves would otherwise be in the list.
    m_callsBefore = int(m_mercle.calls().size());
    QVERIFY(m_harness.click(QStringLiteral("backButton")));
    QTRY_COMPARE(depth(), 2);
    QCOMPARE(newCalls(), (QStringList{QStringLiteral("interaction:back"), QStringLiteral("transition:LoginPage")}));
    // The account model outlived the page: the login page shows the signed-in account.
    QCOMPARE(m_harness.item(QStringLiteral("accountEmailText"))->property("text").toString(),
             QStringLiteral("ada@example.org"));
}

void WizardFlowTest::acceptedFolderReachesServiceOnce()
{
    // The time in milliseconds gives a folder that no earlier test or run has used, so the first
    // Continue has something new to send.
    m_harness.item(QStringLiteral("targetDirInput"))
        ->setProperty("text", QDir::homePath() + QStringLiteral("/Once-") + QString::number(QDateTime::currentMSecsSinceEpoch()));
    const int before = m_harness.relay()->count("\"installationPath\"");
    forwardTo(2);
    QVERIFY(m_harness.click(QStringLiteral("backButton")));
    QTRY_COMPARE(depth(), 1);
    forwardTo(2);
    // Continue is pressed twice with the same folder. The first press sends it and the second must
    // not, so the difference is 1; a wizard that sent it on every press would give 2.
    QCOMPARE(m_harness.relay()->count("\"installationPath\"") - before, 1);
}

void WizardFlowTest::refusedFolderShowsServiceText()
{
    // A folder that is a file: the service refuses it with its own text (9000).
    const QString file = QDir::homePath() + QStringLiteral("/a-file");
    QFile marker(file);
    // Opening for writing creates the file, or empties one left by an earlier run, so the path is
    // a file either way.
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", file);
    QVERIFY(m_harness.click(QStringLiteral("continueButton")));
    QQuickItem *error = m_harness.item(QStringLiteral("targetDirError"));
    // The refusal is the service's answer, so the text is polled for.
    QTRY_VERIFY(error->isVisible());
    QVERIFY(!error->property("text").toString().isEmpty());
    QCOMPARE(depth(), 1);
    QVERIFY(!m_harness.item(QStringLiteral("continueButton"))->isEnabled());
    m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", file + QStringLiteral("-folder"));
    // Checked without waiting: the edit alone has to clear the error and enable the button again,
    // before the service is asked about the new folder.
    QVERIFY(!error->isVisible());
    QVERIFY(m_harness.item(QStringLiteral("continueButton"))->isEnabled());
}

// Empty when nothing has the focus, and also when the focused item has no object name.
QString WizardFlowTest::focused() const
{
    QQuickItem *item = m_harness.window()->activeFocusItem();
    return item ? item->objectName() : QString();
}

// Tells whether a user can see where the focus is, which active focus alone does not prove. An
// item with a focusRing needs the ring visible and visualFocus set, and two named fields are
// judged in their own way.
bool WizardFlowTest::focusShown() const
{
    QQuickItem *item = m_harness.window()->activeFocusItem();
    if (!item)
        return false;
    // A button's own ring; the agreement text's ring is its pane's border.
    if (QQuickItem *ring = item->findChild<QQuickItem *>(QStringLiteral("focusRing")))
        return ring->isVisible() && item->property("visualFocus").toBool();
    if (item->objectName() == QLatin1String("targetDirInput"))
        return true;   // a field shows its focus by its cursor and border
    // The border is 2 wide while the text has the focus. Any other item without a focusRing ends
    // up false here, so a new control of that kind needs its own case.
    QObject *pane = m_harness.find(QStringLiteral("licenseTextPane"));
    return item->objectName() == QLatin1String("licenseTextView") && pane
           && pane->property("border").value<QObject *>()->property("width").toInt() == 2;
}

// Notes the name before each press and once more after the last, so n presses give n + 1 names.
// The key presses really move the focus: it stays where the last one put it.
QStringList WizardFlowTest::tabOrder(int steps)
{
    QStringList names;
    for (int i = 0; i < steps; ++i) {
        names.append(focused());
        QTest::keyClick(m_harness.window(), Qt::Key_Tab);
    }
    names.append(focused());
    return names;
}

// The whole wizard by keyboard alone, on the real window: each page opens with its focus
// shown where Return acts, Tab follows the reading order (the page's controls top to
// bottom, then the footer) and comes round again, and Return presses the page's primary
// button from a box; Return on an agreement shows that agreement.
void WizardFlowTest::keyboardOnly()
{
    // Tab order per page, from the focus the page opens with, once round.
    const QMap<QString, QStringList> order{
        {"welcome", {"targetDirInput", "browseButton", "exitButton", "continueButton", "targetDirInput"}},
        {"login, signed out", {"continueWithOrvoAccountButton", "exitButton", "backButton",
                               "continueWithOrvoAccountButton"}},
        {"login, signed in", {"continueButton", "signOutButton", "telemetryCheckBox", "learnMoreLink",
                              "crashDumpCheckBox", "exitButton", "backButton", "continueButton"}},
        {"licence", {"licenseTextView", "acceptLicenseCheckBox", "exitButton", "backButton",
                     "licenseItem_Demo End User Licence Agreement", "licenseItem_Third-party notices",
                     "licenseTextView"}},
        {"finished", {"launchButton_0", "launchButton_1", "closeButton", "launchButton_0"}},
    };
    QQuickWindow *window = m_harness.window();

    QTRY_COMPARE(focused(), QStringLiteral("targetDirInput"));
    QVERIFY2(focusShown(), qPrintable(focused()));
    // Each list ends with the name it began with, so its size less one is the number of presses
    // for one full round: 5 names, 4 presses. The focus is then back where the page opened, which
    // the next key press relies on.
    QCOMPARE(tabOrder(int(order.value("welcome").size()) - 1), order.value("welcome"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(depth(), 2);

    auto *account = m_harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
    QVERIFY(account);
    // The signed-out page can be checked only when the account is not signed in yet; otherwise the
    // test goes straight to the signed-in order.
    if (account->state() != App::OidcAccountModel::State::LoggedIn) {
        QTRY_COMPARE(focused(), QStringLiteral("continueWithOrvoAccountButton"));
        QVERIFY2(focusShown(), qPrintable(focused()));
        QCOMPARE(tabOrder(int(order.value("login, signed out").size()) - 1), order.value("login, signed out"));
        account->handleLoginSucceeded(QStringLiteral("ada@example.org"));
    }
    // Signing in changes the controls on the page, and the focus has to move to Continue by
    // itself.
    QTRY_COMPARE(focused(), QStringLiteral("continueButton"));
    QVERIFY2(focusShown(), qPrintable(focused()));
    QCOMPARE(tabOrder(int(order.value("login, signed in").size()) - 1), order.value("login, signed in"));
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(depth(), 3);

    QTRY_COMPARE(focused(), QStringLiteral("licenseTextView"));
    QVERIFY2(focusShown(), qPrintable(focused()));
    QCOMPARE(tabOrder(int(order.value("licence").size()) - 1), order.value("licence"));
    QQuickItem *text = m_harness.item(QStringLiteral("licenseTextArea"));
    // Kept to show later that choosing the other agreement really changes the text.
    const QString first = text->property("text").toString();
    // The round ended on the text view, so one step back wraps to the last stop of the page, the
    // second agreement.
    QTest::keyClick(window, Qt::Key_Tab, Qt::ShiftModifier);
    QCOMPARE(focused(), QStringLiteral("licenseItem_Third-party notices"));
    QTest::keyClick(window, Qt::Key_Return);
    QCOMPARE(depth(), 3);
    // The index counts from 0, so 1 is the second agreement. The depth checked above shows that
    // Return chose it without leaving the page.
    QCOMPARE(m_harness.currentPage()->property("selectedLicenseIndex").toInt(), 1);
    text = m_harness.item(QStringLiteral("licenseTextArea"));
    QVERIFY(!text->property("text").toString().isEmpty());
    QVERIFY(text->property("text").toString() != first);
    // Two presses from the last stop: the first wraps round to the text view, the second reaches
    // the box.
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::keyClick(window, Qt::Key_Tab);
    QCOMPARE(focused(), QStringLiteral("acceptLicenseCheckBox"));
    QTest::keyClick(window, Qt::Key_Space);
    QVERIFY(m_harness.item(QStringLiteral("acceptLicenseCheckBox"))->property("checked").toBool());
    // Space ticked the box; Return on the same box moves on to the installation instead of
    // toggling it again.
    QTest::keyClick(window, Qt::Key_Return);
    QTRY_COMPARE(m_harness.currentPage()->objectName(), QStringLiteral("installPage"));

    // The example installs; its finished page opens on its first launch button.
    QTRY_COMPARE_WITH_TIMEOUT(m_harness.currentPage()->objectName(), QStringLiteral("finishedPage"), 120000);
    // Polled separately, since the page can be current before it has placed its focus.
    QTRY_COMPARE(focused(), QStringLiteral("launchButton_0"));
    QVERIFY2(focusShown(), qPrintable(focused()));
    QCOMPARE(tabOrder(int(order.value("finished").size()) - 1), order.value("finished"));
}

INSTORA_GUI_TEST_MAIN(WizardFlowTest)
#include "tst_wizardflow.moc"
