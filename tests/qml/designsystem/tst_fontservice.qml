import QtQuick
import QtTest
import OrvoDesignSystem.Fonts
import "qrc:/qt/qml/OrvoDesignSystem/Fonts/IconMap.js" as IconMap

TestCase {
    id: testCase
    name: "FontService"
    when: windowShown

    function initTestCase() {
        // Using the service registers its fonts; each name appears once its font is in.
        tryCompare(FontService, "iconFont", "OrvoIcons")
        tryCompare(FontService, "interFont", "Inter")
        tryCompare(FontService, "titilliumWebFont", "Titillium Web")
    }

    function test_loaders() {
        compare(FontService.orvoIcons.status, FontLoader.Ready)
        compare(FontService.inter.status, FontLoader.Ready)
        compare(FontService.titilliumWeb.status, FontLoader.Ready)
        for (const face of ["_titilliumWebBold", "_titilliumWebSemiBold", "_titilliumWebLight",
                            "_titilliumWebExtraLight", "_titilliumWebBlack"]) {
            compare(FontService[face].status, FontLoader.Ready, face)
            compare(FontService[face].name, "Titillium Web", face)
        }
        const families = Qt.fontFamilies()
        verify(families.indexOf("OrvoIcons") >= 0)
        verify(families.indexOf("Inter") >= 0)
        verify(families.indexOf("Titillium Web") >= 0)
    }

    function test_icons() {
        compare(FontService.icon("action-check"), "\uF30A")
        compare(FontService.icon("action-check").length, 1)
        compare(FontService.getIconCount(), 595)
        const all = FontService.getAllIcons()
        compare(all.length, 595)
        compare(all[0], "action-check")
        compare(all[594], "transfer-send-fill")
        verify(FontService.hasIcon("navigation-menu-hamburguer"))
        verify(FontService.hasIcon("edit"))
    }

    function test_unknownNames_data() {
        return [
            { tag: "unknown", name: "action-checked" },
            { tag: "empty", name: "" },
            { tag: "category only", name: "action" },
            { tag: "inherited member", name: "toString" },
            { tag: "prototype", name: "__proto__" },
            { tag: "upper case", name: "Action-Check" },
        ]
    }

    function test_unknownNames(row) {
        compare(FontService.icon(row.name), "")
        verify(!FontService.hasIcon(row.name))
    }

    function test_fixedCodePoints_data() {
        return [
            { tag: "action-check", cp: 0xF30A },
            { tag: "nature-stars", cp: 0xF310 },
            { tag: "navigation-refresh", cp: 0xF233 },
            { tag: "tools-key", cp: 0xF193 },
            { tag: "navigation-arrow-head-down-s", cp: 0xF29B },
            { tag: "navigation-arrow-head-down-s-fill", cp: 0xF29A },
            { tag: "navigation-arrow-head-up-s", cp: 0xF28C },
            { tag: "file-minus", cp: 0xF2C1 },
        ]
    }

    function test_fixedCodePoints(row) {
        compare(FontService.icon(row.tag).charCodeAt(0), row.cp)
    }

    function test_mapFillsTheRange() {
        // 595 distinct names on 595 distinct code points, U+F101..U+F353 without gaps.
        const seen = {}
        for (const name of IconMap.getAllIcons()) {
            const cp = IconMap.getIcon(name).charCodeAt(0)
            verify(cp >= 0xF101 && cp <= 0xF353, name)
            verify(!seen[cp], "twice: " + cp.toString(16))
            seen[cp] = true
            verify(/^[a-z0-9]+(-[a-z0-9]+)*$/.test(name), name)
        }
        compare(Object.keys(seen).length, 0xF353 - 0xF101 + 1)
    }

    Component {
        id: sample
        Text { text: "Sample" }
    }

    function test_titilliumFaces_data() {
        return [
            { tag: "ExtraLight", weight: Font.ExtraLight },
            { tag: "Light", weight: Font.Light },
            { tag: "Regular", weight: Font.Normal },
            { tag: "SemiBold", weight: Font.DemiBold },
            { tag: "Bold", weight: Font.Bold },
            { tag: "Black", weight: Font.Black },
        ]
    }

    function test_titilliumFaces(row) {
        // One family; the weight picks the face.
        const t = createTemporaryObject(sample, testCase,
                                        { "font.family": "Titillium Web", "font.weight": row.weight })
        compare(t.fontInfo.family, "Titillium Web")
        compare(t.fontInfo.styleName, row.tag)
    }

    // Each weight has a face of its own: a heavier face is wider, while a weight drawn
    // from the Regular face keeps Regular's advances.
    function test_interWeights() {
        for (const face of ["_interMedium", "_interSemiBold", "_interBold"]) {
            compare(FontService[face].status, FontLoader.Ready, face)
            compare(FontService[face].name, "Inter", face)
        }
        const weights = [Font.Normal, Font.Medium, Font.DemiBold, Font.Bold]
        let previous = 0
        for (const weight of weights) {
            const t = createTemporaryObject(sample, testCase, {
                "text": "Install the selected packages", "font.family": "Inter",
                "font.pixelSize": 24, "font.weight": weight
            })
            compare(t.fontInfo.family, "Inter")
            verify(t.advance.width > previous,
                   "weight " + weight + ": " + t.advance.width + " after " + previous)
            previous = t.advance.width
        }
    }
}
