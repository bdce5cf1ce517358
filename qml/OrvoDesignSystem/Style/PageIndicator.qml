import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.PageIndicator {
    id: control

    enum Size {
        Small,
        Medium,
        Large
    }

    property int size: PageIndicator.Size.Medium

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    padding: 0
    spacing: 10

    delegate: Rectangle {
        required property int index
        readonly property int side: control.size === PageIndicator.Size.Large ? 12
                                    : control.size === PageIndicator.Size.Small ? 6 : 8
        implicitWidth: side
        implicitHeight: side
        radius: side / 2
        color: index === control.currentIndex ? ThemeManager.colors.primary.defaultColor
               : pressed ? ThemeManager.colors.primary.muted
               : ThemeManager.colors.foreground.subtle
        Behavior on color { ColorAnimation { duration: 150 } }
    }

    contentItem: Row {
        spacing: control.spacing

        Repeater {
            model: control.count
            delegate: control.delegate
        }
    }
}
