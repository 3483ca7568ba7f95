#!/usr/bin/env bash
# The main road as a system test: the same steps as scripts/demo.sh on a
# fresh emulated host, each step's document checked, then the faults a plant
# meets: a full disk during staging, a second Manager started by hand beside
# the service, power lost at several moments of an activation, and the backend
# killed while active.
# Usage: scripts/system-test.sh BIN-DIRECTORY   (CTest passes build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/road.sh
road_init "${1:-build/bin}"
trap road_cleanup EXIT

failures=0
# check DESCRIPTION DOC PYTHON-EXPRESSION: the expression over `d` must hold.
check() {
  local ok
  ok=$(python3 -c 'import json, sys
try:
    d = json.loads(sys.argv[1])
    print("yes" if eval(sys.argv[2]) else "no")
except Exception as e:
    print("no (%s)" % e)' "$2" "$3")
  if [ "$ok" = yes ]; then
    road_say "    ok: $1"
  else
    road_say "    NOT OK: $1 [$3] $ok"
    road_say "    document: $2"
    failures=$((failures + 1))
  fi
}
must() { "$@" || { road_say "    NOT OK: $* failed"; road_times; exit 1; }; }

must road_step "fresh host, Manager installed" road_host
must road_step "development enrollment" road_enroll
must road_step "Manager service" road_service
service_pid=$(road_json "$ROAD_DOC" "d['managerProcessId']")
check "status answered by the service" "$ROAD_DOC" "d['boot']['state'] == 'inactive' and d['managerProcessId'] > 0"

must road_step "stage the first package" road_stage demo-build-1
check "first release staged" "${ROAD_DOCS[stage-demo-build-1]}" \
  "d['staged'] and d['release']['manifest']['buildId'] == 'demo-build-1' and not d['servicesStarted']"
r1=$(road_release demo-build-1)

must road_step "first initialization" road_initialize demo-build-1
check "archive initialized, activation code shown once" "${ROAD_DOCS[initialize]}" \
  "d['initialization']['state'] == 'initialized' and len(d['initialization']['result']['activationCode']) == 8"
if grep -rqF "$ROAD_ADMIN_PASSWORD" "$ROAD_HOST/drives" "$ROAD_HOST/services/logs" 2>/dev/null; then
  road_say "    NOT OK: the administrator password is stored in the clear on the host"
  failures=$((failures + 1))
else
  road_say "    ok: the administrator password is nowhere in the clear on the host"
fi

must road_step "activate the first release" road_activate demo-build-1
check "activation committed" "$ROAD_DOC" "'error' not in d"
must road_step "status" road_status active-1
check "first release active with its backend" "$ROAD_DOC" \
  "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] > 0"
pid1=$(road_json "$ROAD_DOC" "d['boot']['processId']")
must road_step "endpoint and panel page" road_endpoint
check "endpoint names the running backend" "${ROAD_DOCS[endpoint]}" \
  "d['rozorizEndpoint']['processId'] == $pid1 and d['rozorizEndpoint']['buildId'] == 'demo-build-1' and d['rozorizEndpoint']['port'] > 0"
check "panel page served" "\"$ROAD_PANEL\"" "d.startswith('200 ')"

must road_step "online backup" road_backup
check "the daily backup of the running release completed" "${ROAD_DOCS[backup]}" \
  "d['automaticBackup']['state'] == 'completed' and len(d['automaticBackup']['snapshot']['sha256']) == 64 and 'failureCode' not in d['automaticBackup']"

must road_step "stage the second package" road_stage demo-build-2
r2=$(road_release demo-build-2)
check "second release is another release" "${ROAD_DOCS[stage-demo-build-2]}" "d['release']['name'] == '$r2' != '$r1'"
must road_step "activate the second release" road_activate demo-build-2
must road_step "status" road_status active-2
check "second release active" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r2'"
must road_step "rollback" road_rollback
must road_step "status" road_status rolled-back
check "first release active again" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
before_reboot=$(road_json "$ROAD_DOC" "d['boot']['processId']")

must road_step "reboot" road_reboot
must road_step "status" road_status rebooted
check "the service boots the selected release with a new backend" "$ROAD_DOC" \
  "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] not in (0, $before_reboot) and d['managerProcessId'] != $service_pid"

# ---- a full disk during staging -------------------------------------------------
full_disk() {
  local releases
  releases=$(road_path 'C:\ProgramData\Pexo')
  local before
  before=$(cd "$releases" && find releases state/cache | sort)
  road_package demo-build-3
  road_winhost free-space "$ROAD_HOST" C 4096
  local rc=0
  road_manager stage --config "$ROAD_CONFIG" --package "$ROAD_PACKAGE" || rc=$?
  road_winhost free-space "$ROAD_HOST" C clear
  road_show "$ROAD_DOC"
  check "staging refused with a coded error" "$ROAD_DOC" "$rc != 0 and d['error']['code'].startswith('rozoriz_')"
  if [ "$(cd "$releases" && find releases state/cache | sort)" = "$before" ]; then
    road_say "    ok: nothing half-written under the release root or the cache"
  else
    road_say "    NOT OK: the release root or cache changed: $(cd "$releases" && find releases state/cache | sort | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
  road_status || true
  check "the active release is unharmed" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
  road_stage demo-build-3 || true
  check "with space again the same package stages" "$ROAD_DOC" "d['staged']"
}
road_step "a full disk during staging" full_disk

# ---- a second Manager by hand ----------------------------------------------------
second_manager() {
  road_status || true
  local pid
  pid=$(road_json "$ROAD_DOC" "d['managerProcessId']")
  local rc=0
  road_manager serve --config "$ROAD_CONFIG" --private-settings "$ROAD_PRIVATE" --development-pilot || rc=$?
  road_show "$ROAD_DOC"
  check "the second serve is refused" "$ROAD_DOC" "$rc != 0 and d['error']['code'] == 'rozoriz_manager_already_running'"
  road_status || true
  check "the service is unharmed" "$ROAD_DOC" \
    "d['managerProcessId'] == $pid and d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
}
road_step "a second Manager started by hand" second_manager

# ---- power loss during an activation --------------------------------------------
# The host processes stopped by the armed durable step: "pid command" lines.
stopped_in_host() {
  python3 - "$ROAD_HOST" <<'PY'
import os, sys
entry = b"PEXO_WINHOST_ROOT=" + sys.argv[1].encode()
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        stat = open("/proc/%s/stat" % p).read()
        if stat[stat.rindex(")") + 2] != "T":
            continue
        if entry not in open("/proc/%s/environ" % p, "rb").read().split(b"\0"):
            continue
        cmd = open("/proc/%s/cmdline" % p, "rb").read().replace(b"\0", b" ").decode(errors="replace")
    except (OSError, ValueError):
        continue
    print(p, cmd[:120])
PY
}
# The project database as the stand-in keeps it: integrity, the first
# administrator, the catalog's machines and the stand-in's heartbeat row, as
# one JSON document.
project_rows() {
  python3 - "$(road_path "$ROAD_DATA_ROOT\data")/archive.sqlite" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True, timeout=10)
out = {"integrity": db.execute("PRAGMA integrity_check").fetchone()[0]}
out["admin"] = db.execute("SELECT COUNT(*) FROM auth_users WHERE username = 'admin'").fetchone()[0] == 1
out["machines"] = db.execute("SELECT COUNT(*) FROM machines").fetchone()[0]
row = db.execute("SELECT state_json FROM rozoriz_maintenance").fetchone()
out["standin"] = json.loads(row[0])["standin"] if row else None
print(json.dumps(out))
PY
}
# power_cut N: activates the release that is not active, stops the host right
# after its n-th durable step from there, cuts the power (dropping what the
# disk cache held), lets the service start on boot and recovers.
power_cut() {
  local n=$1 active target client stopped=
  road_status >/dev/null || true
  active=$(road_json "$ROAD_DOC" "d['boot']['releaseName']")
  if [ "$active" = "$r1" ]; then target=$r2; else target=$r1; fi
  road_winhost write-cache "$ROAD_HOST" on
  road_winhost stop-at-durable-step "$ROAD_HOST" "$n"
  road_say "activating $target (active: $active), armed to stop after durable step $n"
  road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" activate --config "$ROAD_CONFIG" --release "$target" \
    >"$ROAD_WORK/cut-$n.out" 2>&1 &
  client=$!
  local deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    stopped=$(stopped_in_host)
    [ -n "$stopped" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.05
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  if [ -n "$stopped" ]; then
    road_say "stopped right after the step: $stopped"
  else
    road_say "the activation ended before step $n: $(head -c 300 "$ROAD_WORK/cut-$n.out")"
  fi
  road_winhost power-loss "$ROAD_HOST" --lossy >/dev/null
  wait "$client" 2>/dev/null || true
  road_winhost write-cache "$ROAD_HOST" off
  road_say "power lost (unflushed writes dropped); host booted"
  road_wait_daemon || return 1
  road_status after-cut-$n || true
  check "after the cut the service reports a release change to settle, or a settled one" "$ROAD_DOC" \
    "d['boot']['state'] in ('recovery_required', 'active') and (d['boot']['state'] == 'active') == (d['journal']['phase'] == 'active')"
  if [ "$(road_json "$ROAD_DOC" "d['boot']['state']")" != active ]; then
    road_manager recover --config "$ROAD_CONFIG" || true
    road_say "recover: $(road_json "$ROAD_DOC" "json.dumps(d.get('error') or d['boot'])")"
    road_status || true
  fi
  local pointer
  pointer=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["releaseName"])' \
    "$(road_path 'C:\ProgramData\Pexo\releases')/current.json" 2>/dev/null || true)
  check "one consistent release runs: journal, launch pointer and backend agree" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['boot']['releaseName'] in ('$r1', '$r2') and d['boot']['processId'] > 0 and d['journal']['phase'] == 'active' and d['journal']['current']['name'] == d['boot']['releaseName'] == '$pointer'"
  sleep 1.5  # a heartbeat of the running backend
  local rows
  rows=$(project_rows 2>&1) || true
  road_show "project database: $rows"
  check "the project database is whole and holds its rows" "$rows" \
    "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1 and d['standin'] and d['standin']['buildId'] in ('demo-build-1', 'demo-build-2')"
}
# Cuts after the running backend's stop was proven and before the next one
# starts: what an activation wrote by then must settle on recover.
for n in ${PEXO_ROAD_CUT_STEPS:-12 20 28}; do
  road_step "power loss after durable step $n of an activation" power_cut "$n"
