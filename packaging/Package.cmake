# The Debian package: `cpack -G DEB` in a release build configured with -DBUILD_TESTING=OFF
# -DCMAKE_INSTALL_PREFIX=/usr (`make package` does all of it).
set(MISTVANE_MAINTAINER "The Mistvane authors <maintainers@mistvane.app>"
    CACHE STRING "The package's Maintainer field")

set(CPACK_PACKAGE_NAME mistvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Mistvane authors")
set(CPACK_PACKAGE_CONTACT ${MISTVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual camera that shows you faintly on white")
set(CPACK_PACKAGE_DESCRIPTION
"Mistvane adds a camera named Mistvane that browsers and meeting apps can
choose. It shows the person in front of the real camera cut out by a neural
person-segmentation model (run on this computer), desaturated and faded on a
white background, so that others see you are there without seeing your room.
The camera is published as a v4l2loopback device and a PipeWire node; the real
camera is open only while an app reads the Mistvane camera.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MISTVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the library scan cannot see: the QML modules the window loads (with those the default
# control style pulls in), PipeWire's client configuration, the GStreamer elements of the
# camera input (v4l2src, videoconvert, appsink, jpegdec) and a Japanese font.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, \
qml6-module-qtquick-shapes, qml6-module-qtquick-templates, qml6-module-qtquick-window, \
qml6-module-qtqml-workerscript, pipewire, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, \
fonts-ipafont-gothic | fonts-noto-cjk | fonts-vlgothic | fonts-takao-gothic")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "v4l2loopback-dkms, v4l2loopback-utils, pkexec, xdg-utils, wireplumber, qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "v4l-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)

include(CPack)
