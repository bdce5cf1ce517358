import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The login page against fake account and installer models: what each state shows,
// Back and Next, the privacy boxes, the copied link, and texts that must stay text.
Item {
    id: window
    width: 1000
    height: 780

    Component {
        id: accountComponent
        FakeAccountModel {}
    }

    Component {
        id: modelComponent
        FakeInstallerModel {}
    }

    Component {
        id: pageComponent
        LoginPage {
            width: window.width
            height: window.height
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }

    TestCase {
        id: testCase
        name: "LoginPage"
        when: windowShown

        property var account: null
        property var model: null

        function init() {
            mercle.clear()
        }

        function makePage(accountProperties, withoutModel) {
            account = createTemporaryObject(accountComponent, testCase, accountProperties || {})
            model = withoutModel ? null : createTemporaryObject(modelComponent, testCase)
            const page = createTemporaryObject(pageComponent, window, { oidcAccountModel: account, viewModel: model })
            verify(page)
            mercle.clear()
            return page
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, testCase, { target: target, signalName: signalName })
        }

        function visibleOf(page, names) {
            return names.filter(name => findChild(page, name).visible)
        }

        function test_states_data() {
            const sections = ["authCard", "waitingCard", "stalledCard", "errorCard", "benefitsList",
                              "signedInSection", "successIcon", "continueButton"]
            return [
                { tag: "auth", account: { state: OidcAccountModel.Auth }, sections: sections,
                  title: "Sign in with your Orvo Account",
                  subtitle: "You'll continue in your browser, then come right back.",
                  visible: ["authCard", "benefitsList"] },
                { tag: "waiting", account: { state: OidcAccountModel.WaitingForBrowser }, sections: sections,
                  title: "Continue in your browser",
                  subtitle: "We'll bring you back here automatically once you're signed in.",
                  visible: ["waitingCard"] },
                { tag: "stalled", account: { state: OidcAccountModel.WaitingForBrowser, stalled: true },
                  sections: sections, title: "Still there? Check your browser window",
                  subtitle: "It's taking longer than usual. Look for an Orvo Account tab; it may have opened "
                            + "behind this window, or in a different browser.",
                  visible: ["stalledCard"] },
                { tag: "error", account: { state: OidcAccountModel.Error }, sections: sections,
                  title: "Sign-in didn't complete",
                  subtitle: "Something went wrong while signing in. Start a new session to try again.",
                  visible: ["errorCard"] },
                { tag: "signed in", account: { state: OidcAccountModel.LoggedIn, email: "ada@example.org" },
                  sections: sections, title: "You're signed in",
                  subtitle: "Continue with this account, or switch to a different one.",
                  visible: ["signedInSection", "successIcon", "continueButton"] },
            ]
        }

        function test_states(data) {
            const page = makePage(data.account)
            compare(findChild(page, "pageTitleText").text, data.title)
            compare(findChild(page, "pageSubtitleText").text, data.subtitle)
            compare(visibleOf(page, data.sections), data.visible)
            compare(findChild(page, "pageTitleText").font.family, TypographyTokens.h2.font.family)
        }

        function test_auth_card() {
            const page = makePage()
            compare(findChild(page, "opensHostText").text, "Opens 127.0.0.1 in your browser")
            mouseClick(findChild(page, "continueWithOrvoAccountButton"))
            compare(account.calls, ["startLogin"])
            for (let i = 0; i < 3; ++i)
                verify(findChild(findChild(page, "benefitRow" + i), "benefitIcon").text.length > 0)
        }

        function test_back_data() {
            return [
                { tag: "waiting", account: { state: OidcAccountModel.WaitingForBrowser },
                  word: "cancel", calls: ["cancelLogin"], back: 0 },
                { tag: "stalled", account: { state: OidcAccountModel.WaitingForBrowser, stalled: true },
                  word: "cancel", calls: ["cancelLogin"], back: 0 },
                { tag: "auth", account: { state: OidcAccountModel.Auth }, word: "back", calls: [], back: 1 },
                { tag: "error", account: { state: OidcAccountModel.Error }, word: "back", calls: [], back: 1 },
                { tag: "signed in", account: { state: OidcAccountModel.LoggedIn }, word: "back", calls: [], back: 1 },
            ]
        }

        function test_back(data) {
            const page = makePage(data.account)
            const back = spyOn(page, "backRequested")
            mouseClick(findChild(page, "backButton"))
            compare(mercle.calls.filter(c => c.startsWith("interaction:")), ["interaction:" + data.word])
            compare(account.calls, data.calls)
            compare(back.count, data.back)
        }

        function test_next_only_when_signed_in() {
            const page = makePage({ state: OidcAccountModel.WaitingForBrowser })
            const next = findChild(page, "continueButton")
            const nexts = spyOn(page, "nextRequested")
            verify(!next.visible)
            compare(next.text, "Next")
            account.state = OidcAccountModel.LoggedIn
            verify(next.visible)
            verify(next.enabled)
            tryVerify(() => next.activeFocus)
            keyClick(Qt.Key_Return)
            compare(nexts.count, 1)
            compare(mercle.calls.filter(c => c.startsWith("interaction:")), ["interaction:continue"])
            account.state = OidcAccountModel.Auth
            verify(!next.visible)
        }

        function test_telemetry_box_writes_then_tracks() {
            const page = makePage({ state: OidcAccountModel.LoggedIn })
            const box = findChild(page, "telemetryCheckBox")
            verify(!box.checked)
            let trackerCallsAtWrite = null
            model.telemetryEnabledChanged.connect(() => { trackerCallsAtWrite = mercle.calls.slice() })

            // By the user: the model first, then the tracker.
            mouseClick(box.indicator)
            verify(box.checked)
            verify(model.telemetryEnabled)
            compare(trackerCallsAtWrite, [])
            compare(mercle.calls, ["enableTracking:true"])

            // Through the binding: the box follows the model and tells the tracker too.
            model.telemetryEnabled = false
            verify(!box.checked)
            compare(mercle.calls, ["enableTracking:true", "enableTracking:false"])
            model.telemetryEnabled = true
            verify(box.checked)
            compare(mercle.calls, ["enableTracking:true", "enableTracking:false", "enableTracking:true"])

            // The statement link is a control of its own under the label, in the accent
            // colour.
            const link = findChild(page, "learnMoreLink")
            compare(link.link, WizardLinks.telemetryStatementUrl)
            verify(Qt.colorEqual(link.linkColor, ThemeManager.colors.text.accent))
            verify(WizardLinks.telemetryStatementUrl.startsWith("https://"))
            verify(box.text.indexOf("<a") < 0)
            // Under the label's text, not under the box.
            waitForRendering(page)
            compare(link.mapToItem(page, 0, 0).x, box.contentItem.mapToItem(page, box.contentItem.leftPadding, 0).x)
        }

        // The keyboard alone: signed in, Tab goes from Sign out through the boxes and the
        // statement link to the footer; Space ticks a box and Return there presses Next.
        // Before the sign-in, the page opens on its sign-in button, whose Return signs in.
        function test_keyboard_order_and_return() {
            const page = makePage({ state: OidcAccountModel.LoggedIn, email: "ada@example.org" })
            const next = findChild(page, "continueButton")
            const nexts = spyOn(page, "nextRequested")
            tryVerify(() => next.activeFocus)
            verify(next.visualFocus)
            let names = []
            for (let i = 0; i < 8; ++i) {
                keyClick(Qt.Key_Tab)
                names.push(window.Window.activeFocusItem.objectName)
            }
            compare(names, ["signOutButton", "telemetryCheckBox", "learnMoreLink", "crashDumpCheckBox",
                            "exitButton", "backButton", "continueButton", "signOutButton"])
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Tab)
            compare(window.Window.activeFocusItem.objectName, "learnMoreLink")
            verify(findChild(findChild(page, "learnMoreLink"), "focusRing").visible)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Space)
            verify(model.crashReportingEnabled)
            keyClick(Qt.Key_Return)
            compare(nexts.count, 1)

            const fresh = makePage({ state: OidcAccountModel.Auth })
            const signIn = findChild(fresh, "continueWithOrvoAccountButton")
            tryVerify(() => signIn.activeFocus)
            verify(signIn.visualFocus)
            keyClick(Qt.Key_Return)
            compare(account.calls, ["startLogin"])
            // Back to the sign-in after a cancel: the button has the focus again.
            account.state = OidcAccountModel.WaitingForBrowser
            findChild(fresh, "cancelButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(account.calls, ["startLogin", "cancelLogin"])
            account.state = OidcAccountModel.Auth
            tryVerify(() => signIn.activeFocus)
        }

        // After a failed sign-in the control that Return acts on, the card's restart, has
        // the focus and shows its ring; Return, or the keypad's Enter, restarts the sign-in.
        function test_failed_sign_in_shows_what_return_does_data() {
            return [
                { tag: "Return", key: Qt.Key_Return, modifiers: Qt.NoModifier },
                { tag: "keypad Enter", key: Qt.Key_Enter, modifiers: Qt.KeypadModifier },
            ]
        }

        function test_failed_sign_in_shows_what_return_does(data) {
            const page = makePage({ state: OidcAccountModel.Auth })
            const signIn = findChild(page, "continueWithOrvoAccountButton")
            tryVerify(() => signIn.activeFocus)
            keyClick(data.key, data.modifiers)
            compare(account.calls, ["startLogin"])
            account.state = OidcAccountModel.WaitingForBrowser
            account.state = OidcAccountModel.Error
            account.loginFailed("The sign-in was refused")
            const restart = findChild(page, "tryAgainButton")
            tryVerify(() => restart.activeFocus)
            verify(restart.visualFocus)
            keyClick(data.key, data.modifiers)
            compare(account.calls, ["startLogin", "startLogin"])
        }

        function test_privacy_boxes_without_model() {
            const page = makePage({ state: OidcAccountModel.LoggedIn }, true)
            const telemetry = findChild(page, "telemetryCheckBox")
            const crash = findChild(page, "crashDumpCheckBox")
            verify(!telemetry.checked)
            verify(!crash.checked)
            mouseClick(telemetry.indicator)
            compare(mercle.calls, ["enableTracking:true"])
            mouseClick(crash.indicator)
        }

        function test_crash_box_writes_model() {
            const page = makePage({ state: OidcAccountModel.LoggedIn })
            const crash = findChild(page, "crashDumpCheckBox")
            mouseClick(crash.indicator)
            verify(model.crashReportingEnabled)
            model.crashReportingEnabled = false
            verify(!crash.checked)
            compare(mercle.calls, [])
        }

        function test_copy_link() {
            const page = makePage({ state: OidcAccountModel.WaitingForBrowser })
            const copy = findChild(page, "copyLinkButton")
            verify(!copy.enabled)
            account.authorizationUrl = "http://127.0.0.1:1/authorize?state=abc"
            verify(copy.enabled)
            compare(findChild(page, "signInLinkField").cursorPosition, 0)

            mouseClick(copy)
            compare(copy.text, "Copied")
            compare(fixture.clipboardText(), account.authorizationUrl)
            wait(1000)
            mouseClick(copy)
            wait(1000)
            // 2 s after the first press, 1 s after the second: still shown.
            compare(copy.text, "Copied")
            tryCompare(copy, "text", "Copy", 1500)
        }

        function test_error_text_stays_text() {
            const page = makePage({ state: OidcAccountModel.Error })
            const hostile = "<b>x</b><img src='http://127.0.0.1:" + fixture.listenerPort + "/'>"
            account.loginFailed(hostile)
            const body = findChild(findChild(page, "errorCard"), "cardBody")
            verify(body.visible)
            compare(body.text, hostile)
            compare(body.textFormat, Text.PlainText)
            waitForRendering(page)
            wait(200)
            compare(fixture.listenerConnections, 0)
        }

        function test_empty_error_shows_no_body() {
            const page = makePage({ state: OidcAccountModel.Error })
            account.loginFailed("")
            verify(!findChild(findChild(page, "errorCard"), "cardBody").visible)
        }

        function test_restart_clears_old_text_first() {
            const page = makePage({ state: OidcAccountModel.Error })
            account.loginFailed("first failure")
            let textAtStart = null
            account.onCall = (name) => { if (name === "startLogin") textAtStart = page.errorMessage }
            mouseClick(findChild(page, "tryAgainButton"))
            compare(account.calls, ["startLogin"])
            compare(textAtStart, "")
            account.loginFailed("second failure")
            compare(findChild(findChild(page, "errorCard"), "cardBody").text, "second failure")
        }

        function test_cards_call_the_model_data() {
            return [
                { tag: "stalled reopen", account: { state: OidcAccountModel.WaitingForBrowser, stalled: true },
                  button: "reopenBrowserButton", call: "reopenBrowser" },
                { tag: "stalled cancel", account: { state: OidcAccountModel.WaitingForBrowser, stalled: true },
                  button: "stalledCancelButton", call: "cancelLogin" },
                { tag: "waiting cancel", account: { state: OidcAccountModel.WaitingForBrowser },
                  button: "cancelButton", call: "cancelLogin" },
                { tag: "sign out", account: { state: OidcAccountModel.LoggedIn, email: "a@b" },
                  button: "signOutButton", call: "signOut" },
            ]
        }

        function test_cards_call_the_model(data) {
            const page = makePage(data.account)
            mouseClick(findChild(page, data.button))
            compare(account.calls, [data.call])
            compare(mercle.calls, [])
        }

        function test_account_card() {
            const page = makePage({ state: OidcAccountModel.LoggedIn, email: "ada@example.org" })
            compare(findChild(page, "accountAvatarText").text, "A")
            compare(findChild(page, "accountEmailText").text, "ada@example.org")
            account.email = ""
            compare(findChild(page, "accountAvatarText").text, "")

            // A sign-out failure shows its text as it is, until the state changes.
            account.signOutFailed("disk 100% full <b>")
            const line = findChild(page, "signOutErrorText")
            verify(line.visible)
            compare(line.text, "Could not sign out: disk 100% full <b>")
            compare(line.textFormat, Text.PlainText)
            account.state = OidcAccountModel.Auth
            verify(!line.visible)
        }
    }
}
