# Every library the project uses, found here once; the folders link the targets named below.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets DBus Network Svg Qml Quick
             QuickControls2)
find_package(PNG REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(GSTREAMER REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-app-1.0
                  gstreamer-video-1.0)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
# The tray watch asks Qt's own X connection who owns the XEmbed tray selection.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)

# mistvane_plain_library(TARGET LIBRARY HEADER): a library Debian ships with neither a
# pkg-config nor a CMake file, as the imported target TARGET.
function(mistvane_plain_library target library header)
  find_library(${target}_LIBRARY ${library})
  find_path(${target}_INCLUDE_DIR ${header})
  if(NOT ${target}_LIBRARY OR NOT ${target}_INCLUDE_DIR)
    message(FATAL_ERROR "${library} (library and ${header}) not found; run scripts/install-deps")
  endif()
  add_library(${target} UNKNOWN IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${${target}_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${${target}_INCLUDE_DIR}")
endfunction()
mistvane_plain_library(Mistvane::yuv yuv libyuv.h)
mistvane_plain_library(Mistvane::XNNPACK XNNPACK xnnpack.h)
mistvane_plain_library(Mistvane::pthreadpool pthreadpool pthreadpool.h)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  find_package(FlatBuffers REQUIRED)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
endif()
