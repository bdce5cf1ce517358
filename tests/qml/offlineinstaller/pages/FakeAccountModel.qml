import QtQuick
import OfflineInstaller

// What the login page reads and calls on the account model; `calls` lists the calls
// in order, and `onCall` (if set) runs inside each one.
QtObject {
    property int state: OidcAccountModel.Auth
    property string email: ""
    property bool stalled: false
    property string authorizationUrl: ""
    property string signInHost: "127.0.0.1"

    property var calls: []
    property var onCall: null

    signal loginFailed(string errorString)
    signal signOutFailed(string errorString)

    function record(name) {
        calls = calls.concat([name])
        if (onCall)
            onCall(name)
    }

    function startLogin() { record("startLogin") }
    function reopenBrowser() { record("reopenBrowser") }
    function cancelLogin() { record("cancelLogin") }
    function signOut() { record("signOut") }
    function openTroubleshooting() { record("openTroubleshooting") }
}
