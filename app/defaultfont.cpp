/*
 * Registers the bundled Inter files with Qt and makes the family name reported by the first usable
 * one the application's default.
 */
#include "app/defaultfont.h"

#include "core/logging.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QStringList>

namespace Instora::App {

void useDesignSystemDefaultFont()
{
    static const QStringList faces{
        QStringLiteral(":/qt/qml/OrvoDesignSystem/Fonts/Inter-VariableFont_opsz,wght.ttf"),
        QStringLiteral(":/qt/qml/OrvoDesignSystem/Fonts/Inter-Medium.ttf"),
        QStringLiteral(":/qt/qml/OrvoDesignSystem/Fonts/Inter-SemiBold.ttf"),
        QStringLiteral(":/qt/qml/OrvoDesignSystem/Fonts/Inter-Bold.ttf"),
    };
    QString family;
    for (const QString &face : faces) {
        const int id = QFontDatabase::addApplicationFont(face);
        // A negative id means the file could not be registered. The loop goes on after a family is
        // found, so that the remaining weights are registered too; value(0) yields an empty string
        // if no family is listed.
        if (id >= 0 && family.isEmpty())
            family = QFontDatabase::applicationFontFamilies(id).value(0);
    }
    if (family.isEmpty()) {
        qCWarning(lcCore) << "Cannot load the Inter font; the wizard keeps the platform's font";
        return;
    }
    QFont font = QGuiApplication::font();
    font.setFamily(family);
    QGuiApplication::setFont(font);
}

} // namespace Instora::App
