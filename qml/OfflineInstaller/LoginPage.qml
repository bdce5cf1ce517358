import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Shapes
import OrvoDesignSystem.Style as DS
import OrvoDesignSystem.Tokens
import OfflineInstaller
import "Keyboard.js" as Keyboard

// Step "Account": sign-in to the Orvo Account in the system browser, the signed-in
// account with sign-out, and the two privacy choices. Moves on only when signed in.
Page {
    id: page

    required property var oidcAccountModel
    required property var viewModel

    property string errorMessage: ""
    property string signOutErrorMessage: ""
    readonly property bool waiting: oidcAccountModel.state === OidcAccountModel.WaitingForBrowser
                                    && !oidcAccountModel.stalled
    readonly property bool stalled: oidcAccountModel.state === OidcAccountModel.WaitingForBrowser
                                    && oidcAccountModel.stalled
    property bool linkCopied: false

    readonly property bool _loggedIn: oidcAccountModel.state === OidcAccountModel.LoggedIn
    readonly property bool _inError: oidcAccountModel.state === OidcAccountModel.Error

    signal nextRequested()
    signal backRequested()
    signal exitRequested()

    Timer {
        id: copiedTimer
        interval: 1500
        repeat: false
        onTriggered: page.linkCopied = false
    }

    Connections {
        target: page.oidcAccountModel
        function onLoginFailed(errorString) {
            page.errorMessage = errorString
            Qt.callLater(page.focusSignIn)
        }
        function onSignOutFailed(errorString) { page.signOutErrorMessage = errorString }
        function onStateChanged() {
            page.signOutErrorMessage = ""
            // Back to the sign-in, once the cards follow the new state (Next takes the
            // focus by itself when it appears).
            Qt.callLater(page.focusSignIn)
        }
    }

    // The page's primary control takes the focus with its ring when the page opens: Next
    // once signed in, else the sign-in button.
    function focusPrimary() {
        if (page._loggedIn)
            footer.focusContinue()
        else
            focusSignIn()
    }

    // The control that starts the sign-in: the sign-in button, or after a failed sign-in
    // the card's restart, each with its ring.
    function focusSignIn() {
        if (page.oidcAccountModel.state === OidcAccountModel.Auth && signInButton.visible)
            Keyboard.showFocus(signInButton)
        else if (page._inError && errorCard.visible)
            errorCard.focusAction()
    }

    Component.onCompleted: focusPrimary()
    StackView.onActivated: focusPrimary()

    // Return presses Next wherever the focus is, but on a button or a link, which answer
    // it themselves.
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
        currentStep: InstallerSteps.account
    }

    component CardFrame: Rectangle {
        Layout.fillWidth: true
        color: ThemeManager.colors.background.muted
        radius: RadiusTokens.s
        border.width: 1
        border.color: ThemeManager.colors.stroke.subtle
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
        contentWidth: width
        contentHeight: content.implicitHeight + 32
        clip: true

        ScrollBar.vertical: DS.ScrollBar {
            policy: contentArea.contentHeight > contentArea.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        ColumnLayout {
            id: content
            objectName: "loginColumn"
            y: 16
            width: Math.min(contentArea.width - 2 * Theme.marginPage, 640)
            x: (contentArea.width - width) / 2
            spacing: 16

            ColumnLayout {
                Layout.fillWidth: true
                spacing: SpacingTokens.m

                StatusIcon {
                    objectName: "successIcon"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: SpacingTokens.m
                    kind: "success"
                    size: 56
                    visible: page._loggedIn
                }

                Text {
                    objectName: "pageTitleText"
                    Layout.fillWidth: true
                    text: page._loggedIn ? qsTr("You're signed in")
                        : page.waiting ? qsTr("Continue in your browser")
                        : page.stalled ? qsTr("Still there? Check your browser window")
                        : page._inError ? qsTr("Sign-in didn't complete")
                        : qsTr("Sign in with your Orvo Account")
                    color: ThemeManager.colors.text.defaultColor
                    font: TypographyTokens.h2.font
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }

                Text {
                    objectName: "pageSubtitleText"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 560
                    Layout.alignment: Qt.AlignHCenter
                    text: page._loggedIn ? qsTr("Continue with this account, or switch to a different one.")
                        : page.waiting ? qsTr("We'll bring you back here automatically once you're signed in.")
                        : page.stalled ? qsTr("It's taking longer than usual. Look for an Orvo Account tab; it may "
                                              + "have opened behind this window, or in a different browser.")
                        : page._inError ? qsTr("Something went wrong while signing in. Start a new session "
                                               + "to try again.")
                        : qsTr("You'll continue in your browser, then come right back.")
                    color: ThemeManager.colors.text.defaultColor
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }

            ColumnLayout {
                id: heroSection
                objectName: "heroSection"
                Layout.fillWidth: true
                Layout.maximumWidth: 480
                Layout.alignment: Qt.AlignHCenter
                spacing: 24
                visible: !page._loggedIn

                CardFrame {
                    objectName: "authCard"
                    visible: page.oidcAccountModel.state === OidcAccountModel.Auth
                    implicitHeight: authColumn.implicitHeight + 2 * Theme.marginPage

                    ColumnLayout {
                        id: authColumn
                        anchors.fill: parent
                        anchors.margins: Theme.marginPage
                        spacing: 12

                        DS.Button {
                            id: signInButton
                            objectName: "continueWithOrvoAccountButton"
                            Layout.fillWidth: true
                            text: qsTr("Continue with your Orvo Account")
                            variant: DS.Button.Variant.Primary
                            size: DS.Button.Size.Large
                            onClicked: page.oidcAccountModel.startLogin()
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                        }

                        Text {
                            objectName: "opensHostText"
                            Layout.fillWidth: true
                            text: qsTr("Opens %1 in your browser").arg(page.oidcAccountModel.signInHost)
                            textFormat: Text.PlainText
                            color: ThemeManager.colors.text.muted
                            font.pixelSize: 12
                            horizontalAlignment: Text.AlignHCenter
                        }
                    }
                }

                CardFrame {
                    objectName: "waitingCard"
                    visible: page.waiting
                    implicitHeight: waitingColumn.implicitHeight + 2 * Theme.marginPage

                    ColumnLayout {
                        id: waitingColumn
                        anchors.fill: parent
                        anchors.margins: Theme.marginPage
                        spacing: 12

                        Shape {
                            id: spinner
                            objectName: "waitingSpinner"
                            Layout.alignment: Qt.AlignHCenter
                            implicitWidth: 28
                            implicitHeight: 28
                            antialiasing: true

                            ShapePath {
                                strokeColor: ThemeManager.colors.primary.defaultColor
                                strokeWidth: 3
                                fillColor: "transparent"
                                capStyle: ShapePath.RoundCap
                                PathAngleArc {
                                    centerX: 14
                                    centerY: 14
                                    radiusX: 12
                                    radiusY: 12
                                    startAngle: -90
                                    sweepAngle: 270
                                }
                            }

                            // A plain animator: the design system's BusyIndicator stalls
                            // after its first frames under the threaded render loop.
                            RotationAnimator on rotation {
                                from: 0
                                to: 360
                                duration: 1200
                                loops: Animation.Infinite
                                running: page.waiting
                            }
                        }

                        Text {
                            Layout.fillWidth: true
                            text: qsTr("Signing in to Orvo Account…")
                            color: ThemeManager.colors.text.defaultColor
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            horizontalAlignment: Text.AlignHCenter
                        }

                        Rectangle {
                            Layout.fillWidth: true
                            Layout.topMargin: SpacingTokens.m
                            implicitHeight: 1
                            color: ThemeManager.colors.stroke.subtle
                        }

                        LinkText {
                            objectName: "didntOpenLink"
                            // Centred at its own width (see LinkText).
                            Layout.alignment: Qt.AlignHCenter
                            Layout.maximumWidth: waitingColumn.width
                            Layout.topMargin: SpacingTokens.xs
                            text: qsTr("Didn't open? <a href=\"reopen\"><b>Open the sign-in page again</b></a>")
                            onLinkActivated: page.oidcAccountModel.reopenBrowser()
                        }

                        Text {
                            Layout.fillWidth: true
                            text: qsTr("Or copy this link and open it in your browser")
                            color: ThemeManager.colors.text.muted
                            font.pixelSize: 12
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                        }

                        RowLayout {
                            Layout.fillWidth: true
                            spacing: SpacingTokens.m

                            Rectangle {
                                Layout.fillWidth: true
                                implicitHeight: 32
                                radius: RadiusTokens.s
                                color: ThemeManager.colors.background.defaultColor
                                border.width: 1
                                border.color: ThemeManager.colors.stroke.subtle
                                clip: true

                                TextInput {
                                    id: signInLinkField
                                    objectName: "signInLinkField"
                                    anchors.left: parent.left
                                    anchors.right: parent.right
                                    anchors.leftMargin: SpacingTokens.m
                                    anchors.rightMargin: SpacingTokens.m
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: page.oidcAccountModel.authorizationUrl
                                    readOnly: true
                                    selectByMouse: true
                                    color: ThemeManager.colors.text.muted
                                    font.family: "monospace"
                                    font.pixelSize: 11
                                    Accessible.name: qsTr("Sign-in link")
                                    // The start of the address is the part worth seeing.
                                    onTextChanged: cursorPosition = 0
                                }
                            }

                            DS.Button {
                                objectName: "copyLinkButton"
                                text: page.linkCopied ? qsTr("Copied") : qsTr("Copy")
                                variant: DS.Button.Variant.Secondary
                                enabled: signInLinkField.text !== ""
                                Accessible.name: qsTr("Copy sign-in link")
                                onClicked: {
                                    signInLinkField.selectAll()
                                    signInLinkField.copy()
                                    signInLinkField.deselect()
                                    page.linkCopied = true
                                    copiedTimer.restart()
                                }
                                Keys.onReturnPressed: clicked()
                                Keys.onEnterPressed: clicked()
                            }
                        }

                        DS.Button {
                            objectName: "cancelButton"
                            Layout.alignment: Qt.AlignHCenter
                            text: qsTr("Cancel")
                            variant: DS.Button.Variant.Secondary
                            onClicked: page.oidcAccountModel.cancelLogin()
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                        }
                    }
                }

                NotificationCard {
                    objectName: "stalledCard"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 420
                    Layout.alignment: Qt.AlignHCenter
                    visible: page.stalled
                    kind: "warning"
                    title: qsTr("No response from the browser yet")
                    linkMarkup: qsTr("Still stuck? <a href=\"troubleshoot\">Troubleshoot ↗</a>")
                    linkObjectName: "stalledTroubleshootLink"
                    actionText: qsTr("Open the sign-in page again")
                    actionObjectName: "reopenBrowserButton"
                    secondaryActionText: qsTr("Cancel")
                    secondaryActionObjectName: "stalledCancelButton"
                    onActionTriggered: page.oidcAccountModel.reopenBrowser()
                    onSecondaryActionTriggered: page.oidcAccountModel.cancelLogin()
                    onLinkTriggered: page.oidcAccountModel.openTroubleshooting()
                }

                NotificationCard {
                    id: errorCard
                    objectName: "errorCard"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 420
                    Layout.alignment: Qt.AlignHCenter
                    visible: page._inError
                    kind: "error"
                    title: qsTr("Sign-in failed")
                    body: page.errorMessage
                    linkMarkup: qsTr("Still stuck? <a href=\"troubleshoot\">Troubleshoot ↗</a>")
                    linkObjectName: "errorTroubleshootLink"
                    actionText: qsTr("Restart sign-in")
                    actionObjectName: "tryAgainButton"
                    onActionTriggered: {
                        page.errorMessage = ""
                        page.oidcAccountModel.startLogin()
                    }
                    onLinkTriggered: page.oidcAccountModel.openTroubleshooting()
                }

                BenefitsList {
                    objectName: "benefitsList"
                    Layout.fillWidth: true
                    visible: page.oidcAccountModel.state === OidcAccountModel.Auth
                }
            }

            ColumnLayout {
                id: signedInSection
                objectName: "signedInSection"
                Layout.fillWidth: true
                spacing: 24
                visible: page._loggedIn

                CardFrame {
                    objectName: "accountCard"
                    implicitHeight: accountRow.implicitHeight + 2 * SpacingTokens.l

                    RowLayout {
                        id: accountRow
                        anchors.fill: parent
                        anchors.margins: SpacingTokens.l
                        spacing: SpacingTokens.l

                        Rectangle {
                            implicitWidth: 40
                            implicitHeight: 40
                            radius: width / 2
                            color: ThemeManager.colors.foreground.defaultColor

                            Text {
                                objectName: "accountAvatarText"
                                anchors.centerIn: parent
                                text: page.oidcAccountModel.email !== ""
                                      ? page.oidcAccountModel.email.charAt(0).toUpperCase() : ""
                                textFormat: Text.PlainText
                                color: ThemeManager.colors.text.defaultColor
                                font.pixelSize: 16
                                font.weight: Font.Bold
                            }
                        }

                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2

                            Text {
                                text: qsTr("Signed in as")
                                color: ThemeManager.colors.text.muted
                                font.pixelSize: 12
                            }

                            Text {
                                id: emailText
                                objectName: "accountEmailText"
                                Layout.fillWidth: true
                                text: page.oidcAccountModel.email
                                textFormat: Text.PlainText
                                color: ThemeManager.colors.text.defaultColor
                                font.pixelSize: 15
                                font.bold: true
                                elide: Text.ElideRight

                                HoverHandler {
                                    id: emailHover
                                }

                                ToolTip.visible: emailHover.hovered && emailText.truncated
                                ToolTip.delay: 500
                                ToolTip.text: emailText.text
                            }
                        }

                        DS.Button {
                            objectName: "signOutButton"
                            text: qsTr("Sign out")
                            variant: DS.Button.Variant.Ghost
                            onClicked: {
                                page.signOutErrorMessage = ""
                                page.oidcAccountModel.signOut()
                            }
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                        }
                    }
                }

                Text {
                    objectName: "signOutErrorText"
                    Layout.fillWidth: true
                    visible: page.signOutErrorMessage !== ""
                    // One pass over the service's text: a "%" in it stays as it is.
                    text: qsTr("Could not sign out: %1").replace("%1", () => page.signOutErrorMessage)
                    textFormat: Text.PlainText
                    color: ThemeManager.colors.text.muted
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: SpacingTokens.m

                    Text {
                        Layout.bottomMargin: SpacingTokens.xs
                        text: qsTr("PRIVACY & DATA")
                        color: ThemeManager.colors.text.muted
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        font.letterSpacing: 1
                    }

                    ThemedCheckBox {
                        id: telemetryCheckBox
                        objectName: "telemetryCheckBox"
                        Layout.fillWidth: true
                        text: qsTr("Help us improve Orvo by allowing tracking of pseudonymous usage data.")
                        checked: page.viewModel ? page.viewModel.telemetryEnabled : false
                        // Every change, the binding's too, reaches the model and then the tracker.
                        onCheckedChanged: {
                            if (page.viewModel)
                                page.viewModel.telemetryEnabled = checked
                            mercle.enableTracking(checked)
                        }
                        // A click replaces the binding; it is put back so the box keeps
                        // following the model.
                        onToggled: {
                            if (page.viewModel)
                                checked = Qt.binding(() => page.viewModel ? page.viewModel.telemetryEnabled : false)
                        }
                    }

                    // Under the box's label, not inside it: a link of its own is reached
                    // with Tab like every other control.
                    LinkText {
                        objectName: "learnMoreLink"
                        // Where the label's text starts, right of the box.
                        Layout.leftMargin: telemetryCheckBox.contentItem.x + telemetryCheckBox.contentItem.leftPadding
                        Layout.topMargin: -SpacingTokens.xs
                        horizontalAlignment: Text.AlignLeft
                        pixelSize: telemetryCheckBox.contentItem.font.pixelSize
                        linkColor: ThemeManager.colors.text.accent
                        text: "<a href=\"%1\">%2</a>".arg(WizardLinks.telemetryStatementUrl).arg(qsTr("Learn more"))
                        onLinkActivated: (link) => Qt.openUrlExternally(link)
                    }

                    ThemedCheckBox {
                        id: crashDumpCheckBox
                        objectName: "crashDumpCheckBox"
                        Layout.fillWidth: true
                        text: qsTr("Allow collection of crash dump statistics")
                        checked: page.viewModel ? page.viewModel.crashReportingEnabled : false
                        onCheckedChanged: {
                            if (page.viewModel)
                                page.viewModel.crashReportingEnabled = checked
                        }
                        onToggled: {
                            if (page.viewModel)
                                checked = Qt.binding(() => page.viewModel ? page.viewModel.crashReportingEnabled : false)
                        }
                    }
                }
            }
        }
    }

    InstallerFooter {
        id: footer
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        showBack: true
        backAction: page.oidcAccountModel.state === OidcAccountModel.WaitingForBrowser ? "cancel" : "back"
        showContinue: page._loggedIn
        continueEnabled: page._loggedIn
        continueText: qsTr("Next")
        onExitClicked: page.exitRequested()
        onBackClicked: {
            if (page.oidcAccountModel.state === OidcAccountModel.WaitingForBrowser)
                page.oidcAccountModel.cancelLogin()
            else
                page.backRequested()
        }
        onContinueClicked: page.nextRequested()
    }
}
