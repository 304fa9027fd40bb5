import QtQuick
import Mistvane.Ui
import QtQuick.Controls
import QtQuick.Shapes

// The window's whole content: the picture area (the four moods or the live preview), the action
// row under it and, for anything but the quiet statuses, the status line.
Rectangle {
    id: root

    // The video process's model (or any PanelModel).
    required property QtObject model
    // Plain fades instead of the growing card.
    property bool reduceMotion: panelState.reduceMotion
    // Index of the mood whose card grows into the preview, -1 for none.
    property int expanding: -1
    property bool showDetails: false
    // The card drawn grown (or alone) while the grid fades away; kept until the grid is gone.
    property int focusMood: -1
    // Length of the transition running now, in milliseconds.
    property int transitionDuration: 180
    // Off while the cards are put back in place behind the hidden grid.
    property bool cardsAnimate: true

    readonly property alias panel: panelState
    readonly property bool gridShown: panelState.choosing || expanding >= 0
    readonly property bool previewShown: !(panelState.choosing && expanding < 0)
    // No transition runs: no card grows or fades, the grid and the preview are wholly shown or
    // hidden. Tooltips wait for it.
    readonly property bool settled: expanding < 0 && focusMood < 0
                                    && (grid.opacity === 0 || grid.opacity === 1)
                                    && (preview.opacity === 0 || preview.opacity === 1)

    width: 604
    height: column.implicitHeight
    implicitWidth: 604
    implicitHeight: column.implicitHeight
    color: palette.window

    SystemPalette {
        id: palette
    }

    PanelState {
        id: panelState
        model: root.model
    }

    function start(mood) {
        if (expanding >= 0 || !panelState.choosing)
            return;
        if (mood >= 0)
            panelState.applyMood(mood);
        transitionDuration = reduceMotion ? 120 : 380;
        focusMood = mood;
        expanding = mood;
        panelState.choosing = false;
        if (mood >= 0)
            settle.restart();
        panelState.refresh();
    }

    function chooseAgain() {
        transitionDuration = 180;
        panelState.choosing = true;
        panelState.refresh();
    }

    // After a row was left from the keyboard, the focus goes on to the other row's first
    // control, so it is not lost with the hidden one.
    function focusChooser() {
        useCurrent.forceActiveFocus(Qt.TabFocusReason);
    }

    // The grow animation has run its course: the grown card fades and uncovers the preview.
    Timer {
        id: settle
        interval: root.transitionDuration
        onTriggered: {
            root.transitionDuration = 180;
            root.expanding = -1;
        }
    }

    Column {
        id: column
        x: 14
        topPadding: 14
        bottomPadding: 14
        width: 576

        Item {
            id: area
            objectName: "pictureArea"
            width: 576
            height: 324

            Item {
                id: preview
                anchors.fill: parent
                opacity: root.previewShown ? 1 : 0
                visible: opacity > 0
                Behavior on opacity {
                    NumberAnimation {
                        duration: root.transitionDuration
                        easing.type: Easing.OutQuad
                    }
                }

                Loader {
                    anchors.fill: parent
                    active: preview.visible
                    sourceComponent: PreviewSurface {
                        objectName: "previewSurface"
                        model: root.model
                        Accessible.role: Accessible.Graphic
                        Accessible.name: Texts.tr("プレビュー。クリックまたはドラッグで移動、ピンチで拡大縮小",
                                                  "Preview. Click or drag to move. Pinch to resize.")
                    }
                }
                // Rounded corners over the square picture, in the window's colour.
                Shape {
                    anchors.fill: parent
                    ShapePath {
                        fillColor: root.color
                        strokeColor: "transparent"
                        fillRule: ShapePath.OddEvenFill
                        PathSvg {
                            path: "M -1 -1 H 577 V 325 H -1 Z M 12 0 H 564 A 12 12 0 0 1 576 12 V 312 A 12 12 0 0 1 564 324 H 12 A 12 12 0 0 1 0 312 V 12 A 12 12 0 0 1 12 0 Z"
                        }
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: "transparent"
                    border.width: 1
                    border.color: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                          palette.windowText.b, 0.1)
                }
            }

            Item {
                id: grid
                objectName: "moodGrid"
                anchors.fill: parent
                opacity: root.gridShown ? 1 : 0
                visible: opacity > 0
                onVisibleChanged: {
                    if (!visible) {
                        root.cardsAnimate = false;
                        root.focusMood = -1;
                        root.cardsAnimate = true;
                    }
                }
                Behavior on opacity {
                    NumberAnimation {
                        duration: 180
                        easing.type: Easing.OutQuad
                    }
                }

                Repeater {
                    model: 4
                    delegate: MoodSample {
                        id: card
                        required property int index
                        readonly property point offset: Qt.point(index % 2 ? 146 : -146,
                                                                 index < 2 ? -83 : 83)
                        readonly property bool growing: root.focusMood === index
                                                        && !root.reduceMotion
                        objectName: "moodCard" + index
                        mood: index
                        panel: panelState
                        selected: panelState.mood === index && root.expanding < 0
                        accepting: root.expanding < 0
                        tipAllowed: root.settled && panelState.choosing
                        x: 288 + (growing ? 0 : offset.x) - width / 2
                        y: 162 + (growing ? 0 : offset.y) - height / 2
                        scale: growing ? 576 / 284 : 1
                        opacity: root.focusMood < 0 || root.focusMood === index ? 1 : 0
                        z: root.focusMood === index ? 2 : 1
                        onClicked: root.start(index)

                        Behavior on x {
                            enabled: root.cardsAnimate
                            NumberAnimation {
                                duration: root.transitionDuration
                                easing.type: Easing.OutCubic
                            }
                        }
                        Behavior on y {
                            enabled: root.cardsAnimate
                            NumberAnimation {
                                duration: root.transitionDuration
                                easing.type: Easing.OutCubic
                            }
                        }
                        Behavior on scale {
                            enabled: root.cardsAnimate
                            NumberAnimation {
                                duration: root.transitionDuration
                                easing.type: Easing.OutCubic
                            }
                        }
                        Behavior on opacity {
                            enabled: root.cardsAnimate
                            NumberAnimation {
                                duration: root.transitionDuration
                                easing.type: Easing.OutQuad
                            }
                        }
                    }
                }
            }
        }

        // The action row: the question and "use current settings", or the control bar.
        Item {
            width: 576
            height: 12 + 32

            Item {
                objectName: "chooserRow"
                x: 4
                y: 12
                width: 568
                height: 32
                visible: panelState.choosing

                Label {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    text: Texts.tr("今日のＷｅｂ会議。どんなかんじでいく？",
                                   "How do you want to show up today?")
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Button {
                    id: useCurrent
                    objectName: "useCurrentButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    flat: true
                    text: Texts.tr("今の設定で始める", "Use current settings")
                    onClicked: {
                        const keyboard = visualFocus;
                        root.start(-1);
                        if (keyboard)
                            controlBar.focusFirst();
                    }
                    FocusRing {
                        shown: parent.visualFocus
                    }
                }
            }

            ControlBar {
                id: controlBar
                objectName: "controlBar"
                x: 4
                y: 12
                width: 568
                height: 32
                visible: !panelState.choosing
                host: root
            }
        }

        Item {
            width: 576
            height: 8 + statusLine.implicitHeight
            visible: panelState.statusShown

            Label {
                id: statusLine
                objectName: "statusLine"
                y: 8
                width: 576
                text: panelState.status
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b,
                               0.55)
            }
        }
    }
}
