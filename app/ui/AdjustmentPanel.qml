import QtQuick
import Mistvane.Ui
import QtQuick.Controls
import QtQuick.Layouts

// The details: a miniature of how the user will look and the four character sliders.
Item {
    id: root

    // The video process's model (or any PanelModel).
    required property QtObject model
    property bool reduceMotion: false
    readonly property alias panel: panel

    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 24

    SystemPalette {
        id: palette
    }

    // Each opening makes a new panel, so the size slider's anchor starts absent.
    PanelState {
        id: panel
        model: root.model
    }

    ColumnLayout {
        id: column
        x: 14
        y: 12
        spacing: 6

        Item {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 320
            implicitHeight: 180 + 4
            Accessible.role: Accessible.Graphic
            Accessible.name: Texts.tr("映り方の見本", "Preview of your appearance")

            CharacterView {
                id: miniature
                objectName: "miniature"
                readonly property real side: panel.size * 180 * 1.12
                width: 320
                height: 180
                background: "white"
                cornerRadius: 10
                figureSize: side
                figureX: panel.x * 320 - side / 2
                figureY: (panel.y + panel.size / 2) * 180 - 0.445 * side - side / 2
                mirrored: panel.mirror
                saturation: panel.saturation / 100
                figureOpacity: 1 - panel.transparency / 100
            }
            Rectangle {
                anchors.fill: miniature
                radius: 10
                color: "transparent"
                border.color: Qt.rgba(0, 0, 0, 0.1)
            }
        }

        CharacterSlider {
            objectName: "sizeSlider"
            kind: "size"
            value: panel.size * 100
            reduceMotion: root.reduceMotion
            onEdited: value => panel.setSizeValue(value)
            onEditing: active => active ? panel.beginSizeDrag() : panel.endSizeDrag()
        }
        CharacterSlider {
            objectName: "opacitySlider"
            kind: "opacity"
            value: 100 - panel.transparency
            reduceMotion: root.reduceMotion
            onEdited: value => panel.transparency = 100 - value
        }
        CharacterSlider {
            objectName: "colorSlider"
            kind: "color"
            value: panel.saturation
            reduceMotion: root.reduceMotion
            onEdited: value => panel.saturation = value
        }
        CharacterSlider {
            objectName: "motionSlider"
            kind: "motion"
            value: panel.motion
            reduceMotion: root.reduceMotion
            onEdited: value => panel.motion = value
        }

        Label {
            objectName: "motionLine"
            Layout.alignment: Qt.AlignHCenter
            text: Texts.motionLabel(panel.fps)
            font.pixelSize: 11
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b,
                           0.55)
            Accessible.ignored: true
        }
    }
}
