#!/usr/bin/env bash
# The Manager's software update under faults, on one fresh emulated host with
# Manager A installed signed and a release active: power cut (lossy) at
# durable steps of an update A -> B, each brought back at boot by the
# recovery service; the software worker killed during an update, before and
# after the services' stop, brought back by an explicit software-recover or
# by the next boot; the update to B then succeeding; power cut at durable
# steps of the recovery service's alignment to B, brought back by the
# reviewed alignment sent again; and the alignment then succeeding.
# Usage: scripts/system-faults-software.sh BIN-DIRECTORY   (CTest passes build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/road.sh
ROAD_DISCARD=1
road_init "${1:-build/bin}"
trap road_cleanup EXIT

must road_step "fresh host, Manager A signed in its release directory" road_host
must road_step "installation request" road_request
must road_step "signed installation" road_install
must road_step "stage a release" road_stage demo-build-1
must road_step "first initialization" road_initialize demo-build-1
must road_step "activate the release" road_activate demo-build-1
must road_step "status" road_status active
r1=$(road_release demo-build-1)
check "the release is active with its backend" "$ROAD_DOC" \
  "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] > 0"
version_a=$ROAD_VERSION_A
version_b=0.47.31
exe_a=$ROAD_MANAGER_EXE
must road_software_status
sha_a=$(road_json "$ROAD_DOC" "d['current']['sha256']")
must road_inbox_release b "$ROAD_BIN/pexo-runtime-manager-next.exe" "$version_b"
road_say "Manager B $version_b signed, its archive in the inbox: $ROAD_ARCHIVE_b"

data=$(road_path "$ROAD_STATE\\data")
# phase_of FILE: the pending phase of the software state, or the phase of the
# recovery alignment checkpoint; "none" without one.
phase_of() {
  python3 - "$data/$1" <<'PY'
import json, sys
try:
    d = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    d = {}
print(d["phase"] if "phase" in d else (d.get("pending") or {}).get("phase", "none"))
PY
}
# The moment to stop at: CUT_FILE shows CUT_PHASE and the process that made
# the step runs CUT_WHO.
at_moment() {
  [ "$(phase_of "$CUT_FILE")" = "$CUT_PHASE" ] &&
    tr '\0' ' ' <"/proc/${ROAD_CUT_STOPPED%% *}/cmdline" 2>/dev/null | grep -q -- "$CUT_WHO"
}
# The boot guard the recovery service wrote, as a JSON document.
boot_guard() { cat "$data/software-boot-windows.json" 2>/dev/null || echo '{}'; }
# The status with the backend's process checked alive; the project database's rows.
release_running() {
  local pid
  if ! road_wait_daemon; then
    road_say "services: $(road_winhost service "$ROAD_HOST" query | tr '\n' ' ')"
    road_say "processes: $(road_winhost ps "$ROAD_HOST" | tr '\n' ' ')"
  fi
  road_status >/dev/null || true
  if [ "$(road_json "$ROAD_DOC" "d['boot'].get('failureCode', '')")" = rozoriz_exit_unconfirmed ]; then
    # The power took the running backend with it: its exit is confirmed by
    # the operator's abnormal recovery.
    road_say "the backend's exit is unconfirmed; the operator confirms an abnormal recovery"
    road_abnormal_plan >/dev/null || true
    road_recover_abnormal >/dev/null || true
  fi
  road_wait_active 120 || return 1
  road_status >/dev/null || return 1
  pid=$(road_json "$ROAD_DOC" "d['boot'].get('processId', 0)")
  check "the release is active again with a running backend" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] > 0 and $(kill -0 "$pid" 2>/dev/null && echo True || echo False)"
  sleep 1.5  # a heartbeat of the running backend
  local rows
  rows=$(road_project_rows 2>&1) || true
  road_show "project database: $rows"
  check "the project database is whole and holds its rows" "$rows" \
    "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1 and d['standin'] and d['standin']['buildId'] == 'demo-build-1'"
}
# rolled_back_to_a TASK-ID CODE: the software runs A with nothing pending, the
# task TASK-ID is closed with the failure CODE and a rolled-back result, the
# services run A's executable.
rolled_back_to_a() {
  road_wait_software_settled 180 || true
  local answer=$ROAD_DOC
  road_show "software status: $(road_json "$answer" "json.dumps({'current': d['software']['current']['version'], 'pending': d['software'].get('pending'), 'task': d.get('softwareTask')})" 2>/dev/null || printf '%s' "$answer")"
  check "the Manager runs A again with nothing pending" "$answer" \
    "d['software']['current']['version'] == '$version_a' and d['software']['current']['sha256'] == '$sha_a' and not d['software'].get('pending')"
  check "the task is closed with its outcome: rolled back, $2" "$answer" \
    "d['softwareTask']['requestId'] == '$1' and d['softwareTask']['phase'] == 'complete' and d['softwareTask']['error']['code'] == '$2' and d['softwareTask']['result']['rolledBack'] and not d['softwareTask']['result']['updated'] and d['softwareTask']['result']['health']['version'] == '$version_a'"
  check "the Manager service runs A's executable" "$(road_json_text "$(road_service_exe "$ROAD_SERVICE")")" "d == '$exe_a'"
  release_running
}

