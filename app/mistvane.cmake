# The app executable: both roles in one program.
add_executable(mistvane
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Nivette.cpp
)
target_include_directories(mistvane PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(mistvane PRIVATE
  mistvane_launcher mistvane_video mistvane_panel mistvane_channel mistvane_common
  Qt6::Widgets mistvane_warnings)
# The window icon where the icon theme has none (the build tree).
qt_add_resources(mistvane mistvane_app_icon
  PREFIX /mistvane
  BASE ${CMAKE_CURRENT_SOURCE_DIR}/resources
  FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/app.mistvane.Mistvane.svg)
install(TARGETS mistvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
