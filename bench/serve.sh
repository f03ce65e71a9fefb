# shellcheck shell=bash
# Sourced by the bench scripts: nginx serving a folder from 127.0.0.1 with a
# per-connection rate limit, run in the foreground as a child of the script.
#
#   serve_start WORK RATE [PORT]  serves WORK/www at RATE per connection on
#                                 PORT (a free one when not given), logging
#                                 each request's body bytes to
#                                 WORK/access.log; sets $port and $nginx_pid
#   serve_stop                    stops it and waits for it
#
# WORK/temp and the configuration are made under WORK; nothing else is
# written.

nginx_pid=

serve_start() {
  local work=$1 rate=$2
  port=${3:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}
  local nginx_bin user_line=
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ "$(id -u)" = 0 ] && user_line="user root;"
  mkdir -p "$work/temp"
  cat >"$work/nginx.conf" <<EOF
$user_line
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 256; }
http {
  default_type application/octet-stream;
  log_format sent '\$body_bytes_sent';
  access_log $work/access.log sent;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    limit_rate $rate;
  }
}
EOF
  "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sI -o /dev/null "http://127.0.0.1:$port/" 2>/dev/null && return 0  # HEAD: no body bytes in the log
    sleep 0.1
  done
  echo "bench: nginx did not start: $(cat "$work/error.log")" >&2
  return 1
}

serve_stop() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
