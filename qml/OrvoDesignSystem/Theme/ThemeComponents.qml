pragma Singleton
import QtQuick

// The small typed groups a theme is built from.
QtObject {
    component BaseColors: QtObject {
        property color black
        property color white
    }

    component TriStateColors: QtObject {
        property color defaultColor
        property color muted
        property color subtle
    }

    component TextColors: QtObject {
        property color defaultColor
        property color muted
        property color subtle
        property color accent
        property color onAccent
    }

    component StrokeColors: QtObject {
        property color strong
        property color muted
        property color subtle
    }

    component NotificationColors: QtObject {
        property TriStateColors alert: TriStateColors {}
        property TriStateColors info: TriStateColors {}
        property TriStateColors danger: TriStateColors {}
        property TriStateColors success: TriStateColors {}
    }

    component GradientColor: QtObject {
        property color start
        property color stop
    }

    component GradientSet: QtObject {
        property GradientColor gradient1: GradientColor {}
        property GradientColor gradient2: GradientColor {}
    }

    readonly property BaseColors baseColorsType: BaseColors {}
    readonly property TriStateColors triStateColorsType: TriStateColors {}
    readonly property TextColors textColorsType: TextColors {}
    readonly property StrokeColors strokeColorsType: StrokeColors {}
    readonly property NotificationColors notificationColorsType: NotificationColors {}
    readonly property GradientColor gradientColorType: GradientColor {}
    readonly property GradientSet gradientSetType: GradientSet {}
}
