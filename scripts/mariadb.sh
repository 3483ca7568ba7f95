#!/usr/bin/env bash
# A private MariaDB server for the tests: its own data directory, port and
# socket under <dir>, loopback only, TLS with a CA made at start.
#   bash scripts/mariadb.sh start <dir>   # then: source <dir>/env.sh
#   bash scripts/mariadb.sh stop <dir>
# The server certificate names "localhost" only (host name checks).
# Accounts (passwords random per start, written to env.sh only):
#   admin   all privileges with grant option (creates test schemas and accounts)
#   backend all privileges on the schemas named pexo_*
#   tls     as backend, but only over TLS
set -euo pipefail

usage() { echo "usage: $0 start|stop <dir>" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$(realpath -m "$2")
pidfile=$dir/mariadbd.pid

server_pid() {
  [ -f "$pidfile" ] || return 1
  local pid
  pid=$(cat "$pidfile")
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

stop_server() {
  local pid
  pid=$(server_pid) || return 0
  kill -TERM "$pid"
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$pidfile"; return 0; }
    sleep 0.1
  done
  echo "mariadb.sh: server $pid did not stop" >&2
  return 1
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

make_tls() {
  local t=$1
  mkdir -p "$t"
  local subj="/O=Pexo test"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$subj/CN=Pexo test CA" \
    -keyout "$t/ca.key" -out "$t/ca.pem" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "$subj/CN=Unrelated CA" \
    -keyout "$t/wrong-ca.key" -out "$t/wrong-ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "$subj/CN=localhost" \
    -keyout "$t/server.key" -out "$t/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$t/server.ext"
  openssl x509 -req -in "$t/server.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" -CAcreateserial -days 2 \
    -extfile "$t/server.ext" -out "$t/server.pem" 2>/dev/null
  chmod 600 "$t"/*.key
}

start_server() {
  stop_server
  rm -rf "$dir"
  mkdir -p "$dir"
  local data=$dir/data socket=$dir/mariadbd.sock tls=$dir/tls port user
  port=$(free_port)
  user=$(id -un)
  make_tls "$tls"
  mkdir -p "$data"
  mariadb-install-db --no-defaults --user="$user" --datadir="$data" --auth-root-authentication-method=normal \
    --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  mariadbd --no-defaults --user="$user" --datadir="$data" --socket="$socket" --port="$port" \
    --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" --skip-name-resolve \
    --skip-log-bin --innodb-buffer-pool-size=64M --max-connections=300 \
    --ssl-ca="$tls/ca.pem" --ssl-cert="$tls/server.pem" --ssl-key="$tls/server.key" \
    </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 600); do
    mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  mariadb-admin --no-defaults --socket="$socket" -uroot ping >/dev/null 2>&1 ||
    { echo "mariadb.sh: server did not start" >&2; cat "$dir/error.log" >&2; return 1; }

  local admin_pw backend_pw tls_pw root_pw
  admin_pw=$(openssl rand -hex 16)
  backend_pw=$(openssl rand -hex 16)
  tls_pw=$(openssl rand -hex 16)
  root_pw=$(openssl rand -hex 16)
  mariadb --no-defaults --socket="$socket" -uroot <<SQL
CREATE USER 'pexo_admin'@'%' IDENTIFIED BY '$admin_pw';
GRANT ALL PRIVILEGES ON *.* TO 'pexo_admin'@'%' WITH GRANT OPTION;
CREATE USER 'pexo_backend'@'%' IDENTIFIED BY '$backend_pw';
GRANT ALL PRIVILEGES ON \`pexo\\_%\`.* TO 'pexo_backend'@'%';
CREATE USER 'pexo_tls'@'%' IDENTIFIED BY '$tls_pw' REQUIRE SSL;
GRANT ALL PRIVILEGES ON \`pexo\\_%\`.* TO 'pexo_tls'@'%';
ALTER USER 'root'@'localhost' IDENTIFIED BY '$root_pw';
FLUSH PRIVILEGES;
SQL
  umask 077
  cat >"$dir/env.sh" <<ENV
export PEXO_TEST_MYSQL_HOST=127.0.0.1
export PEXO_TEST_MYSQL_PORT=$port
export PEXO_TEST_MYSQL_SOCKET=$socket
export PEXO_TEST_MYSQL_ADMIN_USER=pexo_admin
export PEXO_TEST_MYSQL_ADMIN_PASSWORD=$admin_pw
export PEXO_TEST_MYSQL_BACKEND_USER=pexo_backend
export PEXO_TEST_MYSQL_BACKEND_PASSWORD=$backend_pw
export PEXO_TEST_MYSQL_TLS_USER=pexo_tls
export PEXO_TEST_MYSQL_TLS_PASSWORD=$tls_pw
export PEXO_TEST_MYSQL_CA=$tls/ca.pem
export PEXO_TEST_MYSQL_WRONG_CA=$tls/wrong-ca.pem
ENV
  echo "mariadb.sh: server on 127.0.0.1:$port (env in $dir/env.sh)"
}

case $cmd in
  start) start_server ;;
  stop) stop_server ;;
  *) usage ;;
esac
