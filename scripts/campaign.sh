#!/usr/bin/env bash
# A seeded random fault campaign on a fresh emulated host: the signed
# installation, two releases of the stand-in backend staged and the first
# active, then rounds. Each round picks an operation (an activation of the
# release that is not active, or a rollback), a durable step of the host
# (the recovery service's heartbeat aside) and a fault at that step: SIGKILL
# of the process that made it, SIGKILL of another process of the host, or a
# plain or lossy power cut. Then the way back: the Manager service started
# if it is gone, `recover` for an interrupted operation, the operator's
# confirmed abnormal recovery for a backend whose exit is unproven, `start`
# for a stopped one. Every round must end with one release running that the
# journal, the launch pointer and the backend agree on, and the project
# database whole with its rows.
#
# Usage: scripts/campaign.sh BIN-DIRECTORY [ROUNDS (4)] [SEED (random)]
# A failing round prints the command that replays it alone.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/road.sh
ROAD_DISCARD=1
road_init "${1:-build/bin}"
trap road_cleanup EXIT
rounds=${2:-4}
seed=${3:-$(( (RANDOM << 15) | RANDOM ))}
road_say "campaign: $rounds round(s) from seed $seed"

must() { "$@" >"$ROAD_WORK/setup.log" 2>&1 || { cat "$ROAD_WORK/setup.log"; road_fail "set-up: $*"; exit 1; }; }
must road_host
must road_request
must road_install
must road_stage demo-build-1
must road_initialize demo-build-1
must road_stage demo-build-2
must road_activate demo-build-1
must road_activate demo-build-2
r1=$(road_release demo-build-1)
r2=$(road_release demo-build-2)
road_say "host at $ROAD_HOST: $r2 active after $r1"

# The processes of the host but the pid given and the SCM's own monitors
# (they play the operating system): the candidates of "kill another".
host_pids() {
  road_winhost ps "$ROAD_HOST" | awk -v skip="$1" 'NR > 1 && $1 != skip && $3 != "pexo-scm-monitor" { print $1 }'
}
recovery_pid() {
  road_winhost service "$ROAD_HOST" query PexoRozorizManagerRecovery | sed -n 's/.* pid=\([0-9]*\) .*/\1/p'
}

