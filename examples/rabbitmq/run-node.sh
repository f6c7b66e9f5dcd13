#!/bin/sh
# Runs a private RabbitMQ node as the calling user, in the foreground, with
# its configuration, data, log and pid file in a folder of the user's choosing:
#
#   examples/rabbitmq/run-node.sh DIR
#
# The first run copies rabbitmq.conf and enabled_plugins from beside this
# script into DIR; later runs use DIR's copies, edited or not.  Ctrl-C or a
# SIGTERM to this process stops the node.  A node that fails to boot (a port
# taken, say) ends the script with status 0 all the same, as the packaged
# start script ends so: its log says "BOOT FAILED".  No root and no system service:
# nothing under /etc/rabbitmq, /var/lib/rabbitmq or /var/log/rabbitmq is read
# or written.  The calling user's HOME must be writable (the Erlang cookie,
# ~/.erlang.cookie, is made there on the first run).
#
# From the environment, when set:
#   RABBITMQ_NODENAME   the node's name (pelk@localhost); unique on the host
#   RABBITMQ_DIST_PORT  its Erlang distribution port (AMQP port + 20000, so
#                       25672): beside another node on the host, change it,
#                       and the listeners' ports in DIR's rabbitmq.conf
#   ERL_EPMD_PORT       the port of the epmd the node registers with (4369);
#                       the node starts one there if none runs, and it stays
#                       after the node stops (`epmd -port PORT -kill` ends it)
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
# A second node started on the same folder fails to boot, but not before it
# has written its own pid into the running node's pid file and removed it.
if pid=$(cat "$dir/rabbitmq.pid" 2>/dev/null) && [ -n "$pid" ] &&
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = beam.smp ]; then
  echo "$0: a node (pid $pid) already runs from $dir" >&2
  exit 1
fi
for file in rabbitmq.conf enabled_plugins; do
  [ -e "$dir/$file" ] || cp "$here/$file" "$dir/$file"
done

export RABBITMQ_NODENAME="${RABBITMQ_NODENAME:-pelk@localhost}"
# The Erlang distribution port on loopback, as every listener of
# rabbitmq.conf, and so is an epmd the node starts.
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="${RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS:-} -kernel inet_dist_use_interface {127,0,0,1}"
export ERL_EPMD_ADDRESS="${ERL_EPMD_ADDRESS:-127.0.0.1}"
export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
# Absent files, so that the host's /etc/rabbitmq/rabbitmq-env.conf and
# advanced.config play no part.
export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
export RABBITMQ_MNESIA_BASE="$dir/mnesia"
export RABBITMQ_LOG_BASE="$dir/log"
export RABBITMQ_PLUGINS_EXPAND_DIR="$dir/plugins-expand"
export RABBITMQ_PID_FILE="$dir/rabbitmq.pid"
# A VM that fails to boot writes its crash dump here, not into the folder the
# script was called from.
export ERL_CRASH_DUMP="${ERL_CRASH_DUMP:-$dir/erl_crash.dump}"

# Not Debian's /usr/sbin/rabbitmq-server: that wrapper changes to
# /var/lib/rabbitmq and, run by root, goes on as the rabbitmq user (who
# cannot write DIR); run by anyone else, it refuses.  The script it wraps runs
# the node as whoever calls it.  exec: a signal to this process reaches it.
server=/usr/lib/rabbitmq/bin/rabbitmq-server
[ -x "$server" ] || server=rabbitmq-server
exec "$server"
