import QtQuick
import QtQuick.Controls

// The window's own tooltip, one per control: the window's colours, radius and font. Its text
// is bound, so it always says what holds when it appears.
ToolTip {
    id: tip

    // The pointer rests on the control and nothing moves (the owner decides both).
    property bool wanted: false
    // Whether the tip is asked for now; it appears once the delay has passed.
    readonly property bool shown: wanted && text.length > 0

    delay: 600
    visible: shown
    padding: 6
    leftPadding: 9
    rightPadding: 9
    font.pixelSize: 12
    margins: 6

    SystemPalette {
        id: palette
    }

    contentItem: Text {
        text: tip.text
        font: tip.font
        color: palette.windowText
        wrapMode: Text.Wrap
    }
    background: Rectangle {
        radius: 6
        color: palette.window
        border.color: Qt.rgba(0, 0, 0, 0.15)
    }
}
