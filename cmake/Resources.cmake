# Resources of the core: data compiled into it, and the read-only resource folder placed
# beside the executables so a build runs the way an installed copy does.

# Compiles a text file of the source tree into the core as a std::string_view, so data
# such as the translation table ships inside the binary and cannot go missing.
function(nubelia_embed_text target symbol source)
  set(out ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  file(READ ${source} NUBELIA_EMBED_TEXT)
  file(RELATIVE_PATH NUBELIA_EMBED_SOURCE ${CMAKE_SOURCE_DIR} ${source})
  set(NUBELIA_EMBED_SYMBOL ${symbol})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/embedded_text.cpp.in ${out} @ONLY)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  target_sources(${target} PRIVATE ${out})
endfunction()

nubelia_embed_text(nubelia_config kTranslationsJson ${CMAKE_SOURCE_DIR}/resources/i18n/translations.json)

# The build folder gets the contents of resources/ (the resource base holds
# "visual_resources") and the CA bundle the TLS clients trust, taken from the system's
# store unless resources/ ships one. Nothing is downloaded.
set(NUBELIA_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "CA bundle copied beside the executable when resources/ ships none")
add_custom_target(nubelia_resources ALL
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/resources -DDST=${CMAKE_BINARY_DIR}
          -DCA_SYSTEM=${NUBELIA_SYSTEM_CA_BUNDLE} -P ${CMAKE_SOURCE_DIR}/cmake/StageResources.cmake
  COMMENT "Placing resources beside the executable")
add_dependencies(nubelia_utils nubelia_resources)
