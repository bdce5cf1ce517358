import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OfflineInstaller

// The last page: the outcome and the way out. A non-empty error message means the
// installation failed; every part that differs between the outcomes follows that test.
Page {
    id: page

    property var launchDirectives: []
    property string errorMessage: ""

    readonly property bool failure: errorMessage !== ""

    signal closeRequested()
    signal launchRequested(int index)
    // Failure mode only: back to the folder for another attempt.
    signal backRequested()

    // Return presses the page's primary button: the first launch button when there is
    // one, else Close. A focused button is pressed by its own keys first.
    function activatePrimary() {
        const first = launchRepeater.count > 0 ? launchRepeater.itemAt(0) : null
        if (first)
            first.clicked()
        else
            closeButton.clicked()
    }

    focus: true
    Keys.onReturnPressed: (event) => {
        event.accepted = true
        page.activatePrimary()
    }
    StackView.onActivated: forceActiveFocus()

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: page.failure ? InstallerSteps.install : InstallerSteps.finish
    }

    Flickable {
        id: contentArea
        objectName: "contentArea"
        anchors.top: header.bottom
        anchors.bottom: footer.top
        anchors.left: parent.left
        anchors.right: parent.right
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, column.y + column.implicitHeight + Theme.marginPage)

        ScrollBar.vertical: DS.ScrollBar {
            objectName: "contentScrollBar"
            policy: contentArea.contentHeight > contentArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: column
            objectName: "contentColumn"
            width: Math.min(contentArea.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            x: (contentArea.width - width) / 2
            y: Math.max(Theme.marginPage, (contentArea.height - implicitHeight) / 2)
            spacing: 12

            Item {
                objectName: "successBadge"
                visible: !page.failure
                Layout.preferredWidth: 72
                Layout.preferredHeight: 72
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: SpacingTokens.m

                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.width: 2
                    border.color: ThemeManager.colors.primary.defaultColor
                }

                Text {
                    anchors.centerIn: parent
                    text: FontService.icon("action-check")
                    font.family: FontService.iconFont
                    font.pixelSize: 36
                    color: ThemeManager.colors.primary.defaultColor
                }
            }

            Text {
                objectName: "titleText"
                Layout.fillWidth: true
                text: page.failure ? qsTr("Installation failed") : Branding.finishedTitle
                textFormat: Text.PlainText
                font.pixelSize: 28
                font.bold: true
                color: page.failure ? ThemeManager.colors.notification.danger.defaultColor
                                    : ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "messageText"
                Layout.fillWidth: true
                text: page.failure ? page.errorMessage : Branding.finishedMessage
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                lineHeight: 1.4
                lineHeightMode: Text.ProportionalHeight
            }
        }
    }

    Rectangle {
        id: footer
        objectName: "finishedFooter"
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        height: Math.max(Theme.footerHeight, launchGrid.implicitHeight + 2 * SpacingTokens.l)
        color: ThemeManager.colors.background.defaultColor

        DS.Button {
            id: closeButton
            objectName: "closeButton"
            anchors.left: parent.left
            anchors.leftMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            text: qsTr("Close")
            size: DS.Button.Size.Large
            variant: !page.failure && page.launchDirectives && page.launchDirectives.length > 0
                     ? DS.Button.Variant.Secondary : DS.Button.Variant.Primary
            onClicked: {
                mercle.interaction("close")
                page.closeRequested()
            }
            Keys.onReturnPressed: clicked()
        }

        DS.Button {
            id: backButton
            objectName: "backButton"
            anchors.right: parent.right
            anchors.rightMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            visible: page.failure
            text: qsTr("Back")
            size: DS.Button.Size.Large
            variant: DS.Button.Variant.Secondary
            onClicked: {
                mercle.interaction("back")
                page.backRequested()
            }
            Keys.onReturnPressed: clicked()
        }

        GridLayout {
            id: launchGrid
            objectName: "launchGrid"

            readonly property int nominalButtonWidth: 200

            anchors.right: parent.right
            anchors.rightMargin: Theme.marginPage
            anchors.verticalCenter: parent.verticalCenter
            columnSpacing: 12
            rowSpacing: 12
            // The room right of Close; no button is wider than the nominal width or this
            // room, so the columns chosen below always fit beside Close.
            readonly property real room: footer.width - 2 * Theme.marginPage - closeButton.width - columnSpacing
            columns: Math.max(1, Math.floor(room / (nominalButtonWidth + columnSpacing)))

            Repeater {
                id: launchRepeater
                model: page.failure ? [] : page.launchDirectives

                DS.Button {
                    required property int index
                    required property var modelData

                    objectName: "launchButton_" + index
                    Layout.alignment: Qt.AlignRight
                    // A longer label is cut short; the whole of it shows on hover.
                    Layout.maximumWidth: launchGrid.room > 0 ? Math.min(launchGrid.nominalButtonWidth, launchGrid.room)
                                                             : launchGrid.nominalButtonWidth
                    text: modelData && modelData.label ? String(modelData.label) : ""
                    ToolTip.text: text
                    ToolTip.visible: hovered && implicitWidth > width
                    ToolTip.delay: 500
                    variant: DS.Button.Variant.Primary
                    size: DS.Button.Size.Large
                    onClicked: {
                        mercle.interaction("launch")
                        page.launchRequested(index)
                    }
                    Keys.onReturnPressed: clicked()
                }
            }
        }
    }
}
