import QtQuick

// The keyboard focus ring: an outline in the accent colour around its parent while `shown`
// (focus given from the keyboard, never after a mouse press).
Rectangle {
    property bool shown: false
    // Corner radius of the parent; the ring keeps a 3-pixel distance from it.
    property real parentRadius: 4

    anchors.fill: parent
    anchors.margins: -3
    radius: parentRadius + 3
    color: "transparent"
    border.width: 2
    border.color: palette.highlight
    visible: shown

    SystemPalette {
        id: palette
    }
}
