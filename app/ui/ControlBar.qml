import QtQuick
import Mistvane.Ui
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Layouts

// The row under the live preview: back to the moods, details, mirror, reset and camera.
Item {
    id: bar

    // The Panel: its model, `expanding`, `showDetails` and the way back to the moods.
    required property Item host
    readonly property PanelState panel: host.panel

    SystemPalette {
        id: palette
    }

    RowLayout {
        anchors.fill: parent
        spacing: 12

        Button {
            id: changeMood
            objectName: "changeMoodButton"
            enabled: bar.host.expanding < 0
            implicitHeight: Math.max(24, contentItem.implicitHeight + 8)
            leftPadding: 5 + 6
            rightPadding: 5 + 6
            Accessible.name: text
            Accessible.description: bar.panel.moodText
            text: Texts.tr("気分を選び直す", "Change mood")
            contentItem: Row {
                spacing: 7
                IconImage {
                    anchors.verticalCenter: parent.verticalCenter
                    source: "qrc:/mistvane/icons/grid-2x2-fill.svg"
                    sourceSize: Qt.size(16, 16)
                    color: "white"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: changeMood.text
                    color: "white"
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                }
            }
            background: Rectangle {
                radius: 6
                color: palette.highlight
                opacity: changeMood.enabled ? (changeMood.down ? 0.8 : 1) : 0.45
            }
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: Texts.tr("4分割の選択画面に戻る", "Back to the four moods")
            onClicked: bar.host.chooseAgain()
        }

        Button {
            id: details
            objectName: "detailsButton"
            flat: true
            text: Texts.tr("詳細", "Details")
            icon.source: "qrc:/mistvane/icons/sliders-horizontal.svg"
            icon.width: 16
            icon.height: 16
            icon.color: palette.windowText
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: Texts.tr("サイズ、透明度、彩度、動きを調整",
                                   "Adjust size, opacity, saturation and motion")
            onClicked: {
                if (bar.keepClosed)
                    bar.keepClosed = false;
                else
                    bar.host.showDetails = !bar.host.showDetails;
            }
        }

        Item {
            Layout.fillWidth: true
        }

        Rectangle {
            implicitWidth: 1
            implicitHeight: 16
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.2)
        }

        AbstractButton {
            id: mirror
            objectName: "mirrorButton"
            // The model holds the value; the button only shows it.
            readonly property bool on: bar.panel.mirror
            implicitWidth: 30
            implicitHeight: 26
            Accessible.role: Accessible.CheckBox
            Accessible.checkable: true
            Accessible.checked: on
            Accessible.name: Texts.tr("左右反転", "Mirror")
            background: Rectangle {
                radius: 7
                color: mirror.on ? palette.highlight : "transparent"
            }
            contentItem: Item {
                IconImage {
                    anchors.centerIn: parent
                    source: "qrc:/mistvane/icons/flip-horizontal.svg"
                    sourceSize: Qt.size(17, 17)
                    color: mirror.on ? "white" : palette.windowText
                }
            }
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: mirror.on ? Texts.tr("左右反転をオフにする", "Turn mirroring off")
                                    : Texts.tr("左右反転をオンにする", "Turn mirroring on")
            onClicked: bar.panel.mirror = !mirror.on
        }

        ToolButton {
            id: reset
            objectName: "resetButton"
            implicitWidth: 24
            implicitHeight: 24
            padding: 2
            flat: true
            enabled: bar.panel.lastMood >= 0
            icon.source: "qrc:/mistvane/icons/arrow-counterclockwise.svg"
            icon.width: 18
            icon.height: 18
            icon.color: palette.windowText
            Accessible.name: bar.panel.resetLabel
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: bar.panel.resetLabel
            onClicked: bar.panel.restoreMood()
        }

        ToolButton {
            id: cameraButton
            objectName: "cameraButton"
            implicitWidth: 24
            implicitHeight: 24
            padding: 2
            flat: true
            icon.source: "qrc:/mistvane/icons/ellipsis-circle.svg"
            icon.width: 18
            icon.height: 18
            icon.color: palette.windowText
            Accessible.name: Texts.tr("カメラを選択", "Choose camera")
            ToolTip.visible: hovered && !cameraMenu.visible
            ToolTip.delay: 600
            ToolTip.text: Texts.tr("カメラを選択", "Choose camera")
            onClicked: cameraMenu.open()

            Menu {
                id: cameraMenu
                objectName: "cameraMenu"
                y: cameraButton.height

                MenuItem {
                    text: Texts.tr("カメラ", "Camera")
                    enabled: false
                }
                MenuItem {
                    objectName: "cameraAutomatic"
                    text: Texts.tr("自動選択", "Automatic")
                    checkable: true
                    checked: bar.panel.camera === ""
                    onTriggered: {
                        bar.panel.camera = "";
                        // The click toggled the mark; the stored camera decides it.
                        checked = Qt.binding(() => bar.panel.camera === "");
                    }
                }
                Instantiator {
                    model: bar.panel.cameraIds
                    delegate: MenuItem {
                        required property int index
                        required property string modelData
                        text: bar.panel.cameraNames[index]
                        checkable: true
                        checked: bar.panel.camera === modelData
                        onTriggered: {
                            bar.panel.camera = modelData;
                            checked = Qt.binding(() => bar.panel.camera === modelData);
                        }
                    }
                    onObjectAdded: (index, item) => cameraMenu.insertItem(index + 2, item)
                    onObjectRemoved: (index, item) => cameraMenu.removeItem(item)
                }
            }
        }
    }

    // A press anywhere in the main window closes the details, as leaving a popover does.
    WindowPresses {
        window: bar.Window.window
        onPressed: position => {
            const local = details.mapFromItem(null, position.x, position.y);
            const open = popover.visible || Date.now() - popover.closedAt < 400;
            // A press on Details that closes the panel must not open it again.
            bar.keepClosed = open && details.contains(local);
            bar.host.showDetails = false;
        }
    }
    property bool keepClosed: false

    // The adjustment panel, in a small window of its own under the Details button (above it
    // when the screen has no room below); it closes when it loses the focus, like a popover.
    Window {
        id: popover
        objectName: "detailsPopover"
        flags: Qt.Tool | Qt.FramelessWindowHint
        transientParent: bar.Window.window
        visible: bar.host.showDetails && bar.visible
        width: content.implicitWidth + 2
        height: content.implicitHeight + 2
        color: palette.window
        // When the panel last closed because it lost the focus.
        property double closedAt: 0
        onVisibleChanged: {
            if (visible) {
                const below = details.mapToGlobal(details.width / 2, details.height);
                const bottom = bar.Screen.virtualY + bar.Screen.desktopAvailableHeight;
                x = below.x - width / 2;
                y = below.y + 4 + height <= bottom || bar.Screen.desktopAvailableHeight <= 0
                    ? below.y + 4 : below.y - details.height - 4 - height;
                requestActivate();
            }
        }
        onActiveChanged: {
            if (!active && visible) {
                closedAt = Date.now();
                bar.host.showDetails = false;
            }
        }

        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: Qt.rgba(0, 0, 0, 0.2)
        }
        Loader {
            id: content
            x: 1
            y: 1
            focus: true
            active: popover.visible
            Keys.onEscapePressed: bar.host.showDetails = false
            sourceComponent: AdjustmentPanel {
                model: bar.host.model
                reduceMotion: bar.host.reduceMotion
            }
        }
    }
}
