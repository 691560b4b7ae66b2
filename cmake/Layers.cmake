# The core's layers as library targets. Every target's public include root holds only its
# own folder (a link to it under a generated directory), so a header of a layer the target
# does not link is simply not found: a wrong include fails the compile, not a later review.
#
#   utils <- config <- models <- services folders <- api
#
# Services folders link each other only downward, in the order they are declared below.

# Flags every core target shares; they must be the same everywhere for the one precompiled
# header (built by nubelia_utils) to be reused by the other targets.
add_library(nubelia_build_options INTERFACE)
target_compile_definitions(nubelia_build_options INTERFACE
  NUBELIA_VERSION="${PROJECT_VERSION}")
# The checkout's own path reaches only the files that look for the source tree, so every
# other object compiles the same from any checkout and the compiler cache serves them all.
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/src/config/data_folders.cpp
  ${CMAKE_SOURCE_DIR}/src/utils/resource_utils.cpp
  PROPERTIES COMPILE_DEFINITIONS NUBELIA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
if(NUBELIA_HAVE_LIBSECRET)
  target_compile_definitions(nubelia_build_options INTERFACE NUBELIA_HAVE_LIBSECRET=1)
endif()
target_link_libraries(nubelia_build_options INTERFACE ${NUBELIA_CORE_LIBS})
if(APPLE)
  target_link_libraries(nubelia_build_options INTERFACE "-framework Security" "-framework CoreFoundation")
endif()

# Development runs keep the settings file and the data folder in the source tree.
option(NUBELIA_DEVELOPMENT_RUN "Keep settings and data in the source tree" OFF)

set(NUBELIA_CORE_PCH
  <nlohmann/json.hpp> <spdlog/spdlog.h> <string> <vector> <map> <optional> <memory> <mutex>)
set(NUBELIA_CORE_LAYERS)
set(NUBELIA_SERVICES_LAYERS)

# Gives `target` the public include root <build>/include/<target>, holding only
# src/<folder> under its own name, so "services/storage/x.h" keeps its spelling.
function(nubelia_include_root target folder)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# nubelia_layer(<target> <folder under src> [DEPS <targets>...])
function(nubelia_layer target folder)
  cmake_parse_arguments(LAYER "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${folder}/*.cpp)
  add_library(${target} STATIC ${sources})

  nubelia_include_root(${target} ${folder})

  target_link_libraries(${target} PUBLIC nubelia_build_options ${LAYER_DEPS})
  nubelia_warnings(${target})
  target_compile_definitions(${target} PRIVATE
    NUBELIA_PRODUCER_NAME="${NUBELIA_PRODUCER_NAME}" NUBELIA_PRODUCER_NIF="${NUBELIA_PRODUCER_NIF}")
  if(NUBELIA_DEVELOPMENT_RUN)
    target_compile_definitions(${target} PRIVATE NUBELIA_DEVELOPMENT_RUN=1)
  endif()
  if(target STREQUAL "nubelia_utils")
    target_precompile_headers(${target} PRIVATE ${NUBELIA_CORE_PCH})
  else()
    target_precompile_headers(${target} REUSE_FROM nubelia_utils)
  endif()
  set(NUBELIA_CORE_LAYERS ${NUBELIA_CORE_LAYERS} ${target} PARENT_SCOPE)
  if(folder MATCHES "^services/")
    set(NUBELIA_SERVICES_LAYERS ${NUBELIA_SERVICES_LAYERS} ${target} PARENT_SCOPE)
  endif()
endfunction()

nubelia_layer(nubelia_utils utils)
nubelia_layer(nubelia_config config DEPS nubelia_utils)
nubelia_layer(nubelia_models models DEPS nubelia_config)

# Services, lowest first.
nubelia_layer(nubelia_storage services/storage DEPS nubelia_models)
nubelia_layer(nubelia_mail services/mail DEPS nubelia_models)
nubelia_layer(nubelia_security services/security DEPS nubelia_models)
nubelia_layer(nubelia_signing services/signing DEPS nubelia_models)
nubelia_layer(nubelia_verifactu services/verifactu DEPS nubelia_storage)
nubelia_layer(nubelia_formats services/formats DEPS nubelia_signing nubelia_verifactu)
nubelia_layer(nubelia_documents services/documents DEPS nubelia_verifactu)
nubelia_layer(nubelia_aeat services/aeat DEPS nubelia_formats nubelia_storage nubelia_verifactu nubelia_signing)
nubelia_layer(nubelia_bookkeeping services/bookkeeping DEPS nubelia_formats nubelia_storage)
# Reading CSV and XLSX files, the batch-invoice rows and the master-data imports (into the
# stores); Unicode folding of headers by ICU.
nubelia_layer(nubelia_imports services/imports DEPS nubelia_storage)
target_link_libraries(nubelia_imports PUBLIC PkgConfig::ICU)
# The database file's size check, its split into an archive and a fresh file, the archives,
# the import of another database file and the CSV export.
nubelia_layer(nubelia_maintenance services/maintenance DEPS nubelia_imports nubelia_storage)
# Issuing, and the files of the import screens (read by the imports, issued here).
nubelia_layer(nubelia_invoicing services/invoicing
  DEPS nubelia_bookkeeping nubelia_documents nubelia_formats nubelia_verifactu nubelia_storage nubelia_mail nubelia_signing
       nubelia_imports)
# The VERI*FACTU mode, the issuers' production commitment and the queue the mode runs.
nubelia_layer(nubelia_verifactu_mode services/verifactu_mode DEPS nubelia_aeat nubelia_storage)
nubelia_layer(nubelia_contracts services/contracts DEPS nubelia_storage nubelia_signing nubelia_mail)
nubelia_layer(nubelia_backup services/backup DEPS nubelia_storage)
nubelia_layer(nubelia_recurring services/recurring DEPS nubelia_invoicing nubelia_storage)
nubelia_layer(nubelia_budgets services/budgets
  DEPS nubelia_invoicing nubelia_documents nubelia_storage nubelia_signing nubelia_mail)
nubelia_layer(nubelia_reports services/reports DEPS nubelia_recurring nubelia_bookkeeping nubelia_documents nubelia_storage)
nubelia_layer(nubelia_alerts services/alerts DEPS nubelia_storage)

# Every services folder: what the page layer builds on, and all the services tests link, so
# they need not wait for the page layer.
add_library(nubelia_services INTERFACE)
target_link_libraries(nubelia_services INTERFACE ${NUBELIA_SERVICES_LAYERS})

nubelia_layer(nubelia_api api DEPS nubelia_services)
# The umbrella the platform, the page-layer and integration tests and the benchmarks link.
# They build their own precompiled header from the same list (their flags differ from the
# core's).
add_library(nubelia_core INTERFACE)
target_link_libraries(nubelia_core INTERFACE ${NUBELIA_CORE_LAYERS})
target_precompile_headers(nubelia_core INTERFACE ${NUBELIA_CORE_PCH})
