// Gives every colour role of a theme a colour of its own for the duration of a test,
// so a control's colour names exactly one role. Several roles share a value in the
// real themes (background.subtle and foreground.subtle, for example).
.pragma library

var roles = [
    "base.black", "base.white",
    "primary.defaultColor", "primary.muted", "primary.subtle",
    "background.defaultColor", "background.muted", "background.subtle",
    "foreground.defaultColor", "foreground.muted", "foreground.subtle",
    "text.defaultColor", "text.muted", "text.subtle", "text.accent", "text.onAccent",
    "stroke.strong", "stroke.muted", "stroke.subtle",
    "notification.alert.defaultColor", "notification.alert.muted", "notification.alert.subtle",
    "notification.info.defaultColor", "notification.info.muted", "notification.info.subtle",
    "notification.danger.defaultColor", "notification.danger.muted", "notification.danger.subtle",
    "notification.success.defaultColor", "notification.success.muted", "notification.success.subtle",
    "gradient.gradient1.start", "gradient.gradient1.stop",
    "gradient.gradient2.start", "gradient.gradient2.stop"
]

function _holder(theme, path) {
    var parts = path.split(".")
    var o = theme
    for (var i = 0; i < parts.length - 1; ++i)
        o = o[parts[i]]
    return { object: o, key: parts[parts.length - 1] }
}

function uniqueColor(i) {
    var v = 0x102030 + i * 0x030507
    return "#" + ("000000" + v.toString(16)).slice(-6)
}

// Returns what is needed to put the theme back.
function paint(theme) {
    var saved = []
    for (var i = 0; i < roles.length; ++i) {
        var h = _holder(theme, roles[i])
        saved.push(h.object[h.key])
        h.object[h.key] = uniqueColor(i)
    }
    return saved
}

function restore(theme, saved) {
    for (var i = 0; i < roles.length; ++i) {
        var h = _holder(theme, roles[i])
        h.object[h.key] = saved[i]
    }
}

// The colour of a role ("primary.subtle") in a theme, or "transparent".
function role(theme, path) {
    if (path === "transparent")
        return "transparent"
    var h = _holder(theme, path)
    return h.object[h.key]
}

// Which role a colour is (for messages), or its value.
function nameOf(theme, c) {
    for (var i = 0; i < roles.length; ++i) {
        if (Qt.colorEqual(role(theme, roles[i]), c))
            return roles[i]
    }
    return Qt.colorEqual(c, "transparent") ? "transparent" : String(c)
}
