import QtQuick
import QtQuick.Controls
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The finished page in both outcomes: what it shows, which button is primary, what a
// click records and emits, and how the launch buttons fill the footer.
Item {
    id: window
    width: 1000
    height: 780

    function directives(count) {
        let list = []
        for (let i = 0; i < count; ++i)
            list.push({ uri: "demo-tool", type: "executable", args: [], order: i, label: "Open Demo" })
        return list
    }

    Component {
        id: pageComponent
        FinishedPage {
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
        name: "FinishedPage"
        when: windowShown

        function init() {
            mercle.clear()
            window.width = 1000
            window.height = 780
        }

        // Once its size is settled: the launch buttons are placed by the footer's width.
        function makePage(properties) {
            const page = createTemporaryObject(pageComponent, window, properties)
            verify(page)
            wait(0)
            return page
        }

        // The footer is one row of buttons high, and at least its usual height.
        function oneRow(page) {
            return Math.max(64, findChild(page, "closeButton").height + 24)
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, testCase, { target: target, signalName: signalName })
        }

        function test_modes_data() {
            return [
                { tag: "success, nothing to launch", directives: 0, error: "",
                  badge: true, buttons: 0, closePrimary: true, step: InstallerSteps.finish },
                { tag: "success, one directive", directives: 1, error: "",
                  badge: true, buttons: 1, closePrimary: false, step: InstallerSteps.finish },
                { tag: "failure with directives listed", directives: 2, error: "Disk <b>full</b> & gone",
                  badge: false, buttons: 0, closePrimary: true, step: InstallerSteps.install },
            ]
        }

        function test_modes(data) {
            const page = makePage({ launchDirectives: window.directives(data.directives), errorMessage: data.error })
            compare(findChild(page, "successBadge").visible, data.badge)
            const title = findChild(page, "titleText")
            const message = findChild(page, "messageText")
            if (data.error === "") {
                compare(title.text, Branding.finishedTitle)
                compare(message.text, Branding.finishedMessage)
                compare(title.color, ThemeManager.colors.text.defaultColor)
            } else {
                compare(title.text, "Installation failed")
                compare(title.color, ThemeManager.colors.notification.danger.defaultColor)
                compare(message.text, data.error)
                compare(message.textFormat, Text.PlainText)
            }
            const close = findChild(page, "closeButton")
            compare(close.variant, data.closePrimary ? 0 : 1) // Primary : Secondary
            compare(findChild(page, "launchGrid").children.length - 1 /* the repeater */, data.buttons)
            for (let i = 0; i < data.buttons; ++i) {
                const button = findChild(page, "launchButton_" + i)
                verify(button)
                compare(button.variant, 0)
                compare(button.text, "Open Demo")
            }
            if (data.buttons === 1) {
                // One directive: its button at the right margin.
                const button = findChild(page, "launchButton_0")
                const footer = findChild(page, "finishedFooter")
                compare(button.mapToItem(footer, button.width, 0).x, footer.width - 24)
            }
            compare(findChild(page, "stepIndicator").currentStep, data.step)
        }

        // What the service said besides its progress (the tools' folder put on PATH, the
        // acceptances it could not register offline) shows below the message, as it came.
        function test_notices() {
            const notices = ["Added /home/u/.local/bin to PATH. Open a new terminal to use orvocli.",
                             "Warning: could not register 1 of 1 license acceptance(s) <b>offline</b>"]
            const page = makePage({ launchDirectives: window.directives(1), notices: notices })
            for (let i = 0; i < notices.length; ++i) {
                const text = findChild(page, "noticeText_" + i)
                verify(text)
                verify(text.visible)
                compare(text.text, notices[i])
                compare(text.textFormat, Text.PlainText)
                verify(text.mapToItem(page, 0, 0).y > findChild(page, "messageText").mapToItem(page, 0, 0).y)
            }
            compare(findChild(page, "noticeText_2"), null)
        }

        function test_modes_follow_the_message_live() {
            const page = makePage({ launchDirectives: window.directives(1) })
            verify(findChild(page, "launchButton_0"))
            page.errorMessage = "broken"
            compare(findChild(page, "launchButton_0"), null)
            compare(findChild(page, "closeButton").variant, 0)
            verify(!findChild(page, "successBadge").visible)
        }

        function test_clicks_record_before_signalling_data() {
            return [
                { tag: "close", button: "closeButton", signalName: "closeRequested", word: "close", args: [] },
                { tag: "launch 0", button: "launchButton_0", signalName: "launchRequested", word: "launch", args: [0] },
                { tag: "launch 2", button: "launchButton_2", signalName: "launchRequested", word: "launch", args: [2] },
            ]
        }

        function test_clicks_record_before_signalling(data) {
            const page = makePage({ launchDirectives: window.directives(3) })
            const spy = spyOn(page, data.signalName)
            let callsAtSignal = null
            page[data.signalName].connect(() => { callsAtSignal = mercle.calls.slice() })
            mouseClick(findChild(page, data.button))
            compare(spy.count, 1)
            compare(Array.from(spy.signalArguments[0]), data.args)
            compare(callsAtSignal, ["interaction:" + data.word])
            compare(mercle.calls, ["interaction:" + data.word])
        }

        function test_grid_data() {
            return [
                { tag: "680, one", width: 680, directives: 1, columns: 2, inFooter: 1 },
                { tag: "680, five", width: 680, directives: 5, columns: 2, inFooter: 2 },
                { tag: "1000, five", width: 1000, directives: 5, columns: 3, inFooter: 3 },
                { tag: "1000, two", width: 1000, directives: 2, columns: 3, inFooter: 2 },
            ]
        }

        // One row of launch buttons beside Close, the footer never higher than that; the
        // rest lie in the scrolling column under the message, in their order.
        function test_grid(data) {
            window.width = data.width
            const page = makePage({ launchDirectives: window.directives(data.directives) })
            const grid = findChild(page, "launchGrid")
            const close = findChild(page, "closeButton")
            const footer = findChild(page, "finishedFooter")
            const message = findChild(page, "messageText")
            compare(grid.columns, Math.max(1, Math.floor((data.width - 48 - close.width - 12) / 212)))
            compare(grid.columns, data.columns)
            waitForRendering(page)
            compare(footer.height, oneRow(page))
            for (let i = 0; i < data.directives; ++i) {
                const button = findChild(page, "launchButton_" + i)
                verify(button, "launchButton_" + i)
                if (i < data.inFooter) {
                    compare(button.parent, grid)
                    // Nothing runs under Close: every launch button starts right of it.
                    verify(button.mapToItem(footer, 0, 0).x >= close.x + close.width)
                    verify(button.mapToItem(footer, 0, 0).y >= 0)
                    verify(button.mapToItem(footer, 0, button.height).y <= footer.height)
                } else {
                    verify(button.mapToItem(message, 0, 0).y >= message.height, "button " + i + " above the message")
                }
            }
            compare(findChild(page, "moreLaunchGrid").visible, data.directives > data.inFooter)
            // Each button launches its own entry.
            const launched = spyOn(page, "launchRequested")
            const last = findChild(page, "launchButton_" + (data.directives - 1))
            mouseClick(last)
            compare(launched.signalArguments[0][0], data.directives - 1)
        }

        function test_short_window_keeps_the_outcome_data() {
            return [
                // What 1366x768 and 1280x800 at scale 2 leave for the window.
                { tag: "623x324", width: 623, height: 324 },
                { tag: "580x340", width: 580, height: 340 },
                { tag: "1000x780", width: 1000, height: 780 },
            ]
        }

        // Five launch entries on a short window: the title and the message stay in view
        // above the footer, which keeps its one row.
        function test_short_window_keeps_the_outcome(data) {
            window.width = data.width
            window.height = data.height
            const page = makePage({ launchDirectives: window.directives(5) })
            waitForRendering(page)
            const area = findChild(page, "contentArea")
            const footer = findChild(page, "finishedFooter")
            compare(footer.height, oneRow(page))
            for (const name of ["titleText", "messageText"]) {
                const item = findChild(page, name)
                const top = item.mapToItem(area, 0, 0).y
                verify(top >= 0 && top + item.height <= area.height,
                       name + " at " + top + ".." + (top + item.height) + " in an area " + area.height + " high")
            }
            compare(findChild(page, "successBadge").visible, data.height >= 780)
            verify(findChild(page, "closeButton").mapToItem(page, 0, 0).y + 40 <= page.height)
        }

        function test_long_labels_never_cover_close_data() {
            return [
                { tag: "1000x740", width: 1000, height: 740 },
                { tag: "680x540", width: 680, height: 540 },
            ]
        }

        // Labels far wider than the nominal button: cut short with the whole text on
        // hover, each still its own, and no button over Close.
        function test_long_labels_never_cover_close(data) {
            window.width = data.width
            window.height = data.height
            const labels = ["Run the-very-long-tool-name-number-1",
                            "Run the-very-long-tool-name-number-2",
                            "Open documentation.example-long.com"]
            const list = labels.map((label, i) => ({ uri: "x" + i, type: 0, args: [], order: i, label: label }))
            const page = makePage({ launchDirectives: list })
            waitForRendering(page)
            const close = findChild(page, "closeButton")
            const footer = findChild(page, "finishedFooter")
            const closeRight = close.mapToItem(footer, close.width, 0).x
            const grid = findChild(page, "launchGrid")
            for (let i = 0; i < labels.length; ++i) {
                const button = findChild(page, "launchButton_" + i)
                compare(button.text, labels[i])
                compare(button.ToolTip.text, labels[i])
                verify(button.width <= 200)
                if (button.parent !== grid)
                    continue   // under the message: nowhere near Close
                const left = button.mapToItem(footer, 0, 0)
                verify(left.x >= closeRight + 12, "button " + i + " at " + left.x + ", Close ends at " + closeRight)
                verify(left.x + button.width <= footer.width - 24)
                verify(left.y >= 0 && left.y + button.height <= footer.height)
            }
            // A click on Close closes; it never launches.
            const closed = spyOn(page, "closeRequested")
            const launched = spyOn(page, "launchRequested")
            mouseClick(close)
            compare(closed.count, 1)
            compare(launched.count, 0)
        }

        function test_return_presses_primary_data() {
            return [
                { tag: "success, nothing to launch", directives: 0, error: "", signalName: "closeRequested", args: [],
                  key: Qt.Key_Return },
                { tag: "success, launches", directives: 2, error: "", signalName: "launchRequested", args: [0],
                  key: Qt.Key_Return },
                { tag: "failure", directives: 2, error: "broken", signalName: "closeRequested", args: [],
                  key: Qt.Key_Return },
                // The keypad's Enter means what Return means.
                { tag: "success, launches, keypad Enter", directives: 2, error: "", signalName: "launchRequested",
                  args: [0], key: Qt.Key_Enter },
                { tag: "failure, keypad Enter", directives: 2, error: "broken", signalName: "closeRequested", args: [],
                  key: Qt.Key_Enter },
            ]
        }

        function test_return_presses_primary(data) {
            const page = makePage({ launchDirectives: window.directives(data.directives), errorMessage: data.error })
            page.forceActiveFocus()
            const spy = spyOn(page, data.signalName)
            keyClick(data.key, data.key === Qt.Key_Enter ? Qt.KeypadModifier : Qt.NoModifier)
            compare(spy.count, 1)
            compare(Array.from(spy.signalArguments[0]), data.args)
        }

        // Escape on the last page closes, as Close does: it records "close" and asks to
        // close, whatever the outcome and wherever the focus is; it launches nothing.
        function test_escape_closes_as_close_does_data() {
            return [
                { tag: "success, launches", directives: 2, error: "", focus: "launchButton_0" },
                { tag: "success, nothing to launch", directives: 0, error: "", focus: "closeButton" },
                { tag: "failure, focus on Back", directives: 0, error: "broken", focus: "backButton" },
            ]
        }

        function test_escape_closes_as_close_does(data) {
            const page = makePage({ launchDirectives: window.directives(data.directives), errorMessage: data.error })
            findChild(page, data.focus).forceActiveFocus(Qt.TabFocusReason)
            const closed = spyOn(page, "closeRequested")
            const launched = spyOn(page, "launchRequested")
            const back = spyOn(page, "backRequested")
            keyClick(Qt.Key_Escape)
            compare(closed.count, 1)
            compare(launched.count, 0)
            compare(back.count, 0)
            compare(mercle.calls, ["interaction:close"])
        }

        // The failure page leads back to the folder; success has no way back.
        function test_failure_back() {
            const page = makePage({ launchDirectives: window.directives(1), errorMessage: "broken" })
            const back = findChild(page, "backButton")
            verify(back.visible)
            const close = findChild(page, "closeButton")
            verify(back.x > close.x + close.width)
            const spy = spyOn(page, "backRequested")
            mouseClick(back)
            compare(spy.count, 1)
            compare(mercle.calls, ["interaction:back"])
            page.errorMessage = ""
            verify(!back.visible)
        }

        // Too narrow for one nominal button beside Close: one in the footer, the others
        // under the message, the footer still one row high.
        function test_narrow_window_one_column() {
            window.width = 360
            const page = makePage({ launchDirectives: window.directives(3) })
            const grid = findChild(page, "launchGrid")
            compare(grid.columns, 1)
            compare(findChild(page, "launchButton_0").parent, grid)
            compare(findChild(page, "launchButton_1").parent, findChild(page, "moreLaunchGrid"))
            compare(findChild(page, "launchButton_2").parent, findChild(page, "moreLaunchGrid"))
            compare(findChild(page, "finishedFooter").height, oneRow(page))
        }

        function test_long_error_scrolls() {
            let lines = []
            for (let i = 0; i < 120; ++i)
                lines.push("error line " + i)
            const page = makePage({ errorMessage: lines.join("\n") })
            const area = findChild(page, "contentArea")
            verify(area.contentHeight > area.height)
            compare(findChild(page, "contentScrollBar").policy, 2 /* AlwaysOn */)
            const fitting = makePage({})
            const column = findChild(fitting, "contentColumn")
            const fitArea = findChild(fitting, "contentArea")
            compare(column.y, Math.max(24, (fitArea.height - column.implicitHeight) / 2))
            compare(findChild(fitting, "contentScrollBar").policy, 0 /* AsNeeded */)
        }
    }
}
