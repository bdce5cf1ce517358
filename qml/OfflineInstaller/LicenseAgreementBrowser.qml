import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The agreements by name on the left, the chosen one's text on the right and one box
// under it that accepts them all.
RowLayout {
    id: root

    property var model: []
    property int selectedIndex: 0
    property alias accepted: acceptBox.checked

    spacing: SpacingTokens.s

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
            }
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: SpacingTokens.s

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            color: ThemeManager.colors.background.defaultColor
            border.width: 1
            border.color: ThemeManager.colors.stroke.muted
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
