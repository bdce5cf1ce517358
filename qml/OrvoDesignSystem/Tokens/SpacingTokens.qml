pragma Singleton
import QtQuick

// Spacing in pixels: seven primitives and the same scale named by use.
QtObject {
    id: spacing

    readonly property int xxs: 2
    readonly property int xs: 4
    readonly property int s: 6
    readonly property int m: 8
    readonly property int l: 12
    readonly property int xl: 16
    readonly property int xxl: 24

    component SpacingScale: QtObject {
        readonly property int xxs: spacing.xxs
        readonly property int xs: spacing.xs
        readonly property int s: spacing.s
        readonly property int m: spacing.m
        readonly property int l: spacing.l
        readonly property int xl: spacing.xl
        readonly property int xxl: spacing.xxl
    }

    readonly property SpacingScale paddingVertical: SpacingScale {}
    readonly property SpacingScale paddingHorizontal: SpacingScale {}
    readonly property SpacingScale gapVertical: SpacingScale {}
    readonly property SpacingScale gapHorizontal: SpacingScale {}

    readonly property int base: m
    readonly property int componentGap: m
    readonly property int sectionGap: xl
    readonly property int pageMargin: xxl
}