# ---- 1. power cut at durable steps of an update A -> B ------------------------------
# update_cut PHASE WHO: the update is cut right after the durable step of the
# process running WHO at which the pending operation shows PHASE: "prepared"
# (recorded, the services still run A), "stopped" (the stop proven, nothing
# selected) and "starting" (B's Manager starting on the switched services,
# its health not yet confirmed).
update_cut() {
  local id request
  id=$(road_uuid)
  request=$(road_update_request b "$id" "$sha_a") || return 1
  road_say "update A -> B (task $id), cut at the pending phase $1 on a step of $2"
  CUT_INPUT=$request CUT_WHEN=at_moment CUT_FILE=software-state.json CUT_PHASE=$1 CUT_WHO=$2 \
    road_cut_when "$ROAD_WORK/update-cut-$1.out" road_device_proxy || return 1
  road_say "power lost (unflushed writes dropped); host booted"
  rolled_back_to_a "$id" manager_software_boot_recovered
  check "the boot guard is complete" "$(boot_guard)" "d['phase'] == 'complete'"
}
step "power loss in an update A -> B: operation recorded, services running" update_cut prepared software-worker-windows
step "power loss in an update A -> B: services stopped, nothing switched" update_cut stopped software-worker-windows
step "power loss in an update A -> B: B starting, its health unconfirmed" update_cut starting " serve"

# ---- 2. the software worker killed during an update ---------------------------------
# kill_worker_at PHASE REQUEST: the update REQUEST is held right after the
# worker's durable step at which the pending operation shows PHASE, the
# worker is killed and the host released.
kill_worker_at() {
  local phase=$1 request=$2 worker p
  CUT_INPUT=$request CUT_WHEN=at_moment CUT_FILE=software-state.json CUT_PHASE=$phase CUT_WHO=software-worker-windows \
    road_hold_when "$ROAD_WORK/worker-kill-$phase.out" road_device_proxy || true
  road_say "held after durable step $ROAD_CUT_STEPS ($ROAD_CUT_STOPPED); pending phase $(phase_of software-state.json)"
  worker=$(for p in $(pgrep -f -- 'software-worker-windows' || true); do
             grep -qz "^PEXO_WINHOST_ROOT=$ROAD_HOST\$" /proc/"$p"/environ 2>/dev/null && echo "$p"; done)
  if [ -n "$worker" ]; then
    kill -KILL $worker
    road_say "software worker $worker killed (SIGKILL)"
  fi
  check "a software worker was running and was killed" "$(road_json_text "$worker")" "d.strip().isdigit()"
  for p in $(printf '%s\n' "$ROAD_CUT_STOPPED" | awk '{ print $1 }'); do kill -CONT "$p" 2>/dev/null || true; done
  road_winhost write-cache "$ROAD_HOST" off
  # The device client would wait for the task to its own limit.
  for p in $(pgrep -f -- 'device-proxy-windows' || true); do
    grep -qz "^PEXO_WINHOST_ROOT=$ROAD_HOST\$" /proc/"$p"/environ 2>/dev/null && kill -KILL "$p"
  done
  wait "$ROAD_CUT_CLIENT" 2>/dev/null || true
}