done

# ---- the backend killed while active --------------------------------------------
killed() {
  local pid
  road_status >/dev/null || true
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  kill -KILL "$pid"
  road_say "backend $pid killed"
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_manager status --config "$ROAD_CONFIG" || true
    # The lost control channel may show first; the unproven exit follows.
    if [ "$(road_json "$ROAD_DOC" "d['boot'].get('failureCode', '')")" = rozoriz_exit_unconfirmed ]; then break; fi
    sleep 0.2
  done
  road_show "$ROAD_DOC"
  check "the daemon publishes the lost backend" "$ROAD_DOC" \
    "d['boot']['state'] == 'recovery_required' and d['boot']['failureCode'] == 'rozoriz_exit_unconfirmed'"
  # An exit without a confirmed safe stop: start refuses until recover settles it.
  road_manager start --config "$ROAD_CONFIG" || true
  road_show "$ROAD_DOC"
  check "start refuses the unconfirmed exit" "$ROAD_DOC" "d['error']['code'] == 'rozoriz_exit_unconfirmed'"
  # Only an operator-confirmed abnormal recovery may restart it; this system offers none.
  road_control <<<'{"command":"recover-abnormal-plan","scope":{"projectId":"demo-project","profileId":"panel-1"}}' || true
  road_show "$ROAD_DOC"
  check "the abnormal recovery plan is blocked: not offered here" "$ROAD_DOC" \
    "'error' not in d and d['abnormalRecoveryPlan']['state'] == 'blocked' and d['abnormalRecoveryPlan']['reasonCode'] == 'rozoriz_abnormal_recovery_unavailable' and d['abnormalRecoveryPlan']['servicesStarted'] is False and d['abnormalRecoveryPlan']['plcContacted'] is False and 'selection' not in d['abnormalRecoveryPlan']"
  road_manager recover --config "$ROAD_CONFIG" || true
  road_show "$ROAD_DOC"
  check "recover does not bring it back either" "$ROAD_DOC" "'error' in d"
  road_status || true
  check "the service itself stays up, the backend still down" "$ROAD_DOC" \
    "d['managerProcessId'] > 0 and d['boot']['state'] == 'recovery_required' and d['boot'].get('processId', 0) in (0, $pid)"
}
road_step "the backend killed while active" killed

road_times
if [ "$failures" != 0 ]; then
  road_say "$failures check(s) failed; host kept at $ROAD_HOST"
  exit 1
fi
road_say "all checks passed"
