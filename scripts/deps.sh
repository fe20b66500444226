#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing.
# Debian/Ubuntu: apt-get. macOS: prints the Homebrew line to run by hand.
# With package names as arguments, installs those instead (for a script that
# needs more than the tests do).
set -euo pipefail

if [[ "$(uname -s)" == Darwin ]]; then
  echo "On macOS install the dependencies with:"
  echo "  brew install cmake openssl@3 curl asio googletest google-benchmark shadowsocks-libev"
  exit 0
fi

packages=(
  build-essential cmake pkg-config
  libssl-dev libcurl4-openssl-dev libasio-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  shadowsocks-libev curl openssl python3 iproute2 procps iptables
)
if [[ "${EMBRIX_WITH_BROWSER:-1}" == 1 ]]; then
  # The real-browser tests; each is skipped where its browser cannot be had.
  packages+=(chromium firefox-esr)
fi
if (($# > 0)); then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -ne 0 ]] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# A package that cannot be had (a browser on some images) must not stop the rest.
if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  for p in "${missing[@]}"; do
    $sudo apt-get install -y -qq --no-install-recommends "$p" || echo "could not install $p"
  done
fi
