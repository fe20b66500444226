#!/usr/bin/env bash
# Soak of the tunnel daemon: churns connections through it for a long time
# (30 minutes unless --minutes says otherwise) and checks that its memory and
# descriptors stay flat. Installs gnuplot for the plot when it is missing.
#   bench/soak.sh [--minutes N] [--rate R] [--no-readme]
#   BUILD_DIR=dir   the build holding embrix-host and embrix-faulty-ss (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v gnuplot >/dev/null; then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends gnuplot-nox ||
    { $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends gnuplot-nox; }
fi
command -v ss-server >/dev/null || scripts/deps.sh

exec python3 bench/soak.py "$@"
