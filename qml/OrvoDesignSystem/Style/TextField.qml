import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens

T.TextField {
    id: control

    enum Size {
        Small,
        Large
    }

    property int size: TextField.Size.Large
    property bool hasError: false

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            contentWidth + leftPadding + rightPadding,
                            placeholder.implicitWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding,
                             placeholder.implicitHeight + topPadding + bottomPadding)

    leftPadding: SpacingTokens.m
    rightPadding: SpacingTokens.m
    topPadding: SpacingTokens.s
    bottomPadding: SpacingTokens.s

    font: size === TextField.Size.Small ? TypographyTokens.caption.font
                                        : TypographyTokens.body2.font
    verticalAlignment: TextInput.AlignVCenter

    color: !enabled ? ThemeManager.colors.text.subtle
           : hasError ? ThemeManager.colors.notification.danger.defaultColor
           : ThemeManager.colors.text.defaultColor
    selectionColor: ThemeManager.colors.primary.defaultColor
    selectedTextColor: ThemeManager.colors.text.onAccent
    placeholderTextColor: hasError ? ThemeManager.colors.notification.danger.defaultColor
                                   : ThemeManager.colors.text.subtle

    Text {
        id: placeholder
        objectName: "placeholder"
        x: control.leftPadding
        y: control.topPadding
        width: control.width - (control.leftPadding + control.rightPadding)
        height: control.height - (control.topPadding + control.bottomPadding)
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: control.verticalAlignment
        horizontalAlignment: control.horizontalAlignment
        elide: Text.ElideRight
        renderType: control.renderType
        visible: !control.length && !control.preeditText
                 && (!control.activeFocus || control.horizontalAlignment !== Qt.AlignHCenter)
    }

    cursorDelegate: Rectangle {
        id: cursor
        objectName: "cursor"
        width: 1
        height: control.contentHeight
        color: ThemeManager.colors.text.defaultColor
        visible: control.activeFocus && control.cursorVisible
        opacity: 1

        SequentialAnimation on opacity {
            running: cursor.visible
            loops: Animation.Infinite
            NumberAnimation { to: 1; duration: 500 }
            NumberAnimation { to: 0; duration: 500 }
        }
    }

    background: Rectangle {
        objectName: "background"
        implicitWidth: 200
        implicitHeight: control.size === TextField.Size.Small ? 24 : 32
        radius: RadiusTokens.button
        color: "transparent"
        border.width: 1
        border.color: !control.enabled ? ThemeManager.colors.stroke.subtle
                      : control.hasError ? ThemeManager.colors.notification.danger.defaultColor
                      : control.activeFocus ? ThemeManager.colors.stroke.strong
                      : control.hovered ? ThemeManager.colors.stroke.muted
                      : ThemeManager.colors.stroke.subtle
        Behavior on border.color { ColorAnimation { duration: 100 } }
    }
}