# Killed before the stop (the services run A): another update is refused while
# the dead worker's task is open; an explicit software-recover closes it as
# interrupted and restores A.
worker_killed_before_stop() {
  local id request refused recover rc=0
  id=$(road_uuid)
  request=$(road_update_request b "$id" "$sha_a") || return 1
  kill_worker_at prepared "$request"
  road_software_answer || true
  check "the update is left pending with its task open" "$ROAD_DOC" \
    "d['software'].get('pending') and d['softwareTask']['requestId'] == '$id' and d['softwareTask']['phase'] != 'complete'"
  refused=$(road_uuid)
  road_device_request "$(road_update_request b "$refused" "$sha_a")" || rc=$?
  road_show "another update: $(printf '%s' "$ROAD_DOC" | head -c 400)"
  check "another update is refused while the dead worker's task is open" \
    "{\"rc\": $rc, \"text\": $(road_json_text "$ROAD_DOC")}" "d['rc'] != 0 and 'error' in d['text']"
  recover=$(road_uuid)
  rc=0
  road_device_request "{\"formatVersion\":1,\"projectId\":\"demo-project\",\"profileId\":\"panel-1\",\"requestId\":\"$recover\",\"operation\":\"software-recover\"}" || rc=$?
  road_show "software-recover: $(printf '%s' "$ROAD_DOC" | head -c 600)"
  check "software-recover restores A" "$ROAD_DOC" \
    "'error' not in d and d['softwareResult']['rolledBack'] and not d['softwareResult']['updated'] and d['softwareResult']['health']['version'] == '$version_a'"
  road_control <<<"{\"command\":\"software-task-status\",\"requestId\":\"$recover\",\"taskId\":\"$id\"}" || true
  check "the killed worker's task is closed as interrupted" "$ROAD_DOC" \
    "d['softwareTask']['phase'] == 'complete' and d['softwareTask']['error']['code'] == 'manager_software_worker_interrupted'"
  road_wait_software_settled 120 || true
  check "the Manager runs A again with nothing pending" "$ROAD_DOC" \
    "d['software']['current']['sha256'] == '$sha_a' and not d['software'].get('pending') and d['softwareTask']['requestId'] == '$recover'"
  check "the Manager service runs A's executable" "$(road_json_text "$(road_service_exe "$ROAD_SERVICE")")" "d == '$exe_a'"
  release_running
}
step "the software worker killed before the services' stop" worker_killed_before_stop

# Killed after the stop (nothing runs): the next boot rolls the update back.
worker_killed_after_stop() {
  local id request
  id=$(road_uuid)
  request=$(road_update_request b "$id" "$sha_a") || return 1
  kill_worker_at stopped "$request"
  road_say "services: $(road_winhost service "$ROAD_HOST" query | tr '\n' ' ')"
  road_winhost reboot "$ROAD_HOST" >/dev/null
  road_say "host rebooted"
  rolled_back_to_a "$id" manager_software_boot_recovered
  check "the boot guard is complete" "$(boot_guard)" "d['phase'] == 'complete'"
}
step "the software worker killed after the services' stop, then a reboot" worker_killed_after_stop

# ---- 4. nothing left blocking: the update to B ---------------------------------------
must road_step "the Manager updates itself to B" road_update
check "B updated without a roll-back, the release still active" "${ROAD_DOCS[update]}" \
  "'error' not in d and d['softwareResult']['updated'] and not d['softwareResult']['rolledBack'] and d['softwareResult']['health']['version'] == '$version_b' and d['boot']['state'] == 'active'"
