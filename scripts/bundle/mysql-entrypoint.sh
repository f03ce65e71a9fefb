#!/bin/sh
# MariaDB standing in for the MySQL image: the same variables
# (MYSQL_ROOT_PASSWORD, MYSQL_DATABASE, MYSQL_USER, MYSQL_PASSWORD), the same
# data folder and the same /etc/mysql/conf.d, so a compose file written for
# MySQL runs unchanged.
set -eu

datadir=/var/lib/mysql
mkdir -p /run/mysqld/conf.d "$datadir"

# MySQL-only settings (default_authentication_plugin) would stop MariaDB;
# the "loose-" prefix makes it ignore what it does not know.
for f in /etc/mysql/conf.d/*.cnf; do
  [ -f "$f" ] || continue
  sed -E 's/^[[:space:]]*(default[_-]authentication[_-]plugin)/loose-\1/' "$f" \
    >"/run/mysqld/conf.d/$(basename "$f")"
done

# Quotes a value for a single-quoted SQL literal.
sql_quote() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/''/g"; }

if [ ! -d "$datadir/mysql" ]; then
  if [ -z "${MYSQL_ROOT_PASSWORD:-}" ] && [ -z "${MYSQL_ALLOW_EMPTY_PASSWORD:-}" ]; then
    echo "mysql: MYSQL_ROOT_PASSWORD is not set" >&2
    exit 1
  fi
  echo "mysql: initialising $datadir"
  mariadb-install-db --user=root --datadir="$datadir" --skip-test-db \
    --auth-root-authentication-method=normal --skip-name-resolve >/dev/null

  sock=/run/mysqld/init.sock
  mariadbd --user=root --datadir="$datadir" --skip-networking --socket="$sock" &
  pid=$!
  i=0
  until mariadb-admin --socket="$sock" ping >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -lt 300 ] || { echo "mysql: server did not start" >&2; exit 1; }
    sleep 0.1
  done

  pw=$(sql_quote "${MYSQL_ROOT_PASSWORD:-}")
  {
    echo "ALTER USER 'root'@'localhost' IDENTIFIED BY '$pw';"
    echo "CREATE USER IF NOT EXISTS 'root'@'%' IDENTIFIED BY '$pw';"
    echo "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;"
    if [ -n "${MYSQL_DATABASE:-}" ]; then
      echo "CREATE DATABASE IF NOT EXISTS \`${MYSQL_DATABASE}\`;"
    fi
    if [ -n "${MYSQL_USER:-}" ] && [ -n "${MYSQL_PASSWORD:-}" ]; then
      echo "CREATE USER IF NOT EXISTS '$(sql_quote "$MYSQL_USER")'@'%' IDENTIFIED BY '$(sql_quote "$MYSQL_PASSWORD")';"
      if [ -n "${MYSQL_DATABASE:-}" ]; then
        echo "GRANT ALL PRIVILEGES ON \`${MYSQL_DATABASE}\`.* TO '$(sql_quote "$MYSQL_USER")'@'%';"
      fi
    fi
    echo "FLUSH PRIVILEGES;"
  } | mariadb --socket="$sock" -uroot

  kill "$pid"
  wait "$pid" || true
  echo "mysql: initialised"
fi

exec mariadbd --user=root --datadir="$datadir" "$@"
