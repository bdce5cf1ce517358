// Runs the wizard's page tests (pages/tst_*.qml) with Qt Quick Test, against the QML
// modules compiled into this executable, with a recording `mercle` and fake models.

#include "testsupport.h"
#include "wizardtestsupport.h"

#include <QQmlEngine>
#include <QQuickStyle>
#include <QtQuickTest>

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        // The program runs Qt Quick Controls with the Basic style throughout.
        QQuickStyle::setStyle(QStringLiteral("Basic"));
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        ::Instora::Test::setUpWizardEngine(engine, &m_mercle, &m_fixture);
    }

private:
    ::Instora::Test::RecordingMercle m_mercle;
    ::Instora::Test::WizardFixture m_fixture;
};

int main(int argc, char **argv)
{
    ::Instora::Test::IsolatedEnvironment isolatedEnvironment;
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "offlineinstaller",
                                      INSTORA_WIZARD_PAGE_TEST_DIR, &setup);
}

#include "tst_offlineinstaller.moc"
