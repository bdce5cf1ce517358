import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The frame every page shares: footer, header with its step indicator, and the small
// shared components.
Item {
    id: window
    width: 1000
    height: 780

    Component {
        id: footerComponent
        InstallerFooter {
            width: window.width
        }
    }

    Component {
        id: indicatorComponent
        StepIndicator {
            labels: InstallerSteps.labels
            currentStep: 0
        }
    }

    Component {
        id: headerComponent
        InstallerHeader {
            width: window.width
        }
    }

    Component {
        id: statusIconComponent
        StatusIcon {}
    }

    Component {
        id: cardComponent
        NotificationCard {
            width: 420
        }
    }

    Component {
        id: overlayComponent
        LoadingOverlay {
            width: 400
            height: 300
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }

    TestCase {
        id: frame
        name: "Frame"
        when: windowShown

        function init() {
            mercle.clear()
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, frame, { target: target, signalName: signalName })
        }

        function footer(properties) {
            const created = createTemporaryObject(footerComponent, window, properties || {})
            verify(created)
            return created
        }

        function test_footer_records_before_signalling_data() {
            return [
                { tag: "exit", button: "exitButton", signalName: "exitClicked", properties: {}, word: "exit" },
                { tag: "back", button: "backButton", signalName: "backClicked",
                  properties: { showBack: true }, word: "back" },
                { tag: "back as cancel", button: "backButton", signalName: "backClicked",
                  properties: { showBack: true, backAction: "cancel" }, word: "cancel" },
                { tag: "continue", button: "continueButton", signalName: "continueClicked",
                  properties: {}, word: "continue" },
            ]
        }

        function test_footer_records_before_signalling(data) {
            const bar = footer(data.properties)
            let callsAtSignal = null
            bar[data.signalName].connect(() => { callsAtSignal = mercle.calls.slice() })
            mouseClick(findChild(bar, data.button))
            compare(callsAtSignal, ["interaction:" + data.word])
            compare(mercle.calls, ["interaction:" + data.word])
        }

        function test_footer_defaults() {
            const bar = footer()
            compare(bar.height, 64)
            verify(findChild(bar, "exitButton").visible)
            verify(!findChild(bar, "backButton").visible)
            const next = findChild(bar, "continueButton")
            compare(next.text, "Continue")
            compare(next.variant, 0) // Primary
            // Exit at the left margin, Continue at the right one.
            compare(findChild(bar, "exitButton").mapToItem(bar, 0, 0).x, 24)
            compare(next.mapToItem(bar, next.width, 0).x, bar.width - 24)
            tryVerify(() => next.activeFocus)
            // With its ring: the user sees what Return presses.
            verify(next.visualFocus)
            verify(findChild(next, "focusRing").visible)
        }

        function test_footer_back_alone_sits_at_the_right_margin() {
            const bar = footer({ showBack: true, showContinue: false, showExit: false })
            const back = findChild(bar, "backButton")
            compare(back.mapToItem(bar, back.width, 0).x, bar.width - 24)
        }

        function test_footer_return_key_data() {
            return [
                { tag: "Return on enabled Continue", enabled: true, key: Qt.Key_Return, expected: 1 },
                // The keypad's Enter means what Return means.
                { tag: "keypad Enter", enabled: true, key: Qt.Key_Enter, expected: 1 },
                { tag: "Return on disabled Continue", enabled: false, key: Qt.Key_Return, expected: 0 },
                { tag: "keypad Enter on disabled Continue", enabled: false, key: Qt.Key_Enter, expected: 0 },
            ]
        }

        function test_footer_return_key(data) {
            const bar = footer({ continueEnabled: data.enabled })
            const spy = spyOn(bar, "continueClicked")
            const next = findChild(bar, "continueButton")
            if (data.enabled)
                tryVerify(() => next.activeFocus)
            keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
            compare(spy.count, data.expected)
            compare(mercle.calls.length, data.expected)
            if (data.expected === 1)
                compare(mercle.calls, ["interaction:continue"])
        }

        // Return (or the keypad's Enter) on a focused Exit or Back presses that button,
        // never Continue.
        function test_footer_return_on_other_buttons_data() {
            return [
                { tag: "exit", button: "exitButton", signalName: "exitClicked", word: "exit", key: Qt.Key_Return },
                { tag: "back", button: "backButton", signalName: "backClicked", word: "back", key: Qt.Key_Return },
                { tag: "exit, keypad Enter", button: "exitButton", signalName: "exitClicked", word: "exit",
                  key: Qt.Key_Enter },
                { tag: "back, keypad Enter", button: "backButton", signalName: "backClicked", word: "back",
                  key: Qt.Key_Enter },
            ]
        }

        function test_footer_return_on_other_buttons(data) {
            const bar = footer({ showBack: true })
            const spy = spyOn(bar, data.signalName)
            const continued = spyOn(bar, "continueClicked")
            findChild(bar, data.button).forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
            compare(spy.count, 1)
            compare(continued.count, 0)
            compare(mercle.calls, ["interaction:" + data.word])
        }

        function test_footer_disabled_continue_records_nothing() {
            const bar = footer({ continueEnabled: false })
            const spy = spyOn(bar, "continueClicked")
            mouseClick(findChild(bar, "continueButton"))
            compare(spy.count, 0)
            compare(mercle.calls, [])
        }

        function test_footer_focus_follows_enabling_data() {
            return [
                { tag: "focus wanted", focusWanted: true },
                { tag: "focus not wanted", focusWanted: false },
            ]
        }

        function test_footer_focus_follows_enabling(data) {
            const bar = footer({ continueEnabled: false, focusContinueWhenEnabled: data.focusWanted })
            const next = findChild(bar, "continueButton")
            verify(!next.activeFocus)
            bar.continueEnabled = true
            compare(next.activeFocus, data.focusWanted)
        }

        function test_footer_empty_band() {
            const bar = footer({ showExit: false, showContinue: false })
            compare(bar.height, 64)
            verify(!findChild(bar, "exitButton").visible)
            verify(!findChild(bar, "backButton").visible)
            verify(!findChild(bar, "continueButton").visible)
            compare(bar.color, ThemeManager.colors.background.defaultColor)
        }

        function test_step_pitch_data() {
            return [
                { tag: "unbounded", maxRowWidth: -1, pitch: 96, rowWidth: 480 },
                { tag: "400", maxRowWidth: 400, pitch: 80, rowWidth: 400 },
                { tag: "200 keeps the smallest pitch", maxRowWidth: 200, pitch: 68, rowWidth: 340 },
                { tag: "negative", maxRowWidth: -5, pitch: 68, rowWidth: 340 },
                { tag: "wide", maxRowWidth: 2000, pitch: 96, rowWidth: 480 },
            ]
        }

        function test_step_pitch(data) {
            const indicator = createTemporaryObject(indicatorComponent, window, { maxRowWidth: data.maxRowWidth })
            compare(indicator.stepWidth, data.pitch)
            compare(indicator.implicitWidth, data.rowWidth)
            compare(findChild(indicator, "stepRow").width, data.rowWidth)
            // The cells share the pitch, whatever their labels.
            compare(findChild(indicator, "stepCell4").x, 4 * data.pitch)
        }

        function stepStates(indicator) {
            const states = []
            for (let i = 0; i < 5; ++i) {
                const cell = findChild(indicator, "stepCell" + i)
                const ring = findChild(cell, "ring").visible
                const tick = findChild(cell, "tick").visible
                const number = findChild(cell, "number").visible
                verify(tick !== number, "a step shows a tick or its number, never both or none")
                states.push(tick ? "done" : ring ? "current" : "pending")
            }
            return states
        }

        function connectorColours(indicator) {
            const colours = []
            for (let i = 0; i < 4; ++i) {
                const c = findChild(indicator, "stepConnector" + i).color
                colours.push(Qt.colorEqual(c, ThemeManager.colors.primary.defaultColor) ? "accent"
                             : Qt.colorEqual(c, ThemeManager.colors.foreground.subtle) ? "subtle" : String(c))
            }
            return colours
        }

        function test_step_states_data() {
            return [
                { tag: "before the first", step: -1, name: "",
                  states: ["pending", "pending", "pending", "pending", "pending"],
                  connectors: ["subtle", "subtle", "subtle", "subtle"] },
                { tag: "license", step: 2, name: "Step 3 of 5: License",
                  states: ["done", "done", "current", "pending", "pending"],
                  connectors: ["accent", "accent", "subtle", "subtle"] },
                { tag: "after the last", step: 5, name: "",
                  states: ["done", "done", "done", "done", "done"],
                  connectors: ["accent", "accent", "accent", "accent"] },
            ]
        }

        function test_step_states(data) {
            const indicator = createTemporaryObject(indicatorComponent, window, { currentStep: data.step })
            compare(stepStates(indicator), data.states)
            compare(connectorColours(indicator), data.connectors)
            compare(indicator.Accessible.name, data.name)
            if (data.step === 2) {
                const current = findChild(indicator, "stepCell2")
                compare(findChild(current, "number").text, "3")
                verify(Qt.colorEqual(findChild(current, "number").color, ThemeManager.colors.text.onAccent))
                const pending = findChild(indicator, "stepCell3")
                verify(Qt.colorEqual(findChild(pending, "number").color, ThemeManager.colors.text.muted))
                verify(Qt.colorEqual(findChild(pending, "circle").color, ThemeManager.colors.foreground.subtle))
                verify(findChild(findChild(indicator, "stepCell0"), "tick").text.length > 0)
            }
        }

        function test_step_labels_edge_cases() {
            const none = createTemporaryObject(indicatorComponent, window, { labels: [] })
            compare(none.implicitWidth, 0)
            verify(!findChild(none, "stepConnector0"))
            const one = createTemporaryObject(indicatorComponent, window, { labels: ["Only"] })
            verify(findChild(one, "stepCell0"))
            verify(!findChild(one, "stepConnector0"))
            const longLabel = createTemporaryObject(indicatorComponent, window,
                                               { labels: ["A label far longer than one cell", "B"] })
            verify(findChild(findChild(longLabel, "stepCell0"), "label").truncated)
            compare(findChild(longLabel, "stepCell1").x, 96)
        }

        function test_header_logo_and_steps() {
            const header = createTemporaryObject(headerComponent, window)
            const indicator = findChild(header, "stepIndicator")
            const logo = findChild(header, "headerLogo")
            compare(header.height, 120)
            compare(logo.width, indicator.labelBaseline)
            compare(logo.height, indicator.labelBaseline)
            compare(indicator.currentStep, 0)
            compare(indicator.maxRowWidth, Math.floor(1000 - 2 * (24 + logo.width + 24)))
            // The row stays clear of the logo.
            const row = findChild(indicator, "stepRow")
            verify(row.mapToItem(header, 0, 0).x >= logo.x + logo.width)
            header.width = 1001
            compare(indicator.maxRowWidth, Math.floor(1001 - 2 * (24 + logo.width + 24)))
            header.width = 680
            verify(row.mapToItem(header, 0, 0).x >= logo.x + logo.width)
            compare(header.height, 120)
        }

        function test_status_icon_data() {
            return [
                { tag: "48", size: 48, grid: 2.5, pixels: 2.5 },
                { tag: "56", size: 56, grid: 2.5, pixels: 2.5 * 56 / 48 },
                { tag: "24", size: 24, grid: 3.5, pixels: 1.75 },
            ]
        }

        function test_status_icon(data) {
            const icon = createTemporaryObject(statusIconComponent, window, { size: data.size })
            compare(icon.implicitWidth, data.size)
            fuzzyCompare(icon.strokeWidth, data.grid, 1e-9)
            fuzzyCompare(icon.strokeWidth * icon.size / 48, data.pixels, 1e-9)
        }

        function test_status_icon_kinds_data() {
            return [
                { tag: "success", kind: "success", circle: true, tone: "success" },
                { tag: "warning", kind: "warning", circle: false, tone: "alert" },
                { tag: "error", kind: "error", circle: true, tone: "danger" },
                { tag: "other", kind: "other", circle: true, tone: "alert" },
            ]
        }

        function test_status_icon_kinds(data) {
            const icon = createTemporaryObject(statusIconComponent, window, { kind: data.kind })
            compare(findChild(icon, "circleShape").visible, data.circle)
            compare(findChild(icon, "triangleShape").visible, !data.circle)
            verify(Qt.colorEqual(icon.tone, ThemeManager.colors.notification[data.tone].defaultColor))
        }

        function test_card_hides_empty_parts() {
            const card = createTemporaryObject(cardComponent, window, {
                title: "Title", actionText: "", actionObjectName: "mainAction",
                linkObjectName: "links", secondaryActionObjectName: "second" })
            verify(!findChild(card, "cardBody").visible)
            verify(!findChild(card, "links").visible)
            verify(!findChild(card, "second").visible)
            verify(findChild(card, "mainAction").visible)
            waitForRendering(card)
            const bare = card.implicitHeight
            card.body = "Body"
            tryVerify(() => card.implicitHeight > bare)
            card.body = ""
            tryCompare(card, "implicitHeight", bare)
        }

        function test_card_only_reports_links() {
            const card = createTemporaryObject(cardComponent, window, {
                title: "T", actionText: "Go", actionObjectName: "mainAction",
                linkMarkup: "Still stuck? <a href=\"troubleshoot\">Troubleshoot</a>", linkObjectName: "links",
                secondaryActionText: "Cancel", secondaryActionObjectName: "second" })
            const links = spyOn(card, "linkTriggered")
            const actions = spyOn(card, "actionTriggered")
            const seconds = spyOn(card, "secondaryActionTriggered")
            const line = findChild(card, "links")
            waitForRendering(card)
            // Click at the right end of the line, inside the link's text.
            mouseClick(line, line.width - 10, line.height / 2)
            compare(links.count, 1)
            compare(links.signalArguments[0][0], "troubleshoot")
            compare(actions.count, 0)
            mouseClick(findChild(card, "mainAction"))
            mouseClick(findChild(card, "second"))
            compare(actions.count, 1)
            compare(seconds.count, 1)

            // The keyboard reaches the same: Tab from the action to the link, which shows a
            // ring and follows its link on Return or Space, then to the second action.
            findChild(card, "mainAction").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            compare(actions.count, 2)
            keyClick(Qt.Key_Tab)
            verify(line.activeFocus)
            verify(findChild(line, "focusRing").visible)
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            compare(links.count, 3)
            compare(links.signalArguments[2][0], "troubleshoot")
            keyClick(Qt.Key_Tab)
            verify(findChild(card, "second").activeFocus)
            verify(!findChild(line, "focusRing").visible)
            keyClick(Qt.Key_Return)
            compare(seconds.count, 2)
            // A click on the link gives it no ring.
            mouseClick(line, line.width - 10, line.height / 2)
            verify(!findChild(line, "focusRing").visible)
        }

        function test_loading_overlay() {
            const overlay = createTemporaryObject(overlayComponent, window, { active: false })
            const indicator = findChild(overlay, "loadingIndicator")
            verify(!overlay.visible)
            verify(!indicator.running)
            overlay.active = true
            verify(overlay.visible)
            verify(indicator.running)
            compare(findChild(overlay, "loadingMessage").width, 400 - 48)
        }
    }
}
