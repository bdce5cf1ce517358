pragma Singleton
import QtQuick
import "IconMap.js" as IconMap

// Registers the design system's fonts with the application the first time it is
// used and turns icon names into characters of the icon font. Each loaded font stays
// registered for the rest of the run, so "Inter" and "Titillium Web" work as family
// names in any element.
QtObject {
    id: service

    readonly property FontLoader orvoIcons: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/OrvoIcons.ttf"
        onStatusChanged: {
            if (status === FontLoader.Error)
                console.error("Failed to load OrvoIcons font")
        }
    }

    readonly property FontLoader inter: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/Inter-VariableFont_opsz,wght.ttf"
        onStatusChanged: {
            if (status === FontLoader.Ready)
                console.log("Inter font loaded:", name)
            else if (status === FontLoader.Error)
                console.error("Failed to load Inter font")
        }
    }

    // Qt 6.4 registers only the variable font's default instance (Regular), so the
    // heavier weights come as static instances that join the "Inter" family.
    readonly property FontLoader _interMedium: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/Inter-Medium.ttf"
    }
    readonly property FontLoader _interSemiBold: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/Inter-SemiBold.ttf"
    }
    readonly property FontLoader _interBold: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/Inter-Bold.ttf"
    }

    readonly property FontLoader titilliumWeb: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-Regular.ttf"
        onStatusChanged: {
            if (status === FontLoader.Ready)
                console.log("Titillium Web loaded:", name)
            else if (status === FontLoader.Error)
                console.error("Failed to load Titillium Web")
        }
    }

    // The other faces only join the "Titillium Web" family, so font.weight picks them.
    readonly property FontLoader _titilliumWebBold: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-Bold.ttf"
    }
    readonly property FontLoader _titilliumWebSemiBold: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-SemiBold.ttf"
    }
    readonly property FontLoader _titilliumWebLight: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-Light.ttf"
    }
    readonly property FontLoader _titilliumWebExtraLight: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-ExtraLight.ttf"
    }
    readonly property FontLoader _titilliumWebBlack: FontLoader {
        source: "qrc:/qt/qml/OrvoDesignSystem/Fonts/TitilliumWeb-Black.ttf"
    }

    readonly property string iconFont: orvoIcons.name
    readonly property string interFont: inter.name
    readonly property string titilliumWebFont: titilliumWeb.name

    function icon(name) {
        return IconMap.getIcon(name)
    }

    function hasIcon(name) {
        return IconMap.hasIcon(name)
    }

    function getAllIcons() {
        return IconMap.getAllIcons()
    }

    function getIconCount() {
        return IconMap.getIconCount()
    }
}
