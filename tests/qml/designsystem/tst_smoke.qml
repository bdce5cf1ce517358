import QtQuick
import QtTest
import OrvoDesignSystem.Tokens
import OrvoDesignSystem.Fonts
import OrvoDesignSystem.Style as DS

TestCase {
    name: "Smoke"
    when: windowShown
    width: 400; height: 400

    Component { id: all; Column {
        DS.Button { text: "x" } DS.CheckBox {} DS.RadioButton {} DS.Switch {} DS.TextField {} DS.ToolButton {}
        DS.ComboBox { model: ["a","b"] } DS.SpinBox {} DS.Slider {} DS.RangeSlider {} DS.Tumbler { model: 5 } DS.PageIndicator { count: 3 }
        DS.TabBar { DS.TabButton { text: "t" } } DS.BusyIndicator {} DS.ProgressBar {} DS.Label { text: "l" }
    } }

    function test_load() {
        var o = createTemporaryObject(all, this)
        verify(o)
        compare(ThemeManager.colors.text.defaultColor.toString(), "#2d2d2d")
        compare(FontService.icon("action-check"), "\uf30a")
    }
}
