// A window with every control family of the design system, for looking at it: run
// under a display (or xvfb-run) and take a screenshot. Not part of the product.
//   ds_gallery [--dark] [--family Development|Design|ZRM|Neutral]

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QUrl>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QObject::connect(&engine, &QQmlApplicationEngine::objectCreationFailed, &app,
                     [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/DesignSystemGallery/Gallery.qml")));
    return app.exec();
}
