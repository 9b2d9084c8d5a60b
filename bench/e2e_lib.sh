# Shared by the end-to-end download benchmarks (sourced, not run): a 1 GiB file
# served by nginx on a free loopback port, timed runs of download tools, medians.
#
# e2e_serve SIZE_MIB [SERVER_DIRECTIVES]: makes $work (removed at exit), writes
# $work/www/file.bin of SIZE_MIB random MiB and serves $work/www with nginx; sets
# $port, $expected (SHA-1 of the file) and $nginx_pid. SERVER_DIRECTIVES go into the
# server block (locations); "@www@" in them stands for the served folder.
# e2e_measure NAME COMMAND...: one run that must write $work/out/file.bin; appends
# "wall cpu peak_kib" to $work/NAME.
# e2e_median < numbers, e2e_ratio A B: the median, and A / B with two decimals.
# e2e_spread < numbers: how far apart the runs were.
# e2e_serve_tls: after e2e_serve, serves $work/www over https too (a throw-away CA
# in $work/tls/ca.pem, a certificate for 127.0.0.1); sets $tls_port.
# e2e_start COMMAND...: starts a helper process that e2e_cleanup stops.
# e2e_file and e2e_expected (set for one e2e_measure call) name another served file
# and its SHA-1.
# e2e_log_mark, e2e_served_since MARK: nginx's access log of $work/www
# ($work/nginx/access.log: connection, body bytes, bytes sent with the head, the
# "Range" asked for); the mark is its size now, and e2e_served_since prints
# "requests connections bytes_sent" of the requests logged after MARK.

# Every benchmark runs the engine with its loopback-only switch on: it refuses any
# destination but loopback.
export NIMBREL_LOOPBACK_ONLY=1

e2e_pids=()

# e2e_running PID: true while the process runs; one that ended but is not reaped
# yet (a zombie, which kill -0 still finds) does not count.
e2e_running() {
  local line
  { read -r line < "/proc/$1/stat"; } 2>/dev/null || return 1
  line=${line##*) }
  [ "${line%% *}" != Z ]
}

# e2e_stop PID...: stops background children of this shell and reaps them. A child
# signalled between its fork and the exec of its program can lose the signal to
# the handlers it inherited from this shell (an EXIT trap installs them), so one
# still there after a second is killed outright. Never fails, also under set -e.
e2e_stop() {
  local pid
  for pid in "$@"; do kill "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 50); do e2e_running "$pid" || break; sleep 0.02; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# The EXIT trap: stops nginx and every helper, removes $work, and keeps the run's
# own exit status (a helper reporting the signal that stopped it is no failure).
# A trap of its own that calls it passes the status it found.
e2e_cleanup() {
  local status=${1:-$?}
  set +e
  e2e_stop ${nginx_pid:-} "${e2e_pids[@]}"
  [ -n "${work:-}" ] && rm -rf "$work"
  exit "$status"
}

e2e_serve() {
  local size_mib=$1 directives=${2:-}
  work=$(mktemp -d)
  directives=${directives//@www@/$work/www}
  nginx_pid=
  trap e2e_cleanup EXIT
  mkdir -p "$work/www" "$work/nginx" "$work/out"
  head -c $((size_mib * 1048576)) /dev/urandom > "$work/www/file.bin"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat > "$work/nginx/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
daemon off; master_process off; worker_processes 1;
pid $work/nginx/nginx.pid; error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format e2e '\$connection \$body_bytes_sent \$bytes_sent "\$http_range"';
  access_log $work/nginx/access.log e2e; sendfile on; tcp_nopush on; keepalive_requests 100000;
  client_body_temp_path $work/nginx/b; proxy_temp_path $work/nginx/p; fastcgi_temp_path $work/nginx/f;
  uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;
  server {
    listen 127.0.0.1:$port; root $work/www;
$directives
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  expected=$(sha1sum < "$work/www/file.bin" | cut -d' ' -f1)
}

e2e_start() {
  "$@" &
  e2e_pids+=($!)
}

e2e_serve_tls() {
  mkdir -p "$work/tls" "$work/nginx-tls"
  (
    cd "$work/tls"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=e2e CA' \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1'
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile server.ext
  ) >/dev/null 2>&1 || { echo "e2e: cannot make the certificates"; exit 1; }
  tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local dir=$work/nginx-tls
  cat > "$dir/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
daemon off; master_process off; worker_processes 1;
pid $dir/nginx.pid; error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off; keepalive_requests 100000;
  client_body_temp_path $dir/b; proxy_temp_path $dir/p; fastcgi_temp_path $dir/f;
  uwsgi_temp_path $dir/u; scgi_temp_path $dir/s;
  server {
    listen 127.0.0.1:$tls_port ssl; root $work/www;
    ssl_certificate $work/tls/server.pem; ssl_certificate_key $work/tls/server.key;
  }
}
CONF
  e2e_start nginx -p "$dir" -c "$dir/nginx.conf"
  for _ in $(seq 100); do
    curl -s --cacert "$work/tls/ca.pem" -o /dev/null "https://127.0.0.1:$tls_port/" && break
    sleep 0.05
  done
}

e2e_measure() {
  local name=$1 file=${e2e_file:-file.bin} want=${e2e_expected:-$expected}
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  sync
  # Wall time from the nanosecond clock: time's own counts hundredths, a tenth of
  # the shortest cases.
  local started ended
  started=$(date +%s%N)
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "e2e: $name failed"; exit 1; }
  ended=$(date +%s%N)
  local got
  got=$(sha1sum < "$work/out/$file" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "e2e: $name wrote a wrong file"; exit 1; }
  awk -v ns=$((ended - started)) '{ printf "%.3f %.3f %d\n", ns / 1e9, $1 + $2, $3 }' "$work/time.txt" >> "$work/$name"
}

e2e_log_mark() { stat -c %s "$work/nginx/access.log" 2>/dev/null || echo 0; }
e2e_served_since() {
  # nginx logs a request the client left when it next writes to it: the log settles first.
  local size last=-1
  for _ in $(seq 40); do
    size=$(e2e_log_mark)
    [ "$size" = "$last" ] && break
    last=$size
    sleep 0.05
  done
  tail -c +$(($1 + 1)) "$work/nginx/access.log" |
    awk '{ n++; c[$1] = 1; sent += $3 } END { printf "%d %d %d\n", n, length(c), sent }'
}

e2e_median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# e2e_spread < numbers: (max - min) / median, with two decimals.
e2e_spread() {
  sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; printf "%.2f", (m > 0 ? (v[NR] - v[1]) / m : 0) }'
}
e2e_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# e2e_report TOOL...: the median wall, CPU and peak memory of each tool's runs;
# fills the arrays wall, cpu and peak.
e2e_report() {
  declare -gA wall cpu peak
  local name
  for name in "$@"; do
    wall[$name]=$(cut -d' ' -f1 "$work/$name" | e2e_median)
    cpu[$name]=$(cut -d' ' -f2 "$work/$name" | e2e_median)
    peak[$name]=$(cut -d' ' -f3 "$work/$name" | e2e_median)
  done
  printf "%-10s %10s %10s %12s\n" tool "wall s" "cpu s" "peak MiB"
  for name in "$@"; do
    printf "%-10s %10s %10s %12.1f\n" "$name" "${wall[$name]}" "${cpu[$name]}" \
      "$(awk -v k="${peak[$name]}" 'BEGIN { print k / 1024 }')"
  done
}
