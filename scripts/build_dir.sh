# The build folder the scripts share (sourced, with $root set): $NUBELIA_BUILD_DIR, else
# build-ci/ for the CI build (CI=true) and build/ for the developer build.
if [[ "${CI:-}" == "true" ]]; then
  build=${NUBELIA_BUILD_DIR:-$root/build-ci}
else
  build=${NUBELIA_BUILD_DIR:-$root/build}
fi
