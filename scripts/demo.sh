#!/usr/bin/env bash
# A walk through the host as the browser extension uses it, one step at a
# time: a tunnel is started for an access key, a web page is fetched through
# it, and it is stopped again. Everything runs on 127.0.0.1 under a temporary
# HOME, so the real data directory is never touched, and every process the
# demo starts is stopped by its PID at the end. Run it through `make demo`
# (which builds first), or directly once build/ exists (BUILD_DIR=build by
# default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
host="$PWD/$build/embrix-host"
client="$PWD/$build/embrix-native-client"
for f in "$host" "$client"; do
  [[ -x $f ]] || { echo "missing $f: run 'make demo', which builds it" >&2; exit 1; }
done
for tool in ss-server curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/deps.sh" >&2; exit 1; }
done

step=0
say() {
  step=$((step + 1))
  printf '\n\033[1m%d. %s\033[0m\n' "$step" "$*"
}
show() {  # prints a command, then runs it
  printf '   $ %s\n' "$*"
  "$@" 2>&1 | sed 's/^/   /'
}
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_for_port() {  # port: waits up to 5 s for it to accept connections
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null && return
    sleep 0.1
  done
  echo "nothing answers on 127.0.0.1:$1" >&2
  return 1
}
json_field() {  # json, member
  python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"
}

demo_home=$(mktemp -d "${TMPDIR:-/tmp}/embrix-demo-XXXXXX")
data="$demo_home/Library/Application Support/embrix-tab"
pids=()
cleanup() {
  # The session first: closing its input ends the client and its host.
  if [[ -n ${session_pid:-} ]]; then
    eval "exec $session_in>&-" 2>/dev/null || true
    kill "$session_pid" 2>/dev/null || true
  fi
  # Any daemon still recorded, then the servers, each by its PID.
  for record in "$data"/tunnels/*.json; do
    [[ -f $record ]] && kill "$(json_field "$(cat "$record")" pid)" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo_home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export HOME=$demo_home

say "A private HOME for this demo"
echo "   HOME=$HOME (removed at the end)"

say "A Shadowsocks server on the loopback interface, with a fresh password"
ss_port=$(free_port)
password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(12))')
method=chacha20-ietf-poly1305
echo "   $ ss-server -s 127.0.0.1 -p $ss_port -m $method -k <password>"
ss-server -s 127.0.0.1 -p "$ss_port" -m "$method" -k "$password" >"$demo_home/ss-server.log" 2>&1 &
pids+=($!)
wait_for_port "$ss_port"
userinfo=$(printf '%s' "$method:$password" | base64 | tr -d '\n=' | tr '+/' '-_')
key="ss://$userinfo@127.0.0.1:$ss_port"
echo "   Its access key (method and password in URL-safe Base64): $key"

say "A small web page to fetch through the tunnel"
mkdir -p "$demo_home/www"
echo "Hello from the far side of the tunnel." >"$demo_home/www/index.html"
web_port=$(free_port)
echo "   $ python3 -m http.server $web_port --bind 127.0.0.1"
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$demo_home/www" \
  >"$demo_home/http.log" 2>&1 &
pids+=($!)
wait_for_port "$web_port"

say "Connect to the host as the browser does (native messaging on stdin/stdout)"
echo "   The client frames each JSON line as a native message and prints each reply."
coproc SESSION { exec "$client" --host "$host" 2>&1; }
# Bash forgets these once the coprocess ends; keep our own copies.
session_pid=$SESSION_PID session_in=${SESSION[1]} session_out=${SESSION[0]}
ask() {  # request: sends it through the open session and prints the reply
  printf '   > %s\n' "$1"
  printf '%s\n' "$1" >&"$session_in"
  IFS= read -r -t 60 reply <&"$session_out"
  printf '   < %s\n' "$reply"
}

say "start: the host resolves the key, spawns a tunnel daemon and waits for it"
ask "$(python3 -c 'import json,sys; print(json.dumps({"cmd":"start","key":sys.argv[1]}))' "$key")"
socks_port=$(json_field "$reply" port)
fingerprint=$(json_field "$reply" fingerprint)
echo "   The daemon serves SOCKS5 on 127.0.0.1:$socks_port; the tunnel's fingerprint is $fingerprint."

say "Fetch the page through the daemon's SOCKS5 port"
show curl -sS --max-time 10 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$web_port/"

say "status: the live tunnels (with one, its fields are repeated at the top level)"
ask '{"cmd":"status"}'

say "start again from another host process, with the key pasted inside a sentence"
sentence="Here is my key: $key enjoy"
echo "   A new host finds the running daemon through its record: same port, no new daemon."
show "$client" --host "$host" \
  "$(python3 -c 'import json,sys; print(json.dumps({"cmd":"start","key":sys.argv[1]}))' "$sentence")"

say "What the host keeps on disk"
(cd "$data" && find . -mindepth 1 | sort | sed 's/^/   /')
echo "   The record:"
sed 's/^/     /' "$data/tunnels/$fingerprint.json"
echo

say "stop: the daemon gets SIGTERM and removes its record; the reply is the status"
ask "$(python3 -c 'import json,sys; print(json.dumps({"cmd":"stop","fingerprint":sys.argv[1]}))' "$fingerprint")"

say "The page can no longer be fetched through that port"
show curl -sS --max-time 5 --socks5-hostname "127.0.0.1:$socks_port" "http://127.0.0.1:$web_port/" || true

say "End the session: the host exits when its input ends"
eval "exec $session_in>&-"
wait "$session_pid" && echo "   host and client exited with status 0"
session_pid=

printf '\nDone. Every process the demo started has ended; %s is removed.\n' "$HOME"