# The way back after a fault: at most six moves, each chosen by what status
# says. Leaves the last status in ROAD_DOC; fails when nothing settles.
way_back() {
  local move state code deadline=$((SECONDS + 15))
  # A host that lost its power boots the service on its own.
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_manager status --config "$ROAD_CONFIG" 2>/dev/null &&
      [ "$(road_json "$ROAD_DOC" "d.get('managerProcessId', 0)")" != 0 ] && break
    sleep 0.2
  done
  for move in 1 2 3 4 5 6; do
    if ! road_manager status --config "$ROAD_CONFIG" 2>/dev/null ||
       [ "$(road_json "$ROAD_DOC" "d.get('managerProcessId', 0)")" = 0 ]; then
      road_say "    the Manager does not answer: the operator starts its service"
      road_winhost service "$ROAD_HOST" start "$ROAD_SERVICE" >/dev/null 2>&1 || true
      road_wait_daemon >/dev/null || return 1
      continue
    fi
    state=$(road_json "$ROAD_DOC" "d['boot']['state']")
    code=$(road_json "$ROAD_DOC" "d['boot'].get('failureCode', '')")
    case $state/$code in
      active/*)
        [ "$(road_json "$ROAD_DOC" "d['journal']['phase']")" = active ] && return 0
        sleep 1 ;;
      recovery_required/rozoriz_exit_unconfirmed | recovery_required/rozoriz_recovery_stop_unconfirmed)
        road_say "    $code: the operator confirms an abnormal recovery"
        road_abnormal_plan >/dev/null || true
        if [ "$(road_json "$ROAD_DOC" "d['abnormalRecoveryPlan']['state']")" = available ]; then
          road_recover_abnormal >/dev/null || true
        else
          sleep 2
        fi ;;
      recovery_required/*)
        road_say "    ${code:-recovery required}: recover"
        road_manager recover --config "$ROAD_CONFIG" >/dev/null 2>&1 || true ;;
      *)
        road_say "    $state${code:+ ($code)}: start"
        road_manager start --config "$ROAD_CONFIG" >/dev/null 2>&1 || sleep 1 ;;
    esac
  done
  road_manager status --config "$ROAD_CONFIG" 2>/dev/null || true
  [ "$(road_json "$ROAD_DOC" "d['boot']['state']")" = active ]
}

failed=0
for round in $(seq 1 "$rounds"); do
  round_seed=$(( seed + round - 1 ))
  RANDOM=$round_seed
  ops=(activate rollback)
  faults=(kill-stopped kill-other power-cut power-cut-lossy)
  op=${ops[RANDOM % ${#ops[@]}]}
  fault=${faults[RANDOM % ${#faults[@]}]}
  n=$(( RANDOM % 40 + 1 ))
  road_manager status --config "$ROAD_CONFIG" >/dev/null 2>&1 || true
  active=$(road_json "$ROAD_DOC" "d['boot'].get('releaseName', '')")
  # A rollback needs a release to go back to.
  [ "$(road_json "$ROAD_DOC" "bool(d['journal'].get('previous'))")" = True ] || op=activate
  target=$r2
  [ "$active" = "$r2" ] && target=$r1
  road_say ""
  road_say "== round $round (seed $round_seed): $op (active $active), $fault after durable step $n"
  t0=$SECONDS
  if [ "$op" = activate ]; then
    cmd=(activate --config "$ROAD_CONFIG" --release "$target")
  else
    cmd=(rollback --config "$ROAD_CONFIG")
  fi
  road_winhost write-cache "$ROAD_HOST" on
  rec=$(recovery_pid)
  road_winhost stop-at-durable-step "$ROAD_HOST" "$n" ${rec:+--except "$rec"}
  road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" "${cmd[@]}" >"$ROAD_WORK/round-$round.out" 2>&1 &
  client=$!
  stopped=
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    stopped=$(road_stopped_in_host | head -1 | cut -d" " -f1)
    [ -n "$stopped" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.05
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  if [ -z "$stopped" ]; then
    road_say "    the operation ended before step $n: $(head -c 300 "$ROAD_WORK/round-$round.out" | tr '\n' ' ')"
    road_winhost write-cache "$ROAD_HOST" off
  else
    road_say "    stopped after step $n: $stopped $(tr '\0' ' ' </proc/"$stopped"/cmdline 2>/dev/null | cut -c1-100)"
    case $fault in
      kill-stopped)
        kill -KILL "$stopped" 2>/dev/null || true
        road_winhost write-cache "$ROAD_HOST" off ;;
      kill-other)
        mapfile -t others < <(host_pids "$stopped")
        if [ "${#others[@]}" -gt 0 ]; then
          victim=${others[RANDOM % ${#others[@]}]}
          road_say "    killed $victim $(tr '\0' ' ' </proc/"$victim"/cmdline 2>/dev/null | cut -c1-100)"
          kill -KILL "$victim" 2>/dev/null || true
        fi
        kill -CONT "$stopped" 2>/dev/null || true
        road_winhost write-cache "$ROAD_HOST" off ;;
      power-cut)
        road_winhost power-loss "$ROAD_HOST" >/dev/null
        road_winhost write-cache "$ROAD_HOST" off ;;
      power-cut-lossy)
        road_winhost power-loss "$ROAD_HOST" --lossy >/dev/null
        road_winhost write-cache "$ROAD_HOST" off ;;
    esac
  fi
  wait "$client" 2>/dev/null || true
  ok=1
  way_back || ok=0
  pointer=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["releaseName"])' \
    "$(road_path "$ROAD_RELEASES")/current.json" 2>/dev/null || true)
  consistent=$(road_json "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot'].get('processId', 0) > 0 and d['journal']['phase'] == 'active' and d['journal']['current']['name'] == d['boot']['releaseName'] == '$pointer' and d['boot']['releaseName'] in ('$r1', '$r2')" 2>/dev/null || echo False)
  [ "$consistent" = True ] || ok=0
  rows=$(road_project_rows 2>&1) || true
  [ "$(road_json "$rows" "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1" 2>/dev/null || echo False)" = True ] || ok=0
  if [ "$ok" = 1 ]; then
    road_say "    ok after $((SECONDS - t0)) s: $(road_json "$ROAD_DOC" "d['boot']['releaseName']") active, journal and pointer agree; database $rows"
  else
    road_say "    ROUND FAILED: status $(printf '%s' "$ROAD_DOC" | head -c 700)"
    road_say "    pointer $pointer; database $rows"
    road_say "    replay: bash scripts/campaign.sh $ROAD_BIN 1 $round_seed"
    failed=$((failed + 1))
    break
  fi
done
road_say ""
if [ "$failed" != 0 ]; then
  road_say "campaign failed; host kept at $ROAD_WORK"
  exit 1
fi
road_say "campaign: $rounds round(s) from seed $seed ended consistent"
