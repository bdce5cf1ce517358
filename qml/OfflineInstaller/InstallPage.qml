import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Step "Install": starts the installation once, when the page is made, shows its
// progress and hands the outcome to the window. Nothing here cancels or leaves it.
Page {
    id: page

    required property var viewModel

    signal finished()
    signal failed(string error)

    Component.onCompleted: viewModel.startInstallation()

    Connections {
        target: page.viewModel
        function onInstallFinished() { page.finished() }
        function onInstallFailed(error) { page.failed(error) }
    }

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: InstallerSteps.install
    }

    InstallerFooter {
        id: footer
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        showExit: false
        showContinue: false
    }

    // One column from the title down: centred while it fits, scrolling when the window
    // is short, so nothing is ever drawn over anything else.
    Flickable {
        id: content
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
            policy: content.contentHeight > content.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: column
            objectName: "contentColumn"
            width: Math.min(content.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            x: (content.width - width) / 2
            y: Math.max(Theme.marginPage, (content.height - implicitHeight) / 2)
            spacing: SpacingTokens.xxl

            Text {
                id: titleText
                objectName: "titleText"
                Layout.fillWidth: true
                text: Branding.installingTitle
                textFormat: Text.PlainText
                font.pixelSize: 28
                font.bold: true
                color: ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            ColumnLayout {
                id: progressColumn
                objectName: "progressColumn"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Math.min(column.width, 420)
                Layout.maximumWidth: Math.min(column.width, 420)
                spacing: SpacingTokens.xxl

                DS.ProgressBar {
                    id: progressBar
                    objectName: "progressBar"
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    value: page.viewModel.progress

                    background: Rectangle {
                        implicitWidth: 200
                        implicitHeight: 6
                        y: (progressBar.height - height) / 2
                        radius: height / 2
                        color: ThemeManager.colors.foreground.subtle
                    }

                    contentItem: Item {
                        implicitHeight: 6

                        Rectangle {
                            id: fill
                            objectName: "progressFill"
                            height: 6
                            anchors.verticalCenter: parent.verticalCenter
                            radius: height / 2
                            color: ThemeManager.colors.primary.defaultColor
                            width: progressBar.visualPosition * parent.width
                            x: progressBar.mirrored ? parent.width - width : 0

                            Behavior on width {
                                NumberAnimation { duration: 150; easing.type: Easing.OutQuad }
                            }
                        }
                    }
                }

                Text {
                    objectName: "percentText"
                    Layout.fillWidth: true
                    text: qsTr("%1%").arg(Math.round(page.viewModel.progress * 100))
                    font.pixelSize: 22
                    font.bold: true
                    color: ThemeManager.colors.text.defaultColor
                    horizontalAlignment: Text.AlignHCenter
                }

                Text {
                    objectName: "phaseText"
                    Layout.fillWidth: true
                    text: page.viewModel.phase === InstallerModel.Downloading ? qsTr("Downloading")
                        : page.viewModel.phase === InstallerModel.Unpacking ? qsTr("Installing")
                        : qsTr("Preparing")
                    font.pixelSize: 14
                    color: ThemeManager.colors.text.muted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                // What the service says it is doing, such as why it asks for administrator
                // rights.
                Text {
                    objectName: "statusText"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: page.viewModel.statusMessage
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: ThemeManager.colors.text.muted
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }
        }
    }
}
