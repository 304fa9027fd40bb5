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

    function focusFirst() {
        changeMood.forceActiveFocus(Qt.TabFocusReason);
    }

    RowLayout {
        anchors.fill: parent
        spacing: 12

        Button {
            id: changeMood
            objectName: "changeMoodButton"
            // Tips follow the pointer even where the desktop turns hover effects off.
            hoverEnabled: true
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
            FocusRing {
                shown: changeMood.visualFocus
                parentRadius: 6
            }
            Tip {
                objectName: "changeMoodTip"
                wanted: changeMood.hovered && bar.host.settled
                text: Texts.tr("4分割の選択画面に戻る", "Back to the four moods")
            }
            onClicked: {
                const keyboard = visualFocus;
                bar.host.chooseAgain();
                if (keyboard)
                    bar.host.focusChooser();
            }
        }

        Button {
            id: details
            objectName: "detailsButton"
            hoverEnabled: true
            flat: true
            text: Texts.tr("詳細", "Details")
            icon.source: "qrc:/mistvane/icons/sliders-horizontal.svg"
            icon.width: 16
            icon.height: 16
            icon.color: palette.windowText
            FocusRing {
                shown: details.visualFocus
            }
            Tip {
                objectName: "detailsTip"
                wanted: details.hovered && bar.host.settled && !popover.visible
                text: Texts.tr("サイズ、透明度、彩度、動きを調整",
                               "Adjust size, opacity, saturation and motion")
            }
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

        // A check box to assistive tools, drawn as a button that fills when on.
        CheckBox {
            id: mirror
            objectName: "mirrorButton"
            hoverEnabled: true
            // The model holds the value; a click asks for the other one.
            readonly property bool on: bar.panel.mirror
            checked: on
            implicitWidth: 30
            implicitHeight: 26
            padding: 0
            spacing: 0
            Accessible.name: Texts.tr("左右反転", "Mirror")
            indicator: null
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
            FocusRing {
                shown: mirror.visualFocus
                parentRadius: 7
            }
            Tip {
                objectName: "mirrorTip"
                wanted: mirror.hovered && bar.host.settled
                text: mirror.on ? Texts.tr("左右反転をオフにする", "Turn mirroring off")
                                : Texts.tr("左右反転をオンにする", "Turn mirroring on")
            }
            onToggled: {
                bar.panel.mirror = checked;
                checked = Qt.binding(() => mirror.on);
            }
        }

        // The reset button, inside a holder that still sees the pointer while the button is
        // disabled, so its tip can say how to enable it.
        Item {
            implicitWidth: 24
            implicitHeight: 24

            HoverHandler {
                id: resetHover
            }
            ToolButton {
                id: reset
                objectName: "resetButton"
                anchors.fill: parent
                padding: 2
                flat: true
                enabled: bar.panel.lastMood >= 0
                icon.source: "qrc:/mistvane/icons/arrow-counterclockwise.svg"
                icon.width: 18
                icon.height: 18
                icon.color: palette.windowText
                opacity: enabled ? 1 : 0.35
                Accessible.name: bar.panel.resetLabel
                onClicked: bar.panel.restoreMood()
                FocusRing {
                    shown: reset.visualFocus
                }
            }
            Tip {
                objectName: "resetTip"
                wanted: resetHover.hovered && bar.host.settled
                text: bar.panel.resetLabel
            }
        }

        ToolButton {
            id: cameraButton
            objectName: "cameraButton"
            hoverEnabled: true
            implicitWidth: 24
            implicitHeight: 24
            padding: 2
            flat: true
            icon.source: "qrc:/mistvane/icons/ellipsis-circle.svg"
            icon.width: 18
            icon.height: 18
            icon.color: palette.windowText
            Accessible.name: Texts.tr("カメラを選択", "Choose camera")
            FocusRing {
                shown: cameraButton.visualFocus
            }
            Tip {
                objectName: "cameraTip"
                wanted: cameraButton.hovered && !cameraMenu.visible && bar.host.settled
                text: Texts.tr("カメラを選択", "Choose camera")
            }
            onClicked: cameraMenu.open()

            Menu {
                id: cameraMenu
                objectName: "cameraMenu"
                y: cameraButton.height + 4
                padding: 5
                font.pixelSize: 13
                background: Rectangle {
                    implicitWidth: 220
                    radius: 8
                    color: palette.window
                    border.color: Qt.rgba(0, 0, 0, 0.15)
                }

                CameraItem {
                    text: Texts.tr("カメラ", "Camera")
                    enabled: false
                    heading: true
                }
                CameraItem {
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
                    delegate: CameraItem {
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

    // An entry of the camera menu in the window's own look: a check mark beside the chosen
    // camera, the accent colour under the pointer.
    component CameraItem: MenuItem {
        id: entry
        // The menu's title line: smaller, dimmed, never chosen.
        property bool heading: false
        implicitHeight: heading ? 24 : 28
        leftPadding: 6
        rightPadding: 12
        indicator: null
        contentItem: Row {
            spacing: 6
            Item {
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
                visible: !entry.heading
                IconImage {
                    anchors.fill: parent
                    visible: entry.checked
                    source: "qrc:/mistvane/icons/checkmark.svg"
                    sourceSize: Qt.size(16, 16)
                    color: entry.highlighted ? "white" : palette.windowText
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: entry.text
                font.pixelSize: entry.heading ? 11 : 13
                font.weight: entry.heading ? Font.DemiBold : Font.Normal
                color: entry.heading ? Qt.rgba(palette.windowText.r, palette.windowText.g,
                                               palette.windowText.b, 0.55)
                                     : entry.highlighted ? "white" : palette.windowText
            }
        }
        background: Rectangle {
            radius: 5
            color: entry.highlighted && !entry.heading ? palette.highlight : "transparent"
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
    // It is shown only once its content exists, so it is placed at its real size.
    Window {
        id: popover
        objectName: "detailsPopover"
        title: Texts.tr("詳細", "Details")
        readonly property bool wanted: bar.host.showDetails && bar.visible
        flags: Qt.Tool | Qt.FramelessWindowHint
        transientParent: bar.Window.window
        visible: wanted && content.status === Loader.Ready
        width: content.implicitWidth + 2
        height: content.implicitHeight + 2
        color: palette.window
        // When the panel last closed because it lost the focus.
        property double closedAt: 0
        function place() {
            const p = Placement.details(details, Qt.size(width, height));
            x = p.x;
            y = p.y;
        }
        onVisibleChanged: {
            if (visible) {
                place();
                requestActivate();
            }
        }
        onWidthChanged: if (visible) place()
        onHeightChanged: if (visible) place()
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
            active: popover.wanted
            Keys.onEscapePressed: bar.host.showDetails = false
            sourceComponent: AdjustmentPanel {
                model: bar.host.model
                reduceMotion: bar.host.reduceMotion
            }
        }
    }
}
