# Installed layout: the executable sits in one application folder together with what the
# build places beside it (resources/ without the compiled-in translations, and the CA
# bundle), since the resource lookup takes the folder of the running executable holding
# "visual_resources" as its base. bin/nubelia is a link to it (/proc/self/exe resolves the
# link, so the lookup still lands in the application folder). The page bundle, built apart,
# goes to <application folder>/web/dist.
set(NUBELIA_INSTALL_APPDIR "lib/nubelia" CACHE STRING
    "Application folder under the install prefix: executable, resources and CA bundle")

install(TARGETS nubelia RUNTIME DESTINATION ${NUBELIA_INSTALL_APPDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${NUBELIA_INSTALL_APPDIR}
        PATTERN "i18n" EXCLUDE)
# Staged by the build (cmake/StageResources.cmake) when resources/ ships no bundle.
install(FILES ${CMAKE_BINARY_DIR}/certs/ca-bundle.pem DESTINATION ${NUBELIA_INSTALL_APPDIR}/certs
        OPTIONAL)
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${prefix}/bin\")
  file(RELATIVE_PATH target \"\${prefix}/bin\" \"\${prefix}/${NUBELIA_INSTALL_APPDIR}/nubelia\")
  message(STATUS \"Linking: \${prefix}/bin/nubelia -> \${target}\")
  file(CREATE_LINK \"\${target}\" \"\${prefix}/bin/nubelia\" SYMBOLIC)
")
