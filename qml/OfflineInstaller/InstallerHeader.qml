import QtQuick
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The band at the top of every page: the vendor's logo and the steps of the wizard.
Rectangle {
    id: root

    property int currentStep: InstallerSteps.location

    height: Theme.headerHeight
    color: ThemeManager.colors.background.defaultColor

    Image {
        id: logo
        objectName: "headerLogo"
        anchors.left: parent.left
        anchors.leftMargin: Theme.marginPage
        anchors.top: parent.top
        anchors.topMargin: Theme.marginPage
        // The square ends on the baseline of the step labels, so logo and labels line up.
        width: stepIndicator.labelBaseline
        height: stepIndicator.labelBaseline
        source: Branding.headerIconUrl
        fillMode: Image.PreserveAspectFit
        smooth: true
    }

    StepIndicator {
        id: stepIndicator
        objectName: "stepIndicator"
        // The whole band, not the room beside the logo: the centred row then lines up
        // with the page content, which is centred in the window.
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: Theme.marginPage
        anchors.rightMargin: Theme.marginPage
        anchors.top: logo.top
        currentStep: root.currentStep
        labels: InstallerSteps.labels
        // Clear of the logo on the left, the same room kept free on the right.
        maxRowWidth: Math.floor(root.width - 2 * (logo.x + logo.width + Theme.marginPage))
    }
}
