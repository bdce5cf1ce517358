import QtQuick
import QtQuick.Templates as T
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts

// A value field with stacked up and down arrows on the left. Dragging sideways over
// the value changes it; the button on the right opens a slider below the field.
T.SpinBox {
    id: control

    enum Size {
        Small,
        Large
    }

    property int size: SpinBox.Size.Large
    property bool showSlider: true

    readonly property bool _small: size === SpinBox.Size.Small
    readonly property bool _popupOpen: sliderPopup.opened
    readonly property real _dragSensitivity: 75   // pixels per unit

    property bool _dragging: false
    property int _dragStartValue: 0
    property real _dragOffset: 0

    implicitWidth: _small ? 200 : 246
    implicitHeight: _small ? 24 : 32

    leftPadding: 32
    rightPadding: 0
    topPadding: 0
    bottomPadding: 0

    editable: true
    validator: IntValidator {
        bottom: Math.min(control.from, control.to)
        top: Math.max(control.from, control.to)
    }

    function _arrowColor(atLimit, pressed, hovered) {
        if (!control.enabled || atLimit)
            return ThemeManager.colors.text.subtle
        if (pressed)
            return ThemeManager.colors.primary.defaultColor
        if (hovered || control.hovered || control._popupOpen)
            return ThemeManager.colors.text.defaultColor
        return ThemeManager.colors.text.muted
    }

    function _closeAndUnfocus() {
        sliderPopup.close()
        control.focus = false
    }

    onActiveFocusChanged: {
        if (!activeFocus)
            sliderPopup.close()
    }

    Keys.onEscapePressed: _closeAndUnfocus()
    Keys.onReturnPressed: _closeAndUnfocus()
    Keys.onEnterPressed: _closeAndUnfocus()

    contentItem: TextInput {
        id: input
        objectName: "valueInput"
        padding: 6
        text: control.displayText
        clip: width < contentWidth
        horizontalAlignment: Qt.AlignLeft
        verticalAlignment: Qt.AlignVCenter
        inputMethodHints: Qt.ImhDigitsOnly
        selectByMouse: true
        readOnly: !control.editable
        validator: control.validator
        font: control._small ? TypographyTokens.caption.font : TypographyTokens.body2.font
        color: !control.enabled ? ThemeManager.colors.text.subtle
               : control._dragging ? ThemeManager.colors.text.defaultColor
               : ThemeManager.colors.text.muted
        selectionColor: ThemeManager.colors.primary.defaultColor
        selectedTextColor: ThemeManager.colors.text.onAccent

        Keys.onEscapePressed: control._closeAndUnfocus()
        Keys.onReturnPressed: control._closeAndUnfocus()
        Keys.onEnterPressed: control._closeAndUnfocus()

        HoverHandler {
            cursorShape: Qt.IBeamCursor
        }
    }

    // Drag-to-change: an area over the value text, there while the field is not being
    // edited.
    Item {
        id: dragGrabber
        objectName: "dragGrabber"
        visible: !control.activeFocus
        x: 38
        y: (control.height - height) / 2
        height: input.font.pixelSize
        width: input.contentWidth + 5   // contentWidth leaves out the padding already
        z: 2

        HoverHandler {
            cursorShape: Qt.SizeHorCursor
        }

        DragHandler {
            id: dragHandler
            target: null
            xAxis.enabled: true
            yAxis.enabled: false
            onActiveChanged: {
                if (active) {
                    control._dragStartValue = control.value
                    control._dragOffset = 0
                    control._dragging = true
                } else {
                    control.value = Math.round(control._dragStartValue
                                               + control._dragOffset / control._dragSensitivity)
                    control._dragging = false
                    control.valueModified()
                }
            }
            onTranslationChanged: {
                if (!active)
                    return
                control._dragOffset += translation.x
                control.value = control._dragStartValue + control._dragOffset / control._dragSensitivity
                control.valueModified()
            }
        }
    }

    // Keeps the resize cursor over the whole field while a drag is under way.
    MouseArea {
        objectName: "dragCursorOverlay"
        anchors.fill: parent
        z: 10
        visible: control._dragging
        acceptedButtons: Qt.NoButton
        hoverEnabled: true
        cursorShape: Qt.SizeHorCursor
    }

    up.indicator: Item {
        objectName: "upIndicator"
        x: 0
        y: 0
        implicitWidth: 32
        implicitHeight: control._small ? 12 : 16

        Text {
            objectName: "upGlyph"
            anchors.centerIn: parent
            anchors.verticalCenterOffset: control._small ? 2 : 4
            text: FontService.icon("navigation-arrow-head-up-s")
            font.family: FontService.iconFont
            font.pixelSize: control._small ? 10 : 16
            color: control._arrowColor(control.value === control.to,
                                       control.up.pressed, control.up.hovered)
        }

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }

    down.indicator: Item {
        objectName: "downIndicator"
        x: 0
        y: control.height - height
        implicitWidth: 32
        implicitHeight: control._small ? 12 : 16

        Text {
            objectName: "downGlyph"
            anchors.centerIn: parent
            anchors.verticalCenterOffset: control._small ? -2 : -4
            text: FontService.icon("navigation-arrow-head-down-s")
            font.family: FontService.iconFont
            font.pixelSize: control._small ? 10 : 16
            color: control._arrowColor(control.value === control.from,
                                       control.down.pressed, control.down.hovered)
        }

        HoverHandler {
            cursorShape: Qt.PointingHandCursor
        }
    }

    // The button on the right that opens and closes the slider.
    Rectangle {
        id: popupButton
        objectName: "popupButton"
        visible: control.showSlider
        width: 16
        height: 16
        radius: RadiusTokens.button
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        z: 3
        color: control._popupOpen ? ThemeManager.colors.stroke.muted
                                  : ThemeManager.colors.background.muted

        Text {
            objectName: "popupGlyph"
            anchors.centerIn: parent
            text: FontService.icon("navigation-arrow-head-down-s-fill")
            font.family: FontService.iconFont
            font.pixelSize: control._small ? 10 : 12
            color: control.enabled ? ThemeManager.colors.text.muted : ThemeManager.colors.text.subtle
            rotation: control._popupOpen ? 180 : 0
            Behavior on rotation { NumberAnimation { duration: 150 } }
        }

        MouseArea {
            objectName: "popupButtonArea"
            anchors.fill: parent
            anchors.margins: -4
            cursorShape: Qt.PointingHandCursor
            onClicked: {
                if (sliderPopup.opened || sliderPopup.visible) {
                    sliderPopup.close()
                } else {
                    sliderPopup.open()
                }
            }
        }
    }

    background: Item {
        objectName: "background"
        readonly property color borderColor: !control.enabled ? ThemeManager.colors.stroke.subtle
                                             : (control.activeFocus || control._popupOpen)
                                               ? ThemeManager.colors.stroke.strong
                                             : control.hovered ? ThemeManager.colors.stroke.muted
                                             : ThemeManager.colors.stroke.subtle

        Rectangle {
            objectName: "frame"
            anchors.fill: parent
            radius: RadiusTokens.button
            color: ThemeManager.colors.background.muted
            border.width: 1
            border.color: parent.borderColor
        }

        // While the slider is open the bottom corners are square, so field and
        // slider read as one piece.
        Rectangle {
            objectName: "squareBottom"
            visible: control._popupOpen
            y: parent.height / 2
            width: parent.width
            height: parent.height / 2
            color: ThemeManager.colors.background.muted
            border.width: 1
            border.color: parent.borderColor

            Rectangle {
                x: 1
                width: parent.width - 2
                height: 1
                color: ThemeManager.colors.background.muted
            }
        }
    }

    T.Popup {
        id: sliderPopup
        objectName: "sliderPopup"
        y: control.height
        width: control.width
        height: control.height
        padding: 8
        closePolicy: T.Popup.CloseOnPressOutsideParent

        onAboutToShow: control.forceActiveFocus()
        onClosed: control.focus = false

        background: Item {
            Rectangle {
                anchors.fill: parent
                radius: RadiusTokens.button
                color: ThemeManager.colors.background.muted
                border.width: 1
                border.color: ThemeManager.colors.stroke.strong
            }

            Rectangle {
                // Square top corners.
                width: parent.width
                height: parent.height / 2
                color: ThemeManager.colors.background.muted
                border.width: 1
                border.color: ThemeManager.colors.stroke.strong

                Rectangle {
                    x: 1
                    y: parent.height - 1
                    width: parent.width - 2
                    height: 1
                    color: ThemeManager.colors.background.muted
                }
            }

            Rectangle {
                // Hides the seam between the field and the slider.
                x: -1
                y: -3
                width: parent.width + 2
                height: 3
                color: ThemeManager.colors.background.muted
            }
        }

        contentItem: Item {
            T.Slider {
                id: popupSlider
                objectName: "popupSlider"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                height: 16
                focusPolicy: Qt.NoFocus
                from: control.from
                to: control.to
                stepSize: control.stepSize
                value: control.value
                onValueChanged: {
                    if (Math.round(value) !== control.value) {
                        control.value = Math.round(value)
                        control.valueModified()
                    }
                }

                handle: Rectangle {
                    objectName: "popupSliderHandle"
                    x: popupSlider.leftPadding + popupSlider.visualPosition * (popupSlider.availableWidth - width)
                    y: popupSlider.topPadding + (popupSlider.availableHeight - height) / 2
                    width: 12
                    height: 12
                    radius: 6
                    color: ThemeManager.colors.primary.defaultColor
                    visible: popupSlider.hovered || popupSlider.pressed
                             || popupSlider.value === popupSlider.from

                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                }

                background: Rectangle {
                    x: popupSlider.leftPadding
                    y: popupSlider.topPadding + (popupSlider.availableHeight - height) / 2
                    width: popupSlider.availableWidth
                    height: 6
                    radius: 3
                    color: ThemeManager.colors.stroke.muted

                    Rectangle {
                        width: popupSlider.position * parent.width
                        height: parent.height
                        radius: 3
                        color: ThemeManager.colors.primary.muted
                    }
                }
            }
        }
    }
}
