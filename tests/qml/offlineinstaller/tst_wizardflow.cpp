// The wizard's page flow on the real models and the real in-process service over the
// example installer's payload: what each move records, Exit, Back, and how often the
// folder reaches the service.

#include "guitestsupport.h"
#include "wizardharness.h"
#include "wizardtestsupport.h"

#include "app/oidcaccountmodel.h"

#include <QDateTime>
#include <QDir>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

using namespace Instora;
using namespace Instora::Test;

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

private:
    // Moves the wizard forward to the page of the given depth (1 welcome, 2 login,
    // 3 licence), signing in on the way when needed.
    void forwardTo(int depth);
    int depth() const;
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
    m_mercle.clear();
    QVERIFY(m_harness.loadWizard(&m_mercle));
    QVERIFY(QTest::qWaitForWindowExposed(m_harness.window()));
    QTRY_VERIFY(m_harness.item(QStringLiteral("loadingOverlay")) &&
                !m_harness.item(QStringLiteral("loadingOverlay"))->isVisible());
}

void WizardFlowTest::cleanup()
{
    m_harness.unloadWizard();
}

int WizardFlowTest::depth() const
{
    QObject *stack = m_harness.find(QStringLiteral("stackView"), false);
    return stack ? stack->property("depth").toInt() : 0;
}

void WizardFlowTest::forwardTo(int target)
{
    if (target >= 2) {
        QVERIFY(m_harness.click(QStringLiteral("continueButton")));
        QTRY_COMPARE(depth(), 2);
    }
    if (target >= 3) {
        auto *account = m_harness.currentPage()->property("oidcAccountModel").value<App::OidcAccountModel *>();
        QVERIFY(account);
        if (account->state() != App::OidcAccountModel::State::LoggedIn)
            account->handleLoginSucceeded(QStringLiteral("ada@example.org"));
        QTRY_VERIFY(m_harness.item(QStringLiteral("continueButton"))->isVisible());
        QVERIFY(m_harness.click(QStringLiteral("continueButton")));
        QTRY_COMPARE(depth(), 3);
    }
}

void WizardFlowTest::startRecordsOneTransition()
{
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
    const int quitsBefore = m_harness.quitCount();
    QObject *question = m_harness.find(QStringLiteral("leaveQuestion"), false);
    QVERIFY(question);
    for (const char *answer : {"leaveCancelButton", "leaveConfirmButton"}) {
        m_callsBefore = int(m_mercle.calls().size());
        if (escape)
            QTest::keyClick(m_harness.window(), Qt::Key_Escape);
        else
            QVERIFY(m_harness.click(QStringLiteral("exitButton")));
        QTRY_VERIFY(question->property("visible").toBool());
        QCOMPARE(m_harness.item(QStringLiteral("leaveQuestionText"), false)->property("text").toString(),
                 QStringLiteral("Exit the installer?"));
        QCOMPARE(m_harness.quitCount(), quitsBefore);
        QVERIFY(m_harness.clickItem(m_harness.item(QString::fromLatin1(answer), false)));
        QTRY_VERIFY(!question->property("visible").toBool());
        QCOMPARE(newCalls(), escape ? QStringList() : QStringList{QStringLiteral("interaction:exit")});
    }
    QTRY_COMPARE(m_harness.quitCount(), quitsBefore + 1);
    QCOMPARE(depth(), page);
}

void WizardFlowTest::continueAndBack()
{
    QQuickItem *field = m_harness.item(QStringLiteral("targetDirInput"));
    const QString edited = QDir::homePath() + QStringLiteral("/Elsewhere");
    field->setProperty("text", edited);
    m_callsBefore = int(m_mercle.calls().size());
    forwardTo(2);
    QCOMPARE(newCalls(), (QStringList{QStringLiteral("interaction:continue"), QStringLiteral("transition:LoginPage")}));
    QCOMPARE(m_harness.currentPage()->objectName(), QStringLiteral("loginPage"));

    m_callsBefore = int(m_mercle.calls().size());
    QVERIFY(m_harness.click(QStringLiteral("backButton")));
    QTRY_COMPARE(depth(), 1);
    QCOMPARE(newCalls(), (QStringList{QStringLiteral("interaction:back"), QStringLiteral("transition:WelcomePage")}));
    QCOMPARE(m_harness.item(QStringLiteral("targetDirInput"))->property("text").toString(), edited);
}

void WizardFlowTest::backFromLicencePage()
{
    forwardTo(3);
    QCOMPARE(m_harness.currentPage()->objectName(), QStringLiteral("licensePage"));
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
    m_harness.item(QStringLiteral("targetDirInput"))
        ->setProperty("text", QDir::homePath() + QStringLiteral("/Once-") + QString::number(QDateTime::currentMSecsSinceEpoch()));
    const int before = m_harness.relay()->count("\"installationPath\"");
    forwardTo(2);
    QVERIFY(m_harness.click(QStringLiteral("backButton")));
    QTRY_COMPARE(depth(), 1);
    forwardTo(2);
    QCOMPARE(m_harness.relay()->count("\"installationPath\"") - before, 1);
}

void WizardFlowTest::refusedFolderShowsServiceText()
{
    // A folder that is a file: the service refuses it with its own text (9000).
    const QString file = QDir::homePath() + QStringLiteral("/a-file");
    QFile marker(file);
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", file);
    QVERIFY(m_harness.click(QStringLiteral("continueButton")));
    QQuickItem *error = m_harness.item(QStringLiteral("targetDirError"));
    QTRY_VERIFY(error->isVisible());
    QVERIFY(!error->property("text").toString().isEmpty());
    QCOMPARE(depth(), 1);
    QVERIFY(!m_harness.item(QStringLiteral("continueButton"))->isEnabled());
    m_harness.item(QStringLiteral("targetDirInput"))->setProperty("text", file + QStringLiteral("-folder"));
    QVERIFY(!error->isVisible());
    QVERIFY(m_harness.item(QStringLiteral("continueButton"))->isEnabled());
}

INSTORA_GUI_TEST_MAIN(WizardFlowTest)
#include "tst_wizardflow.moc"
