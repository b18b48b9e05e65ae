#!/usr/bin/env bash
# Installs every Debian package that building, testing and running ZUB Desktop needs.
# Quiet; does nothing when everything is already present. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld clang-format
  # core libraries
  libboost1.81-dev libboost-url1.81-dev nlohmann-json3-dev libsqlite3-dev libspdlog-dev libfmt-dev
  libssl-dev libcurl4-openssl-dev libicu-dev libbrotli-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # desktop shell: windows and webview, notifications, credential store
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libsecret-1-dev
  # the framework's tray icon (StatusNotifierItem)
  libayatana-appindicator3-dev
  # window titles of other applications (call detection)
  libx11-dev
  # headless window tests and a private Secret Service for the credential-store test
  xvfb xauth dbus dbus-x11 gnome-keyring
  # audio capture (libpulse) and the private sound server of the audio tests
  libpulse-dev pulseaudio pulseaudio-utils
  # text of attached files: ZIP packages, their XML parts, PDF; qpdf locks PDFs for the tests
  libzip-dev libpugixml-dev libpoppler-cpp-dev qpdf
  # the updater's tests check one signature made by the minisign program itself
  minisign
  # plugin engine packages (.tar.gz) are unpacked with libarchive
  libarchive-dev
)

# One query for all of them (a query per package took seconds, on every `make build`).
declare -A installed=()
while IFS=$'\t' read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed["$name"]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)

missing=()
for p in "${PACKAGES[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
