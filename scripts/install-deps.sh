#!/usr/bin/env bash
# Installs the Debian packages Nubelia builds, runs and tests with.
# Idempotent: does nothing when everything is present; runs apt-get update only when
# something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libsqlitecpp-dev
  nlohmann-json3-dev
  libssl-dev openssl
  libxml2-dev libxml2-utils
  libxmlsec1-dev xmlsec1
  libcurl4-openssl-dev
  libhowardhinnant-date-dev tzdata
  libspdlog-dev libfmt-dev
  libqrencode-dev libpng-dev
  libxlsxwriter-dev
  libzip-dev zlib1g-dev libicu-dev
  libpodofo-dev
  libstb-dev
  qt6-base-dev qt6-webengine-dev qt6-webchannel-dev
  libsecret-1-dev
  fonts-liberation fonts-dejavu-core
  python3-aiosmtpd libcpp-httplib-dev
  poppler-utils zbar-tools unzip
  xvfb xauth dbus-x11 gnome-keyring
  # The tests run in a network namespace that holds only loopback (unshare, ip).
  util-linux iproute2
  # Trusted roots for AEAT, SMTP and the backup server (a recommendation only, so never
  # pulled in by --no-install-recommends).
  ca-certificates
  # DOCX invoices are turned into PDF by LibreOffice; the tests open the DOCX and XLSX
  # files in it.
  libreoffice-writer-nogui libreoffice-calc-nogui
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
