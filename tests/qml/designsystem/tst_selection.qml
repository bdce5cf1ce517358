import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OrvoDesignSystem.Style as DS
import "RoleColors.js" as RoleColors

// The selection, range and tab controls: spin box dragging, arrows and slider popup,
// tumbler fading, tab widths, combo box types, range slider value strip.
TestCase {
    id: testCase
    name: "Selection"
    when: windowShown
    visible: true
    width: 500
    height: 400

    property var saved

    function initTestCase() {
        ThemeManager.currentFamily = ThemeManager.Family.Development
        ThemeManager.currentMode = ThemeManager.Mode.Light
        saved = RoleColors.paint(ThemeManager.colors)
        tryCompare(FontService, "iconFont", "OrvoIcons")
    }

    function cleanupTestCase() {
        RoleColors.restore(ThemeManager.developmentLightTheme, saved)
    }

    function cleanup() {
        mouseMove(testCase, testCase.width - 1, testCase.height - 1)
    }

    function role(path) {
        return RoleColors.role(ThemeManager.colors, path)
    }

    function compareRole(actual, path, what) {
        verify(Qt.colorEqual(actual, role(path)),
               what + ": " + RoleColors.nameOf(ThemeManager.colors, actual) + ", expected " + path)
    }

    function tryRole(object, property, path) {
        tryVerify(function() { return Qt.colorEqual(object[property], role(path)) }, 1000,
                  property + ": " + RoleColors.nameOf(ThemeManager.colors, object[property])
                  + ", expected " + path)
    }

    Item {
        id: elsewhere
        x: 300
        y: 300
        width: 50
        height: 50
        activeFocusOnTab: true
    }

    Component {
        id: spinBox
        DS.SpinBox { x: 10; y: 10; from: 0; to: 100; value: 50 }
    }

    function test_spinBoxSizes() {
        let s = createTemporaryObject(spinBox, testCase)
        compare([s.implicitWidth, s.implicitHeight], [246, 32])
        compare(findChild(s, "upIndicator").height, 16)
        compare(findChild(s, "upGlyph").font.pixelSize, 16)
        compare(findChild(s, "upGlyph").text, FontService.icon("navigation-arrow-head-up-s"))
        compare(findChild(s, "downGlyph").text, FontService.icon("navigation-arrow-head-down-s"))
        compare(findChild(s, "valueInput").font.pixelSize, TypographyTokens.body2.font.pixelSize)
        s = createTemporaryObject(spinBox, testCase, { size: DS.SpinBox.Size.Small })
        compare([s.implicitWidth, s.implicitHeight], [200, 24])
        compare(findChild(s, "upIndicator").height, 12)
        compare(findChild(s, "upGlyph").font.pixelSize, 10)
        compare(findChild(s, "popupGlyph").font.pixelSize, 10)
        compare(findChild(s, "valueInput").font.pixelSize, TypographyTokens.caption.font.pixelSize)
        verify(s.validator.bottom === 0 && s.validator.top === 100)
    }

    function test_spinBoxDrag_data() {
        return [{ tag: "right", dx: 1 }, { tag: "left", dx: -1 }]
    }

    function test_spinBoxDrag(row) {
        const s = createTemporaryObject(spinBox, testCase)
        const grabber = findChild(s, "dragGrabber")
        const input = findChild(s, "valueInput")
        verify(grabber.visible)
        compare(grabber.x, 38)
        compare(grabber.height, input.font.pixelSize)
        compareRole(input.color, "text.muted", "value at rest")

        mousePress(grabber, 2, grabber.height / 2)
        for (let i = 1; i <= 8; ++i)
            mouseMove(grabber, 2 + row.dx * 15 * i, grabber.height / 2)
        verify(s._dragging)
        verify(findChild(s, "dragCursorOverlay").visible)
        compareRole(input.color, "text.defaultColor", "value while dragging")
        const offset = s._dragOffset
        verify(row.dx * offset > 75, "offset " + offset)
        mouseRelease(grabber, 2 + row.dx * 120, grabber.height / 2)
        verify(!s._dragging)
        verify(!findChild(s, "dragCursorOverlay").visible)
        // Remembered value plus offset / 75, rounded when the drag ends.
        compare(s.value, Math.round(50 + s._dragOffset / 75))
        verify(row.dx * (s.value - 50) >= 1)
        compareRole(input.color, "text.muted", "value after dragging")
    }

    Component {
        id: textMetrics
        TextMetrics {}
    }

    function test_spinBoxDragAreaWidth_data() {
        return [{ tag: "1 digit", value: 7 }, { tag: "2 digits", value: 42 },
                { tag: "5 digits", value: 12345 }]
    }

    function test_spinBoxDragAreaWidth(row) {
        // As wide as the value's text plus 5, whatever its length.
        const s = createTemporaryObject(spinBox, testCase, { to: 99999, value: row.value })
        const input = findChild(s, "valueInput")
        compare(input.text.replace(/[^0-9]/g, ""), String(row.value))   // digit grouping aside
        const metrics = createTemporaryObject(textMetrics, testCase,
                                              { font: input.font, text: input.text })
        verify(metrics.advanceWidth > 0)
        fuzzyCompare(findChild(s, "dragGrabber").width, metrics.advanceWidth + 5, 1)
    }

    function test_spinBoxDragAreaOnlyWithoutFocus() {
        const s = createTemporaryObject(spinBox, testCase)
        s.forceActiveFocus()
        verify(!findChild(s, "dragGrabber").visible)
        elsewhere.forceActiveFocus()
        verify(findChild(s, "dragGrabber").visible)
    }

    function test_spinBoxArrows_data() {
        return [
            { tag: "middle", value: 50, up: "text.muted", down: "text.muted" },
            { tag: "at to", value: 100, up: "text.subtle", down: "text.muted" },
            { tag: "at from", value: 0, up: "text.muted", down: "text.subtle" },
            { tag: "disabled", value: 50, enabled: false, up: "text.subtle", down: "text.subtle" },
            { tag: "hovered", value: 50, hover: true, up: "text.defaultColor", down: "text.defaultColor" },
            { tag: "hovered at to", value: 100, hover: true, up: "text.subtle", down: "text.defaultColor" },
        ]
    }

    function test_spinBoxArrows(row) {
        const s = createTemporaryObject(spinBox, testCase, { value: row.value, hoverEnabled: true })
        if (row.enabled === false)
            s.enabled = false
        if (row.hover) {
            mouseMove(s, 200, 5)
            tryCompare(s, "hovered", true)
        }
        compareRole(findChild(s, "upGlyph").color, row.up, "up")
        compareRole(findChild(s, "downGlyph").color, row.down, "down")
    }

    function test_spinBoxArrowPressed() {
        const s = createTemporaryObject(spinBox, testCase)
        const up = findChild(s, "upIndicator")
        mousePress(up)
        compareRole(findChild(s, "upGlyph").color, "primary.defaultColor", "pressed up")
        mouseRelease(up)
        compare(s.value, 51)
        mouseClick(findChild(s, "downIndicator"))
        compare(s.value, 50)
    }

    function openPopup(s) {
        mouseClick(findChild(s, "popupButtonArea"))
        const popup = findChild(s, "sliderPopup")
        tryCompare(popup, "opened", true)
        verify(s.activeFocus)
        return popup
    }

    function test_spinBoxPopup() {
        const s = createTemporaryObject(spinBox, testCase)
        const popup = openPopup(s)
        // Field and popup read as one: strong border, square bottom corners.
        compareRole(findChild(s, "frame").border.color, "stroke.strong", "border")
        verify(findChild(s, "squareBottom").visible)
        compareRole(findChild(s, "popupButton").color, "stroke.muted", "button")
        tryCompare(findChild(s, "popupGlyph"), "rotation", 180)
        compare(popup.width, s.width)
        compare(popup.height, s.height)
        compare(popup.y, s.height)
        // The slider follows the value and writes its changes back.
        const slider = findChild(popup.contentItem, "popupSlider")
        compare(slider.value, 50)
        s.value = 70
        compare(slider.value, 70)
        slider.decrease()
        compare(s.value, 69)
        // Its handle shows at `from` even when not hovered.
        verify(!findChild(popup.contentItem, "popupSliderHandle").visible)
        s.value = 0
        verify(findChild(popup.contentItem, "popupSliderHandle").visible)
        // The button closes it again.
        mouseClick(findChild(s, "popupButtonArea"))
        tryCompare(popup, "visible", false)
    }

    function test_spinBoxPopupCloses_data() {
        return [
            { tag: "Escape", how: "escape" },
            { tag: "Return", how: "return" },
            { tag: "press outside", how: "outside" },
            { tag: "focus elsewhere", how: "focus" },
        ]
    }

    function test_spinBoxPopupCloses(row) {
        const s = createTemporaryObject(spinBox, testCase)
        const popup = openPopup(s)
        if (row.how === "escape")
            keyClick(Qt.Key_Escape)
        else if (row.how === "return")
            keyClick(Qt.Key_Return)
        else if (row.how === "outside")
            mouseClick(testCase, 490, 390)
        else
            elsewhere.forceActiveFocus()
        tryCompare(popup, "visible", false)
        verify(!s.activeFocus)
        verify(!findChild(s, "squareBottom").visible)
    }

    function test_spinBoxWithoutSlider() {
        const s = createTemporaryObject(spinBox, testCase, { showSlider: false })
        verify(!findChild(s, "popupButton").visible)
    }

    Component {
        id: tumbler
        DS.Tumbler { model: 10 }
    }

    function delegates(t) {
        const list = []
        function walk(item) {
            for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                if (child.objectName === "tumblerDelegate")
                    list.push(child)
                else
                    walk(child)
            }
        }
        walk(t.contentItem)
        return list
    }

    // The path view inside the tumbler's view.
    function pathView(t) {
        for (let i = 0; i < t.contentItem.children.length; ++i) {
            if (t.contentItem.children[i].offset !== undefined)
                return t.contentItem.children[i]
        }
        return null
    }

    function test_tumblerOpacity() {
        const t = createTemporaryObject(tumbler, testCase)
        compare(t.visibleItemCount, 5)
        compare(t.contentItem.implicitWidth, 60)
        compare(t.contentItem.implicitHeight, 5 * 32)
        waitForRendering(t)
        verify(delegates(t).length >= 5)
        for (const d of delegates(t))
            fuzzyCompare(d.opacity, Math.max(0, 1 - Math.abs(d.displacement) / 2.5), 0.001)
        // Half a step turned: an entry half the visible count away is fully transparent.
        pathView(t).offset = 0.5
        let faded = 0
        for (const d of delegates(t)) {
            if (Math.abs(Math.abs(d.displacement) - 2.5) < 0.001) {
                fuzzyCompare(d.opacity, 0, 0.001)
                ++faded
            }
        }
        verify(faded >= 1)
    }

    function test_tumblerCurrentItem_data() {
        return [
            { tag: "Default", variant: 0, fill: "foreground.subtle", border: 0, text: "text.defaultColor" },
            { tag: "Stroke", variant: 1, fill: "transparent", border: 1, text: "text.defaultColor" },
            { tag: "Accent", variant: 2, fill: "primary.defaultColor", border: 0, text: "text.onAccent" },
        ]
    }

    function test_tumblerCurrentItem(row) {
        const t = createTemporaryObject(tumbler, testCase, { variant: row.variant, size: DS.Tumbler.Size.Large })
        compare(t.contentItem.implicitWidth, 80)
        waitForRendering(t)
        verify(delegates(t).length >= 5)
        for (const d of delegates(t)) {
            compare(d.height, 40)
            const label = d.children[0]
            if (d.isCurrent) {
                compareRole(d.color, row.fill, "current fill")
                compare(d.border.width, row.border)
                compareRole(label.color, row.text, "current text")
                compare(label.font.weight, Font.DemiBold)
                compare(label.font.pixelSize, 14)
            } else {
                compareRole(d.color, "transparent", "other fill")
                compare(d.border.width, 0)
                compare(label.font.weight, Font.Normal)
            }
        }
    }

    Component {
        id: tabButton
        DS.TabButton { text: "Packages"; hoverEnabled: true }
    }

    function test_smallTabKeepsWidth() {
        const t = createTemporaryObject(tabButton, testCase, { size: DS.TabButton.Size.Small,
                                                               iconText: FontService.icon("tools-folder") })
        compare(t.font.weight, Font.Medium)
        const width = t.implicitWidth
        mouseMove(t, t.width / 2, t.height / 2)
        tryCompare(t, "hovered", true)
        compare(t.font.weight, Font.DemiBold)
        compare(t.implicitWidth, width)
        compare(t.font.pixelSize, 12)
    }

    function test_tabButtonColours_data() {
        return [
            { tag: "Underlined", type: 0, checked: false, hover: false, fill: "transparent", bar: "transparent", text: "text.muted" },
            { tag: "Underlined hovered", type: 0, checked: false, hover: true, fill: "foreground.subtle", bar: "stroke.subtle", text: "text.muted" },
            { tag: "Underlined checked", type: 0, checked: true, hover: true, fill: "transparent", bar: "primary.defaultColor", text: "text.defaultColor" },
            { tag: "Filled hovered", type: 1, checked: false, hover: true, fill: "foreground.subtle", text: "text.muted" },
            { tag: "Filled checked", type: 1, checked: true, hover: false, fill: "foreground.muted", text: "text.defaultColor" },
            { tag: "disabled", type: 1, checked: true, hover: false, enabled: false, fill: "transparent", text: "text.subtle" },
        ]
    }

    function test_tabButtonColours(row) {
        const t = createTemporaryObject(tabButton, testCase, { tabButtonType: row.type, checked: row.checked })
        if (row.enabled === false)
            t.enabled = false
        if (row.hover) {
            mouseMove(t, t.width / 2, t.height / 2)
            tryCompare(t, "hovered", true)
        }
        compareRole(t.background.getBackgroundColor(), row.fill, "fill")
        compareRole(t.background.color, row.fill, "drawn fill")
        compareRole(t.getTextColor(), row.text, "text")
        compareRole(t.getIconColor(), row.text, "icon")
        const bar = findChild(t, "underline")
        compare(bar.visible, row.type === 0)
        if (row.bar)
            compareRole(bar.color, row.bar, "underline")
        compare(t.font.weight, Font.DemiBold)   // Large: always DemiBold
        compare(t.background.implicitHeight, 40)
    }

    Component {
        id: comboBox
        DS.ComboBox { x: 10; y: 10; model: ["First", "Second", "Third"]; hoverEnabled: true }
    }

    function test_comboBoxTypes_data() {
        return [
            { tag: "Default", type: 0, state: "normal", border: 1, fill: "transparent", stroke: "stroke.subtle" },
            { tag: "Default hovered", type: 0, state: "hovered", border: 1, fill: "transparent", stroke: "stroke.muted" },
            { tag: "Default open", type: 0, state: "open", border: 1, fill: "transparent", stroke: "stroke.strong" },
            { tag: "Ghost", type: 1, state: "normal", border: 0, fill: "transparent" },
            { tag: "Ghost hovered", type: 1, state: "hovered", border: 0, fill: "foreground.subtle" },
            { tag: "Ghost open", type: 1, state: "open", border: 0, fill: "foreground.subtle" },
        ]
    }

    function test_comboBoxTypes(row) {
        const c = createTemporaryObject(comboBox, testCase, { comboBoxType: row.type })
        if (row.state === "hovered") {
            mouseMove(c, c.width / 2, c.height / 2)
            tryCompare(c, "hovered", true)
        } else if (row.state === "open") {
            c.popup.open()
            tryCompare(c.popup, "opened", true)
        }
        compare(c.background.border.width, row.border)
        tryRole(c.background, "color", row.fill)
        if (row.stroke)
            tryRole(c.background.border, "color", row.stroke)
        const indicator = findChild(c, "indicator")
        compare(indicator.text, FontService.icon("navigation-arrow-head-down-s"))
        compare(indicator.font.family, "OrvoIcons")
        compareRole(indicator.color, row.state === "open" ? "text.defaultColor" : "text.muted", "indicator")
        if (row.state === "open") {
            compare(c.popup.y, c.height + 4)
            compare(c.popup.width, c.width)
            compare(findChild(c, "contentText").font.weight, Font.DemiBold)
            c.popup.close()
        }
    }

    function test_comboBoxLayout() {
        let c = createTemporaryObject(comboBox, testCase)
        compare(c.background.implicitHeight, 32)
        compare(c.topPadding, 8)
        compare(c.rightPadding, 8 + 16 + 8 - (16 - findChild(c, "indicator").width))
        compare(c.leftPadding, 8)
        compare(findChild(c, "contentText").text, "First")
        compare(findChild(c, "contentText").font.weight, Font.Medium)
        c = createTemporaryObject(comboBox, testCase, { size: DS.ComboBox.Size.Small,
                                                        iconPosition: DS.ComboBox.IconPosition.Left })
        compare(c.background.implicitHeight, 24)
        compare(c.topPadding, 4)
        compare(c.rightPadding, 8)
        verify(c.leftPadding > 8)
        compare(findChild(c, "indicator").x, 8)
        compare(findChild(c, "contentText").font.pixelSize, 10)
        compare(findChild(c, "contentText").font.weight, Font.Normal)
        // Choosing an entry from the list.
        mouseClick(c)
        tryCompare(c.popup, "opened", true)
        keyClick(Qt.Key_Down)
        keyClick(Qt.Key_Return)
        tryCompare(c, "currentIndex", 1)
        compare(findChild(c, "contentText").text, "Second")
    }

    Component {
        id: rangeSlider
        DS.RangeSlider { from: 0; to: 100; first.value: 20.4; second.value: 79.6; width: 200 }
    }

    function test_rangeSliderValues() {
        let r = createTemporaryObject(rangeSlider, testCase)
        compare(r.valueLabelsHeight, 20)
        compare(r.implicitHeight, 16 + 12 + 20)
        verify(findChild(r, "valueLabels").visible)
        compare(findChild(r, "firstValue").text, "20")
        compare(findChild(r, "secondValue").text, "80")
        const fill = findChild(r, "fill")
        const track = findChild(r, "track")
        fuzzyCompare(fill.x, r.first.position * track.width, 0.01)
        fuzzyCompare(fill.width, (r.second.position - r.first.position) * track.width, 0.01)
        // Without values: no strip and no extra height.
        r = createTemporaryObject(rangeSlider, testCase, { showValues: false })
        compare(r.valueLabelsHeight, 0)
        compare(r.implicitHeight, 16 + 12)
        verify(!findChild(r, "valueLabels").visible)
    }

    Component {
        id: slider
        DS.Slider { from: 0; to: 10; value: 5; width: 200; hoverEnabled: true }
    }

    function test_sliderSizes_data() {
        return [
            { tag: "Large", size: 1, track: 6, thumb: 16 },
            { tag: "Small", size: 0, track: 4, thumb: 12 },
            { tag: "other", size: 4, track: 6, thumb: 16 },
        ]
    }

    function test_sliderSizes(row) {
        const s = createTemporaryObject(slider, testCase, { size: row.size })
        compare(s.trackHeight, row.track)
        compare(s.thumbSize, row.thumb)
        compare(s.handle.width, row.thumb)
        compare(s.background.height, row.track)
        fuzzyCompare(findChild(s, "fill").width, 0.5 * s.background.width, 0.01)
        compareRole(s.handle.color, "primary.defaultColor", "handle")
        mousePress(s.handle)
        compareRole(s.handle.color, "primary.subtle", "pressed handle")
        tryCompare(s.handle, "scale", 1.1)
        mouseRelease(s.handle)
        s.enabled = false
        compareRole(s.handle.color, "foreground.muted", "disabled handle")
        compareRole(s.background.color, "foreground.subtle", "disabled track")
        tryCompare(s.handle, "scale", 1.0)
    }

    Component {
        id: pageIndicator
        DS.PageIndicator { count: 4; currentIndex: 1 }
    }

    function test_pageIndicator_data() {
        return [
            { tag: "Small", size: 0, side: 6 },
            { tag: "Medium", size: 1, side: 8 },
            { tag: "Large", size: 2, side: 12 },
        ]
    }

    function test_pageIndicator(row) {
        const p = createTemporaryObject(pageIndicator, testCase, { size: row.size })
        compare(p.spacing, 10)
        compare(p.padding, 0)
        compare(p.implicitWidth, 4 * row.side + 3 * 10)
        const dots = []
        for (let i = 0; i < p.contentItem.children.length; ++i) {
            if (p.contentItem.children[i].width === row.side)
                dots.push(p.contentItem.children[i])
        }
        compare(dots.length, 4)
        tryRole(dots[1], "color", "primary.defaultColor")
        tryRole(dots[0], "color", "foreground.subtle")
    }

    Component {
        id: tabBar
        DS.TabBar {
            DS.TabButton { text: "One" }
            DS.TabButton { text: "Two" }
        }
    }

    function test_tabBar() {
        const b = createTemporaryObject(tabBar, testCase)
        compare(b.spacing, 4)
        compare(b.background.color, Qt.rgba(0, 0, 0, 0))
        compare(b.count, 2)
    }
}
