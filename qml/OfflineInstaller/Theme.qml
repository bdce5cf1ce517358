pragma Singleton
import QtQuick

// Layout constants of the wizard that the design system's tokens do not cover.
QtObject {
    readonly property int headerHeight: 120
    readonly property int footerHeight: 64
    readonly property int marginPage: 24
    // Narrower windows give min(available width - 2 x marginPage, maxContentWidth), centred.
    readonly property int maxContentWidth: 784
}
