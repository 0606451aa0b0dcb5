# The show for web browsers (scripts/web.sh configures this tree with emcmake): the same
# engine, scene, loaders and bundle reader, with the display, sound and entry of the
# browser (the units' .web twins beside their originals).
#
# TOLVANE_WEB_PREFIX: FreeType, zstd and libFLAC built for WebAssembly (include/, lib/).
# TOLVANE_WEB_BUNDLE: the asset bundle of the native tree (build/bundle/assets).
set(TOLVANE_WEB_PREFIX "" CACHE PATH "FreeType, zstd and libFLAC built for WebAssembly")
set(TOLVANE_WEB_BUNDLE "" CACHE FILEPATH "The asset bundle laid beside the page")
if(NOT EXISTS ${TOLVANE_WEB_PREFIX}/lib/libfreetype.a OR NOT EXISTS ${TOLVANE_WEB_PREFIX}/lib/libzstd.a
   OR NOT EXISTS ${TOLVANE_WEB_PREFIX}/lib/libFLAC.a)
  message(FATAL_ERROR "FreeType, zstd or libFLAC for WebAssembly is missing in ${TOLVANE_WEB_PREFIX}: run scripts/web.sh")
endif()

# The shared units include "display/uGLX.hpp" and "audio/uALSA.hpp": in this tree those
# names lead to the twins' headers, through a folder searched before src/.
set(TOLVANE_TWIN_INCLUDE ${CMAKE_BINARY_DIR}/twins)
foreach(twin display/uGLX audio/uALSA)
  file(CONFIGURE OUTPUT ${TOLVANE_TWIN_INCLUDE}/${twin}.hpp
       CONTENT "// Made by web/web.cmake: the browser build's twin of ${twin}.hpp.\n#pragma once\n#include \"${twin}.web.hpp\"\n")
endforeach()

# xxhash.h of Debian's libxxhash-dev, alone: em++ must not see the rest of /usr/include.
set(TOLVANE_XXHASH_INCLUDE ${CMAKE_BINARY_DIR}/xxhash)
if(EXISTS /usr/include/xxhash.h)
  file(COPY /usr/include/xxhash.h DESTINATION ${TOLVANE_XXHASH_INCLUDE})
endif()

add_executable(tolvane-web
  src/scene/uShared.cpp
  src/engine/uBundle.cpp src/engine/uFLAC.cpp src/engine/uFiles.cpp
  src/display/uGLX.web.cpp src/display/uBMP.cpp
  src/audio/uWAV.cpp src/audio/uALSA.web.cpp
  src/text/uFont.cpp
  src/scene/uPicture.cpp src/scene/uBackground.cpp src/scene/uSun.cpp src/scene/uBoat.cpp src/scene/uWater.cpp
  src/scene/uScroller.cpp
  src/engine/uTolvane.cpp src/engine/uScene.cpp src/engine/uEntry.cpp
  src/engine/main.web.cpp)
target_include_directories(tolvane-web PRIVATE ${TOLVANE_TWIN_INCLUDE} ${CMAKE_SOURCE_DIR}/src)
target_include_directories(tolvane-web SYSTEM PRIVATE ${TOLVANE_XXHASH_INCLUDE} ${TOLVANE_WEB_PREFIX}/include
  ${TOLVANE_WEB_PREFIX}/include/freetype2)
# The loaders report a damaged or short resource by exception, which emscripten leaves
# uncaught unless asked.
target_compile_options(tolvane-web PRIVATE -fexceptions)
target_link_options(tolvane-web PRIVATE -fexceptions)
# Linux's number of this advice, which emscripten's C library does not name yet;
# madvise is only a hint, and does nothing in a page.
target_compile_definitions(tolvane-web PRIVATE MADV_POPULATE_READ=22)
target_link_libraries(tolvane-web PRIVATE ${TOLVANE_WEB_PREFIX}/lib/libfreetype.a ${TOLVANE_WEB_PREFIX}/lib/libzstd.a
  ${TOLVANE_WEB_PREFIX}/lib/libFLAC.a)
# The site is the tree's folder itself (build/web/): the page, its script, the program,
# the bundle and the still the page shows before the start (the README's) side by side.
set(TOLVANE_SITE ${CMAKE_BINARY_DIR})
set_target_properties(tolvane-web PROPERTIES OUTPUT_NAME tolvane SUFFIX .js RUNTIME_OUTPUT_DIRECTORY ${TOLVANE_SITE})
# Memory: the font atlas's 256 MiB of pixels and the pictures' 199 MB stay in the heap
# for the whole show, beside the bundle (15 MB) and the song; docs/performance.md has
# the figure measured.
target_link_options(tolvane-web PRIVATE
  -sLEGACY_GL_EMULATION=1 -sMIN_WEBGL_VERSION=1 -sMAX_WEBGL_VERSION=1
  -sINITIAL_MEMORY=640MB -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB
  -sMODULARIZE=1 -sEXPORT_NAME=Tolvane -sENVIRONMENT=web -sFORCE_FILESYSTEM=1
  # No eval or new Function: the page runs under a policy that allows neither.
  -sDYNAMIC_EXECUTION=0
  -sEXPORTED_FUNCTIONS=_main,_TolvaneStart,_malloc,_free)

# The page's icon, cut from the composed scene the asset generator made beside the bundle.
get_filename_component(TOLVANE_WEB_ASSETS ${TOLVANE_WEB_BUNDLE}/../../assets ABSOLUTE)
add_custom_command(
  OUTPUT ${TOLVANE_SITE}/icon.png
  COMMAND python3 ${CMAKE_SOURCE_DIR}/web/make-icon.py ${TOLVANE_WEB_ASSETS}/TEX_SZENE ${TOLVANE_SITE}/icon.png
  DEPENDS ${CMAKE_SOURCE_DIR}/web/make-icon.py ${TOLVANE_WEB_ASSETS}/TEX_SZENE
  COMMENT "Cutting the page's icon from the scene"
  VERBATIM)
add_custom_command(
  OUTPUT ${TOLVANE_SITE}/index.html ${TOLVANE_SITE}/page.js ${TOLVANE_SITE}/page.css ${TOLVANE_SITE}/tolvane.bundle
         ${TOLVANE_SITE}/still.jpg
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/page.js
          ${CMAKE_SOURCE_DIR}/web/page.css ${TOLVANE_SITE}
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_WEB_BUNDLE} ${TOLVANE_SITE}/tolvane.bundle
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/docs/pictures/show.jpg ${TOLVANE_SITE}/still.jpg
  DEPENDS ${CMAKE_SOURCE_DIR}/web/index.html ${CMAKE_SOURCE_DIR}/web/page.js ${CMAKE_SOURCE_DIR}/web/page.css
          ${TOLVANE_WEB_BUNDLE}
          ${CMAKE_SOURCE_DIR}/docs/pictures/show.jpg
  COMMENT "Laying out the site"
  VERBATIM)
add_custom_target(tolvane-site ALL DEPENDS ${TOLVANE_SITE}/index.html ${TOLVANE_SITE}/icon.png tolvane-web)
