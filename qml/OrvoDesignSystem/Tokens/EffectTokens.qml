pragma Singleton
import QtQuick

// Shadows and blur radii. Shadow colours are black with an alpha that is stronger in
// dark mode; the focus shadow takes the active theme's primary colour.
QtObject {
    id: effects

    component ShadowStyle: QtObject {
        property int offsetX
        property int offsetY
        property real blur
        property int spread
        property color color
    }

    component ShadowSet: QtObject {
        property ShadowStyle defaultShadow: ShadowStyle {}
        property ShadowStyle subtle: ShadowStyle {}
        property ShadowStyle elevated: ShadowStyle {}
        property ShadowStyle focus: ShadowStyle {}
    }

    component BlurSet: QtObject {
        property int none
        property int subtle
        property int medium
        property int strong
        property int extraStrong
    }

    readonly property ShadowSet shadow: ShadowSet {
        defaultShadow: ShadowStyle {
            offsetX: 2
            offsetY: 2
            blur: 20
            spread: 0
            color: Qt.rgba(0, 0, 0, ThemeManager.isDark ? 0.6 : 0.15)
        }
        subtle: ShadowStyle {
            offsetX: -2
            offsetY: -2
            blur: 4
            spread: 0
            color: Qt.rgba(0, 0, 0, ThemeManager.isDark ? 0.5 : 0.1)
        }
        elevated: ShadowStyle {
            offsetX: 2
            offsetY: 2
            blur: 20
            spread: 0
            color: Qt.rgba(0, 0, 0, ThemeManager.isDark ? 0.7 : 0.2)
        }
        focus: ShadowStyle {
            offsetX: 0
            offsetY: 0
            blur: 4
            spread: 2
            color: ThemeManager.colors.primary.defaultColor
        }
    }

    readonly property ShadowStyle cardShadow: ShadowStyle {
        offsetX: effects.shadow.defaultShadow.offsetX
        offsetY: effects.shadow.defaultShadow.offsetY
        blur: effects.shadow.defaultShadow.blur
        spread: effects.shadow.defaultShadow.spread
        color: effects.shadow.defaultShadow.color
    }
    readonly property ShadowStyle buttonShadow: ShadowStyle {
        offsetX: effects.shadow.subtle.offsetX
        offsetY: effects.shadow.subtle.offsetY
        blur: effects.shadow.subtle.blur
        spread: effects.shadow.subtle.spread
        color: effects.shadow.subtle.color
    }
    readonly property ShadowStyle modalShadow: ShadowStyle {
        offsetX: effects.shadow.elevated.offsetX
        offsetY: effects.shadow.elevated.offsetY
        blur: effects.shadow.elevated.blur
        spread: effects.shadow.elevated.spread
        color: effects.shadow.elevated.color
    }
    readonly property ShadowStyle hoverShadow: ShadowStyle {
        offsetX: 2
        offsetY: 4
        blur: 24
        spread: 0
        color: Qt.rgba(0, 0, 0, ThemeManager.isDark ? 0.7 : 0.2)
    }

    readonly property BlurSet blur: BlurSet {
        none: 0
        subtle: 4
        medium: 8
        strong: 16
        extraStrong: 32
    }

    function getShadow(shadowType) {
        switch (shadowType) {
        case "subtle":
            return shadow.subtle
        case "elevated":
            return shadow.elevated
        case "focus":
            return shadow.focus
        default:
            return shadow.defaultShadow
        }
    }
}
