import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OfflineInstaller

// The install page against a fake installer model: one start per page, the percentage
// and phase shown, the model's end forwarded once.
Item {
    id: window
    width: 1000
    height: 780

    Component {
        id: modelComponent
        FakeInstallerModel {}
    }

    Component {
        id: pageComponent
        InstallPage {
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
        name: "InstallPage"
        when: windowShown

        function init() {
            mercle.clear()
            window.width = 1000
            window.height = 780
        }

        function makePage(modelProperties) {
            const model = createTemporaryObject(modelComponent, testCase, modelProperties || {})
            const page = createTemporaryObject(pageComponent, window, { viewModel: model })
            verify(page)
            return page
        }

        function spyOn(target, signalName) {
            return createTemporaryObject(signalSpyComponent, testCase, { target: target, signalName: signalName })
        }

        function test_starts_once_per_page() {
            const page = makePage()
            const model = page.viewModel
            compare(model.startCalls, 1)
            model.progress = 0.5
            model.phase = InstallerModel.Unpacking
            model.licenses = [{ id: "a", name: "A", text: "t", acceptText: "ok" }]
            model.state = InstallerModel.Installing
            wait(20)
            compare(model.startCalls, 1)
            // A second page on the same model starts its own installation once.
            const again = createTemporaryObject(pageComponent, window, { viewModel: model })
            compare(model.startCalls, 2)
            // The page has no buttons and records nothing.
            verify(!findChild(page, "exitButton").visible)
            verify(!findChild(page, "continueButton").visible)
            verify(!findChild(page, "backButton").visible)
            compare(mercle.calls, [])
        }

        function test_percentage_data() {
            return [
                { tag: "0.456", progress: 0.456, text: "46%" },
                { tag: "0.004", progress: 0.004, text: "0%" },
                { tag: "0.125", progress: 0.125, text: "13%" },
                { tag: "0.995", progress: 0.995, text: "100%" },
                { tag: "1", progress: 1, text: "100%" },
            ]
        }

        function test_percentage(data) {
            const page = makePage()
            page.viewModel.progress = data.progress
            compare(findChild(page, "percentText").text, data.text)
            compare(findChild(page, "progressBar").value, data.progress)
        }

        function test_phase_data() {
            return [
                { tag: "preparing", phase: InstallerModel.Preparing, text: "Preparing" },
                { tag: "downloading", phase: InstallerModel.Downloading, text: "Downloading" },
                { tag: "unpacking", phase: InstallerModel.Unpacking, text: "Installing" },
            ]
        }

        function test_phase(data) {
            const page = makePage({ phase: data.phase })
            compare(findChild(page, "phaseText").text, data.text)
        }

        function test_forwards_the_end_data() {
            return [
                { tag: "failed", emit: "installFailed", args: ["<b>disk</b> full & more"], spy: "failed", other: "finished" },
                { tag: "finished", emit: "installFinished", args: [], spy: "finished", other: "failed" },
            ]
        }

        function test_forwards_the_end(data) {
            const page = makePage({ progress: 0.3 })
            const spy = spyOn(page, data.spy)
            const other = spyOn(page, data.other)
            page.viewModel[data.emit](...data.args)
            compare(spy.count, 1)
            compare(other.count, 0)
            if (data.args.length > 0)
                compare(spy.signalArguments[0][0], data.args[0])
            // Nothing on the page itself changes.
            compare(findChild(page, "percentText").text, "30%")
        }

        function test_layout_and_fill() {
            window.width = 680
            const page = makePage({ progress: 0.2 })
            compare(findChild(page, "progressColumn").width, 420)
            compare(findChild(page, "titleText").width, 632)
            const fill = findChild(page, "progressFill")
            const bar = findChild(page, "progressBar")
            tryCompare(fill, "width", 0.2 * bar.contentItem.width)
            compare(fill.height, 6)
            compare(fill.radius, 3)
            compare(bar.background.height, 6)
            compare(bar.background.radius, 3)
            // A jump is animated: the fill lags while the percentage is already there.
            page.viewModel.progress = 0.8
            compare(findChild(page, "percentText").text, "80%")
            verify(fill.width < 0.8 * bar.contentItem.width)
            tryCompare(fill, "width", 0.8 * bar.contentItem.width, 1000)
            compare(fill.x, 0)
        }

        function test_short_window_scrolls_data() {
            return [
                { tag: "340 high", height: 340, scrolls: true },
                { tag: "780 high", height: 780, scrolls: false },
            ]
        }

        // Title, bar, texts and the service's status are one column: on a short window
        // it scrolls, and nothing is drawn over anything else.
        function test_short_window_scrolls(data) {
            window.height = data.height
            const page = makePage({ progress: 0.5, statusMessage: "Administrator rights are required." })
            waitForRendering(page)
            const names = ["titleText", "progressBar", "percentText", "phaseText", "statusText"]
            let bottom = -1
            for (const name of names) {
                const item = findChild(page, name)
                verify(item.visible, name)
                const top = item.mapToItem(page, 0, 0).y
                verify(top >= bottom, name + " at " + top + " overlaps what ends at " + bottom)
                bottom = top + item.height
            }
            compare(findChild(page, "statusText").text, "Administrator rights are required.")
            const area = findChild(page, "contentArea")
            compare(area.contentHeight > area.height, data.scrolls)
            compare(findChild(page, "contentScrollBar").policy, data.scrolls ? 2 /* AlwaysOn */ : 0)
        }

        function test_right_to_left_fill() {
            const page = makePage({ progress: 0.25 })
            page.LayoutMirroring.enabled = true
            page.LayoutMirroring.childrenInherit = true
            const fill = findChild(page, "progressFill")
            const bar = findChild(page, "progressBar")
            tryCompare(fill, "width", 0.25 * bar.contentItem.width)
            compare(fill.x, bar.contentItem.width - fill.width)
        }
    }
}