check "the Manager runs B; the recovery service still runs A" "${ROAD_DOCS[software]}" \
  "d['current']['version'] == '$version_b' and d['recovery']['version'] == '$version_a' and not d['recovery']['matchesCurrent']"
sha_b=$(road_json "${ROAD_DOCS[software]}" "d['current']['sha256']")
exe_b=$(road_service_exe "$ROAD_SERVICE")

# ---- 3. power cut at durable steps of the recovery service's alignment ------------
# align_cut PHASE: the alignment is cut right after the worker's durable step
# at which the checkpoint shows PHASE: "selecting" (the three services
# stopped with proof, the recovery service's command line being switched to
# B). A cut while the backend still runs leaves its exit unconfirmed, which
# the observe-only Manager cannot settle; that road is not taken here.
align_cut() {
  local id request again rc=0
  id=$(road_uuid)
  request=$(road_refresh_request "$id") || return 1
  road_say "alignment of the recovery service to B (task $id), cut at the checkpoint's phase $1"
  CUT_INPUT=$request CUT_WHEN=at_moment CUT_FILE=recovery-refresh.json CUT_PHASE=$1 CUT_WHO=software-worker-windows \
    road_cut_when "$ROAD_WORK/align-cut-$1.out" road_device_proxy || return 1
  road_say "power lost (unflushed writes dropped); host booted"
  road_wait_daemon || true
  local deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ] && [ "$(road_json "$(boot_guard)" "d.get('phase', '')")" = prepared ]; do sleep 0.5; done
  road_show "boot guard: $(boot_guard | tr -d '\n ')"
  check "the recovery service found the alignment's worker gone" "$(boot_guard)" \
    "d['phase'] == 'failed' and d['failure']['code'] == 'manager_recovery_alignment_interrupted'"
  road_status >/dev/null || true
  check "the Manager serves observe-only: no backend started" "$ROAD_DOC" "d['boot'].get('processId', 0) == 0"
  # The way back: the same review sent again under a new request id.
  again=$(road_uuid)
  road_device_request "$(road_json "$request" "json.dumps(dict(d, requestId='$again'))")" || rc=$?
  road_show "the reviewed alignment sent again: $(printf '%s' "$ROAD_DOC" | head -c 600)"
  check "the interrupted alignment is restored" "$ROAD_DOC" \
    "'error' not in d and d['softwareResult']['rolledBack'] and not d['softwareResult']['updated'] and d['softwareResult']['health']['version'] == '$version_b'"
  road_control <<<"{\"command\":\"software-task-status\",\"requestId\":\"$again\",\"taskId\":\"$id\"}" || true
  check "the cut alignment's task is closed as interrupted" "$ROAD_DOC" \
    "d['softwareTask']['phase'] == 'complete' and d['softwareTask']['error']['code'] == 'manager_software_worker_interrupted'"
  road_wait_software_settled 120 || true
  check "the Manager still runs B, the recovery service A, nothing pending" "$ROAD_DOC" \
    "d['software']['current']['sha256'] == '$sha_b' and d['software']['recovery']['version'] == '$version_a' and not d['software'].get('pending')"
  check "the recovery service runs A's executable, the Manager B's" \
    "$(road_json_text "$(road_service_exe PexoRozorizManagerRecovery) $(road_service_exe "$ROAD_SERVICE")")" "d == '$exe_a $exe_b'"
  check "the boot guard is complete" "$(boot_guard)" "d['phase'] == 'complete'"
  release_running
}
step "power loss in the recovery service's alignment: services stopped, B being selected" align_cut selecting

must road_step "the recovery service aligned to B" road_align
check "the refresh changed no Manager release" "${ROAD_DOCS[align]}" \
  "'error' not in d and not d['softwareResult']['updated'] and not d['softwareResult']['rolledBack']"
check "the recovery service runs B" "${ROAD_DOCS[software]}" \
  "d['recovery']['version'] == '$version_b' and d['recovery']['matchesCurrent'] and d['current']['version'] == '$version_b'"
step "status on B" release_running

road_verdict
