# Shell functions shared by scripts/demo and scripts/call-agent: ports, the demo's servers, stopping them.
# Sourced, not run. Everything listens on 127.0.0.1 only.
# shellcheck shell=bash

DEMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEMO_RUN=${QUOR_DEMO_RUN_DIR:-$DEMO_ROOT/run}
# The ports of the running demo, for scripts/call-agent.
export DEMO_ENV_FILE=$DEMO_RUN/demo.env

# Prints the comment block at the head of a script, its usage.
demo_usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$1"; }

demo_say() { printf '[demo] %s\n' "$*"; }
demo_die() { printf '[demo] error: %s\n' "$*" >&2; exit 1; }

# True when something listens on 127.0.0.1:port (or on all addresses) with protocol udp or tcp.
demo_port_busy() {
  local proto=$1 port=$2 flag
  [ "$proto" = udp ] && flag=-Hlun || flag=-Hltn
  [ -n "$(ss $flag "sport = :$port" 2>/dev/null)" ]
}

# Sets the variable named by out to a free port: the one the environment variable var names (which must
# be free), else the first free one from default upward in steps of step, skipping the ports already
# picked in this run.
DEMO_TAKEN=" "
demo_pick_port() {
  local out=$1 proto=$2 var=$3 default=$4 step=${5:-1} port
  if [ -n "${!var:-}" ]; then
    port=${!var}
    [[ $port =~ ^[0-9]+$ ]] && [ "$port" -gt 0 ] && [ "$port" -lt 65536 ] || demo_die "$var=$port is not a port"
    demo_port_busy "$proto" "$port" && demo_die "$var=$port: $proto port $port is in use"
  else
    port=$default
    while demo_port_busy "$proto" "$port" || [[ $DEMO_TAKEN == *" $port "* ]]; do
      port=$((port + step))
      [ "$port" -lt 65000 ] || demo_die "no free $proto port from $default"
    done
  fi
  DEMO_TAKEN="$DEMO_TAKEN$port "
  printf -v "$out" '%s' "$port"
}

# Waits until a port listens (udp or tcp), while the process pid lives; false on timeout or death.
demo_wait_port() {
  local proto=$1 port=$2 pid=$3 tries=${4:-100}
  while [ "$tries" -gt 0 ]; do
    demo_port_busy "$proto" "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}

# Processes this script started, stopped in reverse order by demo_stop_all.
DEMO_PIDS=()
DEMO_NAMES=()
demo_started() { DEMO_PIDS+=("$1"); DEMO_NAMES+=("$2"); }

demo_stop_all() {
  local i pid tries
  for ((i = ${#DEMO_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${DEMO_PIDS[$i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    tries=50
    while kill -0 "$pid" 2>/dev/null && [ "$tries" -gt 0 ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    demo_say "stopped ${DEMO_NAMES[$i]}"
  done
  DEMO_PIDS=()
  DEMO_NAMES=()
}

# Kamailio as registrar and proxy on udp:127.0.0.1:sip_port; outside numbers go to outside_port. More
# arguments are further defines of deploy/kamailio.cfg (e.g. WITH_TLS).
demo_start_kamailio() {
  local sip_port=$1 outside_port=$2 logs=$3 rundir=$4 define defines=()
  shift 4
  for define in "$@"; do defines+=(-A "$define"); done
  mkdir -p "$rundir"
  kamailio -DD -E -f "$DEMO_ROOT/deploy/kamailio.cfg" -P "$rundir/kamailio.pid" -Y "$rundir" -w "$rundir" \
    -m 64 -M 8 -A "SIP_LISTEN=udp:127.0.0.1:$sip_port" -A "OUTSIDE_WORLD=\"sip:127.0.0.1:$outside_port\"" \
    "${defines[@]}" >"$logs/kamailio.log" 2>&1 &
  DEMO_LAST_PID=$!
  demo_started "$DEMO_LAST_PID" "Kamailio"
  demo_wait_port udp "$sip_port" "$DEMO_LAST_PID" ||
    demo_die "Kamailio did not start; see $logs/kamailio.log"
}

# A private CA and a certificate for localhost in dir (deploy/tls-certs), made once and kept, and the tls
# module's settings for it: dir/ca.pem is what the phone's sipTlsCaFile names.
demo_make_tls() {
  local dir=$1
  if [ ! -s "$dir/ca.pem" ] || [ ! -s "$dir/server.pem" ]; then
    "$DEMO_ROOT/deploy/tls-certs" ca "$dir" && "$DEMO_ROOT/deploy/tls-certs" server "$dir" "$dir/server" localhost ||
      demo_die "the demo's certificates could not be made in $dir"
  fi
  printf '%s\n' "[server:default]" "method = TLSv1.2+" "verify_certificate = no" "require_certificate = no" \
    "private_key = $dir/server.key" "certificate = $dir/server.pem" \
    "[client:default]" "method = TLSv1.2+" "verify_certificate = no" "require_certificate = no" >"$dir/tls.cfg"
}

# rtpengine, forwarding in user space: control on udp 127.0.0.1:control_port, media on the ports
# first..last.
demo_start_rtpengine() {
  local control_port=$1 first=$2 last=$3 logs=$4
  rtpengine --config-file=none --foreground --log-stderr --table=-1 --interface=127.0.0.1 \
    --listen-ng="127.0.0.1:$control_port" --port-min="$first" --port-max="$last" --log-level=5 \
    >"$logs/rtpengine.log" 2>&1 &
  DEMO_LAST_PID=$!
  demo_started "$DEMO_LAST_PID" "rtpengine"
  demo_wait_port udp "$control_port" "$DEMO_LAST_PID" || demo_die "rtpengine did not start; see $logs/rtpengine.log"
}

# The SIPp outside world on outside_port, echoing RTP on rtp_port.
demo_start_outside_world() {
  local outside_port=$1 rtp_port=$2 logs=$3
  sipp -sf "$DEMO_ROOT/deploy/sipp/outside_world.xml" -i 127.0.0.1 -p "$outside_port" \
    -mi 127.0.0.1 -mp "$rtp_port" -rtp_echo -nostdin \
    -trace_err -error_file "$logs/outside_world-errors.log" \
    -trace_msg -message_file "$logs/outside_world-messages.log" \
    >/dev/null 2>"$logs/outside_world.log" &
  DEMO_LAST_PID=$!
  demo_started "$DEMO_LAST_PID" "SIPp outside world"
  demo_wait_port udp "$outside_port" "$DEMO_LAST_PID" ||
    demo_die "the SIPp outside world did not start; see $logs/outside_world.log"
}

# Prints a SIPp message log as it grows, one line per message ("->" sent, "<-" received), until the
# process pid ends.
demo_follow_sipp_messages() {
  local line dir='' want=0
  tail -n +1 -F --pid="$2" "$1" 2>/dev/null | while IFS= read -r line; do
    line=${line%$'\r'}
    case $line in
      "UDP message sent"*) dir="->"; want=1 ;;
      "UDP message received"*) dir="<-"; want=1 ;;
      *)
        if [ "$want" = 1 ] && [ -n "${line// /}" ]; then
          printf '  %s %s\n' "$dir" "$line"
          want=0
        fi
        ;;
    esac
  done
}
