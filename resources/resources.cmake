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

# The language blocks of the string table, found as the launcher finds them: 0, 100, ...
# up to the first base without a text. Each block's text base + 99 is its language code,
# which names its pictures: the block at 0 takes the plain names below, every other one
# the names followed by _CODE (start_normal_ar.png).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_res}/strings.txt)
file(STRINGS ${_res}/strings.txt _text_lines REGEX "^[ \t]*[0-9]+[ \t]+\"" ENCODING UTF-8)
foreach(line IN LISTS _text_lines)
  if(line MATCHES "^[ \t]*([0-9]+)[ \t]+\"[^\"]")
    set(_text_${CMAKE_MATCH_1} TRUE)
  endif()
  if(line MATCHES "^[ \t]*([0-9]+)[ \t]+\"([A-Za-z0-9_-]+)\"[ \t]*$")
    set(_code_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
set(_language_bases 0)
set(_base 100)
while(_base LESS 65536 AND _text_${_base})
  list(APPEND _language_bases ${_base})
  math(EXPR _base "${_base} + 100")
endwhile()

# Identifier = picture: the background, then for each language block B the Full check
# (B + 50 to 52) and Start (B + 53 to 55) pictures, and for a block that neither of the
# design's language buttons serves (their Tags are 0 and 100) the pictures of the
# language button the window makes for it (B + 56 to 58), then the launcher's icon (900),
# which the desktop entry shows. The default pictures are drawn by
# resources/art/render_art.cpp and committed.
set(_pack_pictures -1=${_res}/images/background.png)
set(_missing_pictures)
foreach(base IN LISTS _language_bases)
  set(suffix)
  if(NOT base EQUAL 0)
    math(EXPR _code_id "${base} + 99")
    if(NOT DEFINED _code_${_code_id})
      message(FATAL_ERROR "resources/strings.txt: the language block at ${base} has no language code "
                          "(text ${_code_id}, such as ${_code_id} \"de\"); it names the block's pictures")
    endif()
    set(suffix _${_code_${_code_id}})
  endif()
  set(pictures fullcheck_disabled fullcheck_normal fullcheck_hover start_disabled start_normal start_hover)
  if(NOT base EQUAL 0 AND NOT base EQUAL 100)
    list(APPEND pictures flag_normal flag_down flag_over)
  endif()
  set(_n 50)
  foreach(picture IN LISTS pictures)
    math(EXPR _id "${base} + ${_n}")
    set(file ${_res}/images/${picture}${suffix}.png)
    if(NOT EXISTS ${file})
      list(APPEND _missing_pictures "resources/images/${picture}${suffix}.png (${_id})")
    endif()
    list(APPEND _pack_pictures ${_id}=${file})
    math(EXPR _n "${_n} + 1")
  endforeach()
endforeach()
if(_missing_pictures)
  list(JOIN _missing_pictures "\n  " _missing_text)
  message(FATAL_ERROR "The image pack lacks pictures of its language blocks:\n  ${_missing_text}")
endif()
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
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:imagepack> ${LAUNCHER_IMAGE_PACK} ${_pack_pictures}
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
  COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:designinline> ${_res}/design/TMainForm.json ${_res}/images ${LAUNCHER_DESIGN}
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
