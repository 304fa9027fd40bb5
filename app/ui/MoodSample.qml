import QtQuick
import Mistvane.Ui
import QtQuick.Controls

// One mood as a small card: how faint, small and grey the person will look.
Item {
    id: card

    property int mood: 0
    property PanelState panel
    property bool selected: false
    // Clicks count only while true.
    property bool accepting: true
    // Off while the window changes screen, so no hint flashes up over a moving card.
    property bool tipAllowed: true
    readonly property bool hover: hoverHandler.hovered
    readonly property var values: panel ? panel.moodValues(mood) : ({
            "x": 0.5,
            "size": 0.55,
            "saturation": 100,
            "transparency": 0
        })
    readonly property real figure: values.size * 158 * 1.42
    readonly property string title: panel ? panel.moodTitle(mood) : ""
    readonly property string hint: panel ? panel.moodHint(mood) : ""

    signal clicked

    SystemPalette {
        id: palette
    }

    width: 284
    height: 158

    Accessible.role: Accessible.Button
    Accessible.name: title
    Accessible.description: hint
    Accessible.onPressAction: if (accepting) card.clicked()

    CharacterView {
        objectName: "cardCharacter"
        anchors.fill: parent
        background: "white"
        cornerRadius: 12
        // Sharp also while the card grows into the picture area.
        detail: 576 / 284
        figureSize: card.figure
        figureX: card.values.x * 284 - 0.484 * card.figure
        figureY: 158 - card.figure + 0.055 * card.figure
        saturation: card.values.saturation / 100
        figureOpacity: 1 - card.values.transparency / 100
    }

    Text {
        x: 16
        y: 16
        width: parent.width - 32
        text: card.title
        elide: Text.ElideRight
        font.pixelSize: 16
        font.weight: Font.Medium
        color: Qt.rgba(0.2, 0.2, 0.2, 1)
    }

    Rectangle {
        objectName: "cardBorder"
        anchors.fill: parent
        radius: 12
        color: "transparent"
        border.width: card.selected ? 3 : card.hover ? 2 : 1
        border.color: card.selected || card.hover ? palette.highlight : Qt.rgba(0, 0, 0, 0.1)
    }

    HoverHandler {
        id: hoverHandler
    }

    MouseArea {
        anchors.fill: parent
        enabled: card.accepting
        onClicked: card.clicked()
        // Only the rounded card counts, not its corners.
        containmentMask: QtObject {
            function contains(point: point): bool {
                const r = 12;
                const dx = Math.max(r - point.x, point.x - (card.width - r), 0);
                const dy = Math.max(r - point.y, point.y - (card.height - r), 0);
                return point.x >= 0 && point.y >= 0 && point.x <= card.width
                       && point.y <= card.height && dx * dx + dy * dy <= r * r;
            }
        }
    }

    Tip {
        objectName: "cardTip"
        wanted: card.hover && card.accepting && card.tipAllowed
        text: card.hint
    }
}
