# The segmentation model and the sample photo: copied into the build tree's share/mistvane (an
# install's layout, where the programs look) and installed. Without the model the camera shows
# only white, so an install without it fails.
set(MISTVANE_MODEL_FILE selfie_segmentation_landscape.tflite)
set(MISTVANE_PHOTO_FILE astronaut.png)
set(MISTVANE_MODEL ${MISTVANE_ASSET_DIR}/${MISTVANE_MODEL_FILE})
set(MISTVANE_PHOTO ${MISTVANE_ASSET_DIR}/${MISTVANE_PHOTO_FILE})

if(EXISTS ${MISTVANE_MODEL} AND EXISTS ${MISTVANE_PHOTO})
  configure_file(${MISTVANE_MODEL} ${CMAKE_BINARY_DIR}/share/mistvane/models/${MISTVANE_MODEL_FILE}
                 COPYONLY)
  configure_file(${MISTVANE_PHOTO} ${CMAKE_BINARY_DIR}/share/mistvane/${MISTVANE_PHOTO_FILE}
                 COPYONLY)
else()
  message(WARNING "${MISTVANE_MODEL_FILE} or ${MISTVANE_PHOTO_FILE} is not in MISTVANE_ASSET_DIR "
          "(${MISTVANE_ASSET_DIR}). Run `scripts/fetch-assets ${MISTVANE_ASSET_DIR}` (or "
          "`make build`) and configure again: until then the programs show no person, the tests "
          "that need the model fail and installing stops.")
endif()

install(CODE "
  foreach(file \"${MISTVANE_MODEL}\" \"${MISTVANE_PHOTO}\")
    if(NOT EXISTS \"\${file}\")
      message(FATAL_ERROR \"\${file} is missing: run scripts/fetch-assets ${MISTVANE_ASSET_DIR} \"
              \"or set MISTVANE_ASSET_DIR to a folder that holds the model and the photo\")
    endif()
  endforeach()")
install(FILES ${MISTVANE_MODEL} DESTINATION ${CMAKE_INSTALL_DATADIR}/mistvane/models)
install(FILES ${MISTVANE_PHOTO} DESTINATION ${CMAKE_INSTALL_DATADIR}/mistvane)
