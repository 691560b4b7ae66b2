# Libraries the core links against; all come from Debian packages
# (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(date REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(XMLSEC REQUIRED IMPORTED_TARGET xmlsec1-openssl)
pkg_check_modules(PODOFO REQUIRED IMPORTED_TARGET libpodofo)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)

set(NUBELIA_CORE_LIBS
  SQLiteCpp SQLite::SQLite3
  nlohmann_json::nlohmann_json
  OpenSSL::SSL OpenSSL::Crypto
  LibXml2::LibXml2
  CURL::libcurl
  spdlog::spdlog fmt::fmt
  date::date date::date-tz
  ZLIB::ZLIB PNG::PNG
  PkgConfig::QRENCODE PkgConfig::XLSXWRITER PkgConfig::LIBZIP PkgConfig::XMLSEC PkgConfig::PODOFO
  Threads::Threads)
if(LIBSECRET_FOUND)
  list(APPEND NUBELIA_CORE_LIBS PkgConfig::LIBSECRET)
  set(NUBELIA_HAVE_LIBSECRET 1)
endif()
