import QtQuick
import QtQuick.Controls
import OrvoDesignSystem.Tokens
import OfflineInstaller

// Step "Finish" (or "Install" after a failure). For now the header and the page's
// interface only.
Page {
    id: page

    property var launchDirectives: []
    property string errorMessage: ""

    signal closeRequested()
    signal launchRequested(int index)

    background: Rectangle {
        color: ThemeManager.colors.background.defaultColor
    }

    InstallerHeader {
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        currentStep: page.errorMessage === "" ? InstallerSteps.finish : InstallerSteps.install
    }
}
