#!/usr/bin/env bash
# The Debian packages of this project, in three groups:
#   build  what building the programs and their packages needs
#   run    what the installed station needs besides the libraries it links (the packages'
#          Depends and Recommends name the same)
#   test   what the test suite and the benchmarks need (CI installs all three)
# Usage: scripts/install-deps.sh [build] [run] [test]   (no group: all three)
#        scripts/install-deps.sh --list GROUP           (prints the group's packages)
# Idempotent: does nothing (quickly) when every package is already present.
set -euo pipefail

build=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev zlib1g-dev libpng-dev libsamplerate0-dev
  libfftw3-dev libkissfft-dev libopus-dev libusb-1.0-0-dev libsystemd-dev libasound2-dev
  # the WebRTC layer: ICE, SCTP, and GLib under libnice
  libnice-dev libusrsctp-dev libglib2.0-dev
  # the settings program and the desktop program: GTK 3, USB plug events
  libgtk-3-dev libudev-dev
  # the packages: manual pages from --help, and the library dependencies
  help2man dpkg-dev file
)

run=(
  # FT8, FT4 and WSPR decoders (jt9, wsprd), the dongles' rtl_tcp, the reports' curl
  wsjtx rtl-sdr curl
  # loaded at run time: USB receivers, the listeners' Opus audio
  libusb-1.0-0 libopus0
  # the web SDR's service and its firewall rule
  systemd nftables
)

test=(
  libgtest-dev libgmock-dev libbenchmark-dev sqlite3
  # the fuzz programs (libFuzzer and the sanitizers come with it)
  clang
  # the layout check of the folders kept in the project's format
  clang-format-14
  # outside programs the tests use as peers
  tshark mosquitto mosquitto-clients openssl
  # the station's HTTPS is checked by hand against the public-server guideline
  testssl.sh
  # the web SDR's WebSocket checks talk to the service with an independent client
  python3-websockets
  # the listener page's tests run it in headless Chromium over its DevTools protocol, and
  # its pure logic in Node's own test runner
  chromium nodejs
  # namespaces for the firewall and router tests
  iproute2
  # the port mapper's router test: a real UPnP IGD / PCP / NAT-PMP daemon in a namespace, and its client
  miniupnpd-nftables miniupnpc
  # the windows under Xvfb, driven by xdotool; elevation through pkexec
  xvfb xauth fonts-dejavu-core xdotool pkexec
  # independent text-mode peers: the modem benchmark and the analysis tests use them
  minimodem multimon-ng
  # a country file (cty.dat) of the usual public form, in the state folder of the Stats benchmark
  hamradio-files
  # the packages' check
  lintian
)

if [ "${1:-}" = --list ]; then
  case "${2:-}" in
    build) printf '%s\n' "${build[@]}" ;;
    run) printf '%s\n' "${run[@]}" ;;
    test) printf '%s\n' "${test[@]}" ;;
    *) echo "usage: $0 --list build|run|test" >&2; exit 2 ;;
  esac
  exit 0
fi

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build run test)
packages=()
for g in "${groups[@]}"; do
  case "$g" in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *) echo "install-deps: no group $g (build, run or test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the default answer is fine
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
