# The launcher's default resources: the image pack (built here with imagepack), the
# string table, the embedded font and the stored design (built from resources/design). Included by the launcher's
# CMakeLists; defines the target launcher_resources and the variables
#   LAUNCHER_RESOURCE_FILES    every input file (the launcher is relinked when one changes)
#   LAUNCHER_RESOURCE_OPTIONS  the stampwright options that append them
set(_res ${PROJECT_SOURCE_DIR}/resources)
set(LAUNCHER_FONT_FILE /usr/share/fonts/truetype/crosextra/Caladea-Regular.ttf)
if(NOT EXISTS ${LAUNCHER_FONT_FILE})
  message(FATAL_ERROR "${LAUNCHER_FONT_FILE} is missing: install fonts-crosextra-caladea (scripts/setup)")
endif()

# Identifier = picture: the background, then the Full check (base + 50 to 52) and Start
# (base + 53 to 55) pictures of each language base, English at 0 and Arabic at 100, and
# the launcher's icon (900), which the desktop entry shows. The pictures are drawn by
# resources/art/render_art.cpp and committed.
set(_pack_pictures -1=${_res}/images/background.png)
foreach(language "0;" "100;_ar")
  list(GET language 0 base)
  list(GET language 1 suffix)
  set(_n 50)
  foreach(picture fullcheck_disabled fullcheck_normal fullcheck_hover start_disabled start_normal start_hover)
    math(EXPR _id "${base} + ${_n}")
    list(APPEND _pack_pictures ${_id}=${_res}/images/${picture}${suffix}.png)
    math(EXPR _n "${_n} + 1")
  endforeach()
endforeach()
list(APPEND _pack_pictures 900=${_res}/images/icon.png)
set(_pack_files)
foreach(spec ${_pack_pictures})
  string(REGEX REPLACE "^[^=]*=" "" file ${spec})
  list(APPEND _pack_files ${file})
endforeach()
list(REMOVE_DUPLICATES _pack_files)

set(LAUNCHER_IMAGE_PACK ${CMAKE_BINARY_DIR}/resources/default.pack)
add_custom_command(OUTPUT ${LAUNCHER_IMAGE_PACK}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND imagepack ${LAUNCHER_IMAGE_PACK} ${_pack_pictures}
  DEPENDS imagepack ${_pack_files}
  COMMENT "Building the default image pack"
  VERBATIM)
# The stored design: the editable source with its pictures inlined as base64 PNG.
file(READ ${_res}/design/TMainForm.json _design_source)
string(REGEX MATCHALL "\"[A-Za-z0-9_]+\\.png\"" _design_pictures "${_design_source}")
set(_design_files)
foreach(picture ${_design_pictures})
  string(REPLACE "\"" "" picture ${picture})
  list(APPEND _design_files ${_res}/images/${picture})
endforeach()
list(REMOVE_DUPLICATES _design_files)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_res}/design/TMainForm.json)
set(LAUNCHER_DESIGN ${CMAKE_BINARY_DIR}/resources/TMainForm.design)
add_custom_command(OUTPUT ${LAUNCHER_DESIGN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/resources
  COMMAND designinline ${_res}/design/TMainForm.json ${_res}/images ${LAUNCHER_DESIGN}
  DEPENDS designinline ${_res}/design/TMainForm.json ${_design_files}
  COMMENT "Inlining the pictures of the window design"
  VERBATIM)

add_custom_target(launcher_resources DEPENDS ${LAUNCHER_IMAGE_PACK} ${LAUNCHER_DESIGN})

set(LAUNCHER_RESOURCE_FILES
  ${LAUNCHER_IMAGE_PACK} ${_res}/strings.txt ${LAUNCHER_FONT_FILE} ${LAUNCHER_DESIGN})
set(LAUNCHER_RESOURCE_OPTIONS
  --image-pack ${LAUNCHER_IMAGE_PACK}
  --font CALADEA=${LAUNCHER_FONT_FILE}
  --strings ${_res}/strings.txt
  --design ${LAUNCHER_DESIGN})
