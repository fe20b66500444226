#!/usr/bin/env bash
# Installs what building and testing need, and only what is missing.
# Debian/Ubuntu: apt-get. macOS: prints the Homebrew line to run by hand.
# With package names as arguments, installs those instead (for a script that
# needs more than the tests do). The browsers that only the real-browser tests
# drive come with EMBRIX_WITH_BROWSER=1 (scripts/test.sh asks for them).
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
with_browser=${EMBRIX_WITH_BROWSER:-0}
if [[ "$with_browser" == 1 ]]; then
  # The real-browser tests; each is skipped where its browser cannot be had.
  # The popup tests drive them with an npm package (tests/browser/popup).
  packages+=(chromium firefox-esr)
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
if (($# > 0)); then
  packages=("$@")
  with_browser=0
fi

# The popup driver's packages, exactly as its lockfile pins them; again only
# when the lockfile changed since the last install.
install_popup_driver() {
  [[ "$with_browser" == 1 ]] || return 0
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser/popup"
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is missing: the popup tests will fail until it is installed"
    return 0
  fi
  if [[ -f "$dir/node_modules/.package-lock.json" &&
        ! "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    return 0
  fi
  echo "installing the popup test driver (npm ci in $dir)"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "could not install the popup test driver; the popup tests will fail"
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  install_popup_driver
  exit 0
fi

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
install_popup_driver
