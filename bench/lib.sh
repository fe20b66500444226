# Shared by the bench scripts that put clients in front of one loopback
# ss-server: a scratch directory and the processes to stop on exit, a free
# port, and an access key for the server. Source it; it sets `work` and `pids`.

work=$(mktemp -d)
pids=()
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Waits up to 20 s for a TCP listener on 127.0.0.1:port.
wait_listening() {
  for _ in $(seq 100); do
    python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2).close()' \
      "$1" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "nothing listens on port $1" >&2
  return 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A fresh password for a server to be started with, and `$work/key` for it:
# sets `password` and `server_port`.
new_server_key() {
  local cipher=$1
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  server_port=$(free_port)
  local userinfo
  userinfo=$(printf '%s' "$cipher:$password" | base64 -w0 | tr '+/' '-_' | tr -d '=')
  echo "ss://$userinfo@127.0.0.1:$server_port" >"$work/key"
}
