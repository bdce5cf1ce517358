pragma Singleton
import QtQuick

// Type styles: a font and a fixed line height each. "Inter" and "Titillium Web" are
// registered by FontService; "Inconsolata" resolves through the platform's font matching.
QtObject {
    id: typography

    readonly property string brandFont: "Titillium Web"
    readonly property string uiFont: "Inter"
    readonly property string codeFont: "Inconsolata"

    component FontStyle: QtObject {
        property font font
        property int lineHeight
    }

    readonly property FontStyle h1: FontStyle {
        font: Qt.font({ family: typography.brandFont, pixelSize: 36, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 54
    }
    readonly property FontStyle h2: FontStyle {
        font: Qt.font({ family: typography.brandFont, pixelSize: 28, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 44
    }
    readonly property FontStyle h3: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 18, weight: Font.Bold, letterSpacing: 0 })
        lineHeight: 22
    }
    readonly property FontStyle h4: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 16, weight: Font.Bold, letterSpacing: 0 })
        lineHeight: 20
    }
    readonly property FontStyle h5Capital: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 14, weight: Font.DemiBold, letterSpacing: 0, capitalization: Font.AllUppercase })
        lineHeight: 18
    }
    readonly property FontStyle h5: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 14, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 16
    }
    readonly property FontStyle h6Capital: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.DemiBold, letterSpacing: 0, capitalization: Font.AllUppercase })
        lineHeight: 14
    }
    readonly property FontStyle h6: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 14
    }
    readonly property FontStyle body1: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 14, weight: Font.Normal, letterSpacing: 0 })
        lineHeight: 20
    }
    readonly property FontStyle body2: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.Normal, letterSpacing: 0 })
        lineHeight: 20
    }
    readonly property FontStyle caption: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 10, weight: Font.Normal, letterSpacing: 0 })
        lineHeight: 12
    }
    readonly property FontStyle buttonLarge: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 14, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 16
    }
    readonly property FontStyle buttonMedium: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.Bold, letterSpacing: 0 })
        lineHeight: 16
    }
    readonly property FontStyle buttonSmall: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 10, weight: Font.Bold, letterSpacing: 0 })
        lineHeight: 12
    }
    readonly property FontStyle labelMDefault: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.Medium, letterSpacing: 0 })
        lineHeight: 16
    }
    readonly property FontStyle labelMActive: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 12, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 16
    }
    readonly property FontStyle labelSDefault: FontStyle {
        font: Qt.font({ family: typography.uiFont, pixelSize: 10, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 12
    }
    readonly property FontStyle codeEditor: FontStyle {
        font: Qt.font({ family: typography.codeFont, pixelSize: 14, weight: Font.DemiBold, letterSpacing: 0 })
        lineHeight: 16
    }
    // Pixel size 4 with a line height of 100, as the design system defines it.
    readonly property FontStyle codeLongView: FontStyle {
        font: Qt.font({ family: typography.codeFont, pixelSize: 4, weight: Font.Medium, letterSpacing: 0 })
        lineHeight: 100
    }

    function applyStyle(textElement, fontStyle) {
        textElement.font = fontStyle.font
        textElement.lineHeight = fontStyle.lineHeight
        textElement.lineHeightMode = Text.FixedHeight
    }
}
