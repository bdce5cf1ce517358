.pragma library

// What the pages share for the keyboard: focus given as a key gives it, and the scroll
// that keeps the focused control in view.

// Gives `item` the keyboard focus as Tab would, so a control shows its ring: the user
// sees what Return will press. A control that kept the focus from an earlier visit gets
// it back with another reason, which shows none; it is given the key's reason too.
function showFocus(item) {
    item.forceActiveFocus(Qt.TabFocusReason)
    if (item.activeFocus && item.focusReason !== undefined)
        item.focusReason = Qt.TabFocusReason
}

// A key that presses: Return, or the keypad's Enter, which means the same to the user.
// Takes the event and does `action`.
function press(event, action) {
    event.accepted = true
    action()
}

// Scrolls the Flickable `area` the least that shows `item` (a descendant of its content)
// with `margin` around it; an item taller than the area shows from its top.
function reveal(area, item, margin) {
    const box = item.mapToItem(area.contentItem, 0, 0, item.width, item.height)
    const top = Math.max(0, box.y - margin)
    const bottom = Math.min(area.contentHeight, box.y + box.height + margin)
    if (top < area.contentY || bottom - top > area.height)
        area.contentY = top
    else if (bottom > area.contentY + area.height)
        area.contentY = bottom - area.height
}
