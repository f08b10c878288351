#!/usr/bin/env bash
# Instructions per API request of keel-demo, counted by callgrind: a steady
# figure on a shared, noisy machine where CPU time per request varies from
# run to run. The service runs under callgrind twice, serving N1 and then
# N2 sequential keep-alive POSTs of ["abc",5] to /Api/Kinds/Pair (the whole
# API path); the difference of the two totals divided by N2 - N1 is the
# cost of one request, start-up and stop cancelled out.
#
# usage: bench/http/instructions-per-request.sh [BINARY] [N1] [N2]
#        (default build-bench/keel-demo 2000 6000; the binary is used as it is)
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=$(realpath "${1:-build-bench/keel-demo}")
N1=${2:-2000}
N2=${3:-6000}
[ -x "$BIN" ] || { echo "no executable $BIN (build it first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/keel-ipr.XXXXXX")
PID=''
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Sends $2 keep-alive POSTs to port $1 one after another; checks each reply.
client() {
  python3 - "$1" "$2" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
body = b'["abc",5]'
req = b"POST /Api/Kinds/Pair HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
buf = b""
want = b'{"Code":0,"Status":0,"Message":"","Value":["abc",5]}'
for _ in range(n):
    s.sendall(req)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, _, buf = buf.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(buf) < length:
        buf += s.recv(65536)
    if buf[:length] != want:
        sys.exit("unexpected reply: %r" % buf[:length])
    buf = buf[length:]
PY
}

# Total instructions of one run serving $1 requests.
run() {
  local n=$1 port dir
  port=$(free_port)
  dir=$SCRATCH/run-$n
  mkdir -p "$dir"
  cat >"$dir/config.xml" <<XML
<root><DEBUG>false</DEBUG><WerbServerAddress>127.0.0.1:$port</WerbServerAddress>
<GrpcServerAddress>127.0.0.1:9090</GrpcServerAddress><BigGroupId>1</BigGroupId>
<FightServerAddress>127.0.0.1:7070</FightServerAddress><EsUrls>http://127.0.0.1:9200</EsUrls>
<BaseDay>20200101</BaseDay></root>
XML
  (cd "$dir" && exec valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" "$BIN" >"$dir/out.txt" 2>&1) &
  PID=$!
  for _ in $(seq 1 600); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
  client "$port" 10 >/dev/null  # warm-up, in both runs alike
  client "$port" "$n"
  kill -TERM "$PID"
  wait "$PID" || true
  PID=''
  awk '/^(summary|totals):/ {print $2; exit}' "$dir/cg.out"
}

I1=$(run "$N1")
I2=$(run "$N2")
echo "binary $BIN"
echo "requests $N1: $I1 instructions; $N2: $I2 instructions"
echo "instructions per request: $(( (I2 - I1) / (N2 - N1) ))"
