import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// Step "Location": the installation folder. Waits for the connection to the service,
// shows its failure, and moves on only once the service has accepted the folder.
Page {
    id: page

    required property var viewModel

    signal continueRequested()
    signal exitRequested()

    readonly property bool ready: !viewModel.loading
                                  && viewModel.state !== InstallerModel.Error
                                  && viewModel.targetDirError === ""

    // The dialog hands back a URL; its path is taken by real URL decoding, so blanks,
    // "#", "%" and non-ASCII names arrive as they are on the disk.
    function pathFromFolderUrl(url) {
        const text = url.toString()
        if (!text.startsWith("file://"))
            return text
        try {
            return decodeURIComponent(text.substring(7))
        } catch (error) {
            return text.substring(7)
        }
    }

    function folderUrlFromPath(path) {
        return "file://" + path.split("/").map(encodeURIComponent).join("/")
    }

    // The page opens on its folder field, scrolled into view: typing changes the folder
    // and Return continues. Not under the loading cover, which hides the field.
    function focusFolder() {
        if (page.viewModel.loading || !page.visible)
            return
        Keyboard.showFocus(targetDirField)
        revealFolder()
    }

    // Also when the layout or the window changes while the field has the focus.
    function revealFolder() {
        if (targetDirField.activeFocus)
            Keyboard.reveal(contentArea, folderRow, SpacingTokens.m)
    }

    Component.onCompleted: focusFolder()
    StackView.onActivated: focusFolder()

    Connections {
        target: page.viewModel
        function onLoadingChanged() { page.focusFolder() }
    }

    // Return presses Continue wherever the focus is, but on a button, which presses itself.
    Keys.onReturnPressed: (event) => Keyboard.press(event, footer.activateContinue)
    Keys.onEnterPressed: (event) => Keyboard.press(event, footer.activateContinue)

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        id: header
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: InstallerSteps.location
    }

    Flickable {
        id: contentArea
        objectName: "contentArea"
        anchors.top: header.bottom
        // Above the build note and the banner: they never cover the form; a short
        // window scrolls it instead.
        anchors.bottom: errorBanner.visible ? errorBanner.top : buildNote.top
        anchors.bottomMargin: SpacingTokens.m
        anchors.left: parent.left
        anchors.right: parent.right
        flickableDirection: Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: content.y + content.implicitHeight + Theme.marginPage
        clip: true
        onHeightChanged: page.revealFolder()

        ScrollBar.vertical: DS.ScrollBar {
            policy: contentArea.contentHeight > contentArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: content
            objectName: "welcomeColumn"
            // 60 above the title where there is room; a short window keeps only a little.
            y: Math.max(SpacingTokens.xl, Math.min(60, contentArea.height - implicitHeight - Theme.marginPage))
            width: Math.min(contentArea.width - 2 * Theme.marginPage, Theme.maxContentWidth)
            x: (contentArea.width - width) / 2
            spacing: 16

            Text {
                objectName: "welcomeTitle"
                Layout.fillWidth: true
                text: qsTr("Select install location")
                font.pixelSize: 28
                font.bold: true
                color: ThemeManager.colors.text.defaultColor
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Text {
                objectName: "welcomeSubtitle"
                Layout.fillWidth: true
                text: Branding.welcomeSubtitle
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: ThemeManager.colors.text.muted
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }

            Item {
                Layout.preferredHeight: 24
            }

            Text {
                objectName: "targetDirPrompt"
                Layout.fillWidth: true
                text: Branding.targetDirPrompt
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: ThemeManager.colors.text.muted
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.WordWrap
            }

            RowLayout {
                id: folderRow
                objectName: "folderRow"
                Layout.fillWidth: true
                spacing: 12
                onYChanged: page.revealFolder()

                DS.TextField {
                    id: targetDirField
                    objectName: "targetDirInput"
                    Layout.fillWidth: true
                    Layout.preferredHeight: browseButton.implicitHeight
                    size: DS.TextField.Size.Large
                    text: page.viewModel.targetDir
                    onTextChanged: page.viewModel.targetDir = text
                    // Return (or the keypad's Enter) in the field means Continue.
                    Keys.onReturnPressed: (event) => Keyboard.press(event, footer.activateContinue)
                    Keys.onEnterPressed: (event) => Keyboard.press(event, footer.activateContinue)
                    onActiveFocusChanged: page.revealFolder()
                }

                DS.Button {
                    id: browseButton
                    objectName: "browseButton"
                    text: qsTr("Browse")
                    variant: DS.Button.Variant.Secondary
                    size: DS.Button.Size.Large
                    // At the suggested folder (its parent, since it may not exist yet),
                    // not in whatever folder the program was started from.
                    onClicked: {
                        const path = page.viewModel.targetDir
                        if (path.startsWith("/"))
                            folderDialog.currentFolder = page.folderUrlFromPath(path.substring(0, path.lastIndexOf("/")) || "/")
                        folderDialog.open()
                    }
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                }
            }

            Text {
                objectName: "targetDirError"
                Layout.fillWidth: true
                visible: page.viewModel.targetDirError !== ""
                text: page.viewModel.targetDirError
                textFormat: Text.PlainText
                font.pixelSize: 12
                color: ThemeManager.colors.notification.danger.defaultColor
                wrapMode: Text.WordWrap
            }

            Item {
                objectName: "storageHintSpacer"
                Layout.preferredHeight: 16
                visible: Branding.storageHint !== ""
            }

            Text {
                objectName: "storageHint"
                Layout.fillWidth: true
                visible: Branding.storageHint !== ""
                text: Branding.storageHint
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: ThemeManager.colors.text.muted
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                lineHeight: 1.4
                lineHeightMode: Text.ProportionalHeight
            }
        }
    }

    Column {
        id: buildNote
        objectName: "buildNote"
        anchors.left: parent.left
        anchors.leftMargin: Theme.marginPage
        anchors.bottom: footer.top
        anchors.bottomMargin: SpacingTokens.m
        spacing: 2
        opacity: 0.35

        Text {
            objectName: "buildText"
            text: qsTr("Build: %1 (%2)").arg(BuildInfo.version).arg(BuildInfo.buildDate)
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: ThemeManager.colors.text.muted
        }

        Text {
            objectName: "productText"
            text: qsTr("Product: %1").arg(Branding.productName)
            textFormat: Text.PlainText
            font.pixelSize: 10
            color: ThemeManager.colors.text.muted
        }
    }

    Rectangle {
        id: errorBanner
        objectName: "errorBanner"
        anchors.bottom: buildNote.top
        anchors.bottomMargin: SpacingTokens.m
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(page.width - 2 * Theme.marginPage, Theme.maxContentWidth)
        height: errorText.implicitHeight + 24
        color: ThemeManager.colors.foreground.subtle
        radius: RadiusTokens.s
        border.width: 1
        border.color: ThemeManager.colors.notification.danger.defaultColor
        visible: page.viewModel.state === InstallerModel.Error

        Text {
            id: errorText
            objectName: "errorText"
            anchors.fill: parent
            anchors.margins: 12
            text: page.viewModel.statusMessage
            textFormat: Text.PlainText
            color: ThemeManager.colors.notification.danger.defaultColor
            font.pixelSize: 13
            wrapMode: Text.WordWrap
            verticalAlignment: Text.AlignVCenter
        }
    }

    LoadingOverlay {
        objectName: "loadingOverlay"
        anchors.top: header.bottom
        anchors.bottom: footer.top
        anchors.left: parent.left
        anchors.right: parent.right
        active: page.viewModel.loading
        message: page.viewModel.statusMessage !== "" ? page.viewModel.statusMessage : qsTr("Initializing…")
    }

    InstallerFooter {
        id: footer
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        continueEnabled: page.ready
        onExitClicked: page.exitRequested()
        onContinueClicked: {
            if (page.viewModel.setInstallationPath())
                page.continueRequested()
        }
    }

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: qsTr("Select Installation Folder")
        // A non-empty folder that holds no installation is not taken; the model proposes
        // the product's folder inside it instead.
        onAccepted: targetDirField.text = page.viewModel.folderForChoice(page.pathFromFolderUrl(selectedFolder))
    }
}
