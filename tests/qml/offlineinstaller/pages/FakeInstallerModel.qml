import QtQuick
import OfflineInstaller

// What the pages read and call on the installer model, with the calls counted. A
// refusal text makes setInstallationPath() refuse the folder as the service does.
QtObject {
    property int state: InstallerModel.Connected
    property bool loading: false
    property string statusMessage: ""
    property string targetDir: "/home/user/OrvoBeta"
    property string targetDirError: ""
    property bool telemetryEnabled: false
    property bool crashReportingEnabled: false
    property var launchDirectives: []
    property var notices: []

    property var licenses: []
    property real progress: 0
    property int phase: InstallerModel.Preparing
    property int startCalls: 0

    signal installFinished()
    signal installFailed(string error)

    property string refusal: ""
    property int setPathCalls: 0

    function startInstallation() {
        ++startCalls
    }

    // The model clears its folder error on every write of the folder.
    onTargetDirChanged: targetDirError = ""

    // A chosen folder named in `occupied` gets the product's folder inside it, as the
    // model does for a non-empty folder that holds no installation.
    property var occupied: []
    function folderForChoice(chosen) {
        return occupied.indexOf(chosen) >= 0 ? chosen + "/OrvoBeta" : chosen
    }

    function setInstallationPath() {
        ++setPathCalls
        if (refusal !== "") {
            targetDirError = refusal
            return false
        }
        return true
    }
}
