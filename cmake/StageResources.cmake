# Script mode: cmake -DSRC=<resources> -DDST=<folder> -DCA_SYSTEM=<pem> -P StageResources.cmake
# Copies what changed (file(COPY) skips files with the same time stamp); the translation
# table is compiled in and not copied.
file(COPY ${SRC}/ DESTINATION ${DST} PATTERN "i18n" EXCLUDE)
if(NOT EXISTS ${SRC}/certs/ca-bundle.pem)
  if(EXISTS ${CA_SYSTEM})
    file(MAKE_DIRECTORY ${DST}/certs)
    file(COPY_FILE ${CA_SYSTEM} ${DST}/certs/ca-bundle.pem ONLY_IF_DIFFERENT)
  else()
    message(WARNING "No CA bundle at ${CA_SYSTEM}; TLS clients will use OpenSSL's default store")
  endif()
endif()
