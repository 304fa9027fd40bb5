import QtQuick
import Mistvane.Ui
import QtQuick.Controls

// A slider whose knob is the little character, previewing the setting: it grows (size), fades
// (opacity), gains colour (color) or sways at the chosen rate (motion).
Row {
    id: slider

    // "size", "opacity", "color" or "motion".
    property string kind: "size"
    property real value: 0
    property real travel: 164
    property real radius: 19
    property bool reduceMotion: false

    readonly property real from: kind === "size" ? 12 : 0
    readonly property real to: kind === "size" ? 200 : kind === "opacity" ? 100
                                                  : kind === "color" ? 200 : 6
    readonly property real fill: Math.max(0, Math.min(1, (value - from) / (to - from)))
    readonly property real rate: Texts.motionRate(value)
    readonly property string name: kind === "size" ? Texts.tr("サイズ", "Size")
                                 : kind === "opacity" ? Texts.tr("不透明度", "Opacity")
                                 : kind === "color" ? Texts.tr("彩度", "Saturation")
                                 : Texts.tr("動き", "Motion")
    readonly property string lowWord: kind === "size" ? Texts.tr("きゅっ", "Tiny")
                                    : kind === "opacity" ? Texts.tr("すっ", "Faint")
                                    : kind === "color" ? Texts.tr("さらり", "Soft")
                                    : Texts.tr("たまに", "Rarely")
    readonly property string highWord: kind === "size" ? Texts.tr("どーん", "Big")
                                     : kind === "opacity" ? Texts.tr("くっきり", "Solid")
                                     : kind === "color" ? Texts.tr("ぱきっ", "Vivid")
                                     : Texts.tr("ぬるぬる", "Smooth")
    readonly property string valueText: kind === "motion" ? Texts.motionLabel(rate)
                                                          : Texts.percent(value)
    // The knob's character: its side and, when still, how far it is pushed down.
    readonly property real character: kind === "size" ? 18 + 25 * Math.sqrt(fill) : 35
    readonly property real sink: Math.max(character - 37, 0)
    property real sway: 0
    readonly property bool swaying: kind === "motion" && !reduceMotion

    // A new value from the mouse or the keyboard.
    signal edited(real value)
    // A mouse drag began (true) or ended (false).
    signal editing(bool active)

    spacing: 10

    SystemPalette {
        id: palette
    }

    Label {
        width: 58
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignRight
        text: slider.lowWord
        font.pixelSize: 13
        font.weight: Font.Medium
        Accessible.ignored: true
    }

    Item {
        id: area
        objectName: "trackArea"
        width: slider.travel + 2 * slider.radius
        height: 44
        activeFocusOnTab: true
        // Read by the accessibility bridge for the slider role; an assistive tool sets
        // `value`, which becomes an edit like a key press (clamped to the range) and is then
        // bound to the slider's value again.
        readonly property real minimumValue: slider.from
        readonly property real maximumValue: slider.to
        readonly property real stepSize: 1
        property real value: slider.value
        // The focus came from a press on the track, not from the keyboard.
        property bool mouseFocus: false

        function setFromTool(v) {
            if (isFinite(v))
                slider.edited(Math.max(slider.from, Math.min(slider.to, v)));
        }
        onValueChanged: {
            if (value !== slider.value) {
                setFromTool(value);
                value = Qt.binding(() => slider.value);
            }
        }
        onActiveFocusChanged: if (!activeFocus) mouseFocus = false

        Accessible.role: Accessible.Slider
        Accessible.name: slider.name + Texts.tr("、", ", ") + slider.lowWord + Texts.tr("から", " to ")
                         + slider.highWord
        Accessible.description: slider.valueText
        Accessible.focusable: true
        Accessible.onIncreaseAction: setFromTool(slider.value + 1)
        Accessible.onDecreaseAction: setFromTool(slider.value - 1)

        Keys.onLeftPressed: event => {
            slider.edited(Math.max(slider.from, slider.value - 1));
            event.accepted = true;
        }
        Keys.onRightPressed: event => {
            slider.edited(Math.min(slider.to, slider.value + 1));
            event.accepted = true;
        }

        HoverHandler {
            id: hover
        }
        Tip {
            objectName: "sliderTip"
            wanted: hover.hovered
            text: slider.name + " " + slider.valueText
        }
        FocusRing {
            objectName: "focusRing"
            anchors.margins: 0
            parentRadius: 19
            shown: area.activeFocus && !area.mouseFocus
        }

        Rectangle {
            x: slider.radius
            anchors.verticalCenter: parent.verticalCenter
            width: slider.travel
            height: 5
            radius: 2.5
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.18)
        }
        Rectangle {
            x: slider.radius
            anchors.verticalCenter: parent.verticalCenter
            width: slider.fill * slider.travel
            height: 5
            radius: 2.5
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.4)
        }

        Item {
            id: knob
            objectName: "knob"
            x: slider.fill * slider.travel
            anchors.verticalCenter: parent.verticalCenter
            width: 2 * slider.radius
            height: 2 * slider.radius

            Rectangle {
                y: 1
                width: parent.width
                height: parent.height
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.2)
            }
            CharacterView {
                objectName: "knobCharacter"
                anchors.fill: parent
                cornerRadius: slider.radius
                background: slider.kind === "color" ? Qt.hsva(0.55, 0.72 * slider.fill, 0.98, 1)
                                                    : "white"
                figureSize: slider.character
                figureX: (width - slider.character) / 2 + (slider.swaying ? slider.sway : 0)
                figureY: height - slider.character + (slider.swaying ? 0 : slider.sink)
                saturation: slider.kind === "color" && !slider.swaying ? 4 * slider.fill : 1
                figureOpacity: slider.kind === "opacity" ? 0.18 + 0.82 * slider.fill : 1
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.color: Qt.rgba(0, 0, 0, 0.15)
            }
        }

        // Redraws the swaying character only as often as the chosen rate allows.
        Timer {
            interval: 1000 / slider.rate
            repeat: true
            triggeredOnStart: true
            running: slider.swaying && slider.visible
            onTriggered: {
                const t = (Date.now() / 1000) % 2.4;
                slider.sway = 3 * Math.sin(2 * Math.PI * t / 2.4);
            }
        }

        CharacterTrack {
            anchors.centerIn: parent
            width: slider.travel + 2 * slider.radius
            height: 2 * slider.radius
            value: slider.value
            from: slider.from
            to: slider.to
            onMoved: value => slider.edited(value)
            onEditing: active => {
                area.mouseFocus = true;
                area.forceActiveFocus(Qt.MouseFocusReason);
                slider.editing(active);
            }
        }
    }

    Label {
        width: 58
        anchors.verticalCenter: parent.verticalCenter
        horizontalAlignment: Text.AlignLeft
        text: slider.highWord
        font.pixelSize: 13
        font.weight: Font.Medium
        Accessible.ignored: true
    }
}
