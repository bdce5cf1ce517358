pragma Singleton
import QtQuick

// Corner radii in pixels. `full` is larger than any control, so a rectangle with it
// rounds into a pill or a circle.
QtObject {
    id: radii

    readonly property int s: 4
    readonly property int m: 8
    readonly property int l: 12

    component RadiusScale: QtObject {
        property int s
        property int m
        property int l
    }

    readonly property RadiusScale radius: RadiusScale {
        s: radii.s
        m: radii.m
        l: radii.l
    }

    readonly property int none: 0
    readonly property int xs: 2
    readonly property int xl: 16
    readonly property int xxl: 24
    readonly property int full: 9999

    readonly property int button: radius.s
    readonly property int tag: radius.s
    readonly property int input: radius.s
    readonly property int card: radius.m
    readonly property int banner: radius.m
    readonly property int notification: radius.m
    readonly property int dialog: radius.l
    readonly property int sheet: radius.l
    readonly property int modal: radius.l
    readonly property int chip: full
    readonly property int avatar: full
}
