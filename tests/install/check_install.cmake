# Script mode: cmake -DBUILD=<build folder> -DPREFIX=<empty prefix> -DAPPDIR=<application
# folder under it> -P check_install.cmake
# Installs the build into PREFIX, then starts the installed program from the build folder
# (which holds resources of its own): without a page bundle it ends naming the places it
# looked in, and those must lie in the installed application folder, not the build's.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed (${rc}):\n${out}")
endif()

set(app ${PREFIX}/${APPDIR})
foreach(expected ${app}/nubelia ${app}/visual_resources ${app}/certs/ca-bundle.pem ${PREFIX}/bin/nubelia)
  if(NOT EXISTS ${expected})
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
if(EXISTS ${app}/i18n)
  message(FATAL_ERROR "the translation table is compiled in and must not be installed")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
          QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu NUBELIA_DATA_DIR=${PREFIX}/data TEMP=${PREFIX}/tmp
          ${PREFIX}/bin/nubelia
  WORKING_DIRECTORY ${BUILD}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 120)
file(REAL_PATH ${app} app_real)
string(FIND "${out}" "'${app_real}/src_react/web/dist/index.html'" at)
if(NOT rc EQUAL 1 OR at EQUAL -1)
  message(FATAL_ERROR "the installed program did not look for its page bundle in ${app_real} "
                      "(exit ${rc}):\n${out}")
endif()
message(STATUS "installed program takes its resources from ${app_real}")
