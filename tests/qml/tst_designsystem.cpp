// Runs the design-system QML tests (designsystem/tst_*.qml) with Qt Quick Test, against
// the modules compiled into this executable and found through "qrc:/qt/qml".

#include "testsupport.h"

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
        engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    }
};

int main(int argc, char **argv)
{
    ::Instora::Test::IsolatedEnvironment isolatedEnvironment;
    Setup setup;
    return quick_test_main_with_setup(argc, argv, "designsystem",
                                      INSTORA_QML_TEST_DIR, &setup);
}

#include "tst_designsystem.moc"
