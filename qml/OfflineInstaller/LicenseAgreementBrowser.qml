import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// The agreements by name on the left, the chosen one's text on the right and one box
// under it that accepts them all.
RowLayout {
    id: root

    property var model: []
    property int selectedIndex: 0
    property alias accepted: acceptBox.checked

    spacing: SpacingTokens.s

    // The selected agreement's text takes the keyboard focus, with its ring.
    function focusText() {
        if (licenseLoader.item)
            Keyboard.showFocus(licenseLoader.item)
    }

    // A fresh text view for every selection, so a newly chosen agreement shows from its
    // top with no scroll position or cursor left over from the previous one.
    onSelectedIndexChanged: {
        licenseLoader.active = false
        licenseLoader.active = true
    }

    Rectangle {
        Layout.fillHeight: true
        Layout.preferredWidth: Math.max(160, Math.min(240, root.width * 0.35))
        color: "transparent"
        radius: RadiusTokens.s

        ListView {
            id: licenseList
            objectName: "licenseList"
            anchors.fill: parent
            anchors.margins: SpacingTokens.xs
            clip: true
            spacing: SpacingTokens.xs
            model: root.model
            currentIndex: root.selectedIndex

            delegate: ItemDelegate {
                id: entry

                required property int index
                required property var modelData
                readonly property bool selected: index === root.selectedIndex
                readonly property string name: (modelData && modelData.name) ? String(modelData.name) : ""

                objectName: "licenseItem_" + (name !== "" ? name : index)
                // Reached with Tab and chosen with Space, like any button.
                focusPolicy: Qt.StrongFocus
                width: ListView.view.width
                height: Math.max(60, entryLabel.implicitHeight + 32)

                background: Rectangle {
                    radius: SpacingTokens.xs
                    color: entry.selected ? ThemeManager.colors.foreground.muted : "transparent"

                    // Keyboard focus only (not after a click), drawn inside the entry (the list clips).
                    Rectangle {
                        objectName: "focusRing"
                        anchors.fill: parent
                        anchors.margins: 1
                        radius: parent.radius
                        color: "transparent"
                        border.width: 2
                        border.color: ThemeManager.colors.primary.defaultColor
                        visible: entry.visualFocus
                    }
                }

                contentItem: Text {
                    id: entryLabel
                    text: entry.name
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    font.bold: entry.selected
                    color: ThemeManager.colors.text.defaultColor
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    leftPadding: 12
                    rightPadding: 12
                }

                onClicked: root.selectedIndex = index
                // Return shows the entry's agreement, as a click does.
                Keys.onReturnPressed: root.selectedIndex = index
                Keys.onEnterPressed: root.selectedIndex = index
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: SpacingTokens.s

        Rectangle {
            objectName: "licenseTextPane"
            readonly property bool textFocused: licenseLoader.item ? licenseLoader.item.activeFocus : false

            Layout.fillWidth: true
            Layout.fillHeight: true
            color: ThemeManager.colors.background.defaultColor
            // The text reached with the keyboard shows a ring, as the buttons do.
            border.width: textFocused ? 2 : 1
            border.color: textFocused ? ThemeManager.colors.primary.defaultColor : ThemeManager.colors.stroke.muted
            radius: SpacingTokens.xs
            clip: true

            Loader {
                id: licenseLoader
                objectName: "licenseLoader"
                anchors.fill: parent
                anchors.margins: 1
                sourceComponent: licenseTextView
            }
        }

        ThemedCheckBox {
            id: acceptBox
            objectName: "acceptLicenseCheckBox"
            Layout.fillWidth: true
            Layout.topMargin: SpacingTokens.m
            text: qsTr("I have read these and accept the license agreements")
        }
    }

    Component {
        id: licenseTextView

        Flickable {
            id: textView
            objectName: "licenseTextView"
            clip: true
            contentWidth: width
            contentHeight: licenseTextArea.implicitHeight
            flickableDirection: Flickable.VerticalFlick
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }

            // A long agreement is read with the keyboard too: Tab reaches the text, the
            // arrows scroll it by a line, Page Up and Down by a screen less a line, Home
            // and End to either end.
            activeFocusOnTab: true
            readonly property real lineStep: lineMetrics.lineSpacing
            readonly property real bottomY: Math.max(0, contentHeight - height)

            function scrollTo(y) {
                contentY = Math.max(0, Math.min(bottomY, y))
            }

            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Up)
                    scrollTo(contentY - lineStep)
                else if (event.key === Qt.Key_Down)
                    scrollTo(contentY + lineStep)
                else if (event.key === Qt.Key_PageUp)
                    scrollTo(contentY - Math.max(lineStep, height - lineStep))
                else if (event.key === Qt.Key_PageDown)
                    scrollTo(contentY + Math.max(lineStep, height - lineStep))
                else if (event.key === Qt.Key_Home)
                    scrollTo(0)
                else if (event.key === Qt.Key_End)
                    scrollTo(bottomY)
                else
                    return
                event.accepted = true
            }

            FontMetrics {
                id: lineMetrics
                font: licenseTextArea.font
            }

            TextEdit {
                id: licenseTextArea
                objectName: "licenseTextArea"
                width: textView.width
                height: implicitHeight
                readOnly: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: (root.model && root.model.length > 0 && root.selectedIndex >= 0
                       && root.selectedIndex < root.model.length && root.model[root.selectedIndex].text)
                      ? String(root.model[root.selectedIndex].text) : ""
                font.family: "monospace"
                color: ThemeManager.colors.text.defaultColor
                leftPadding: SpacingTokens.xxl
                rightPadding: SpacingTokens.xxl
                topPadding: SpacingTokens.xl
                bottomPadding: SpacingTokens.xl
            }
        }
    }
}
