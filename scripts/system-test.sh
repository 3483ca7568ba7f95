#!/usr/bin/env bash
# The main road as a system test: the same steps as scripts/demo.sh on a
# fresh emulated host, each step's document checked, then the faults a plant
# meets: the backend killed while active, a full disk during staging, and a
# second Manager started by hand beside the service.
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

# ---- the backend killed while active --------------------------------------------
killed() {
  local pid
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  kill -KILL "$pid"
  road_say "backend $pid killed"
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_manager status --config "$ROAD_CONFIG" || true
    if [ "$(road_json "$ROAD_DOC" "d['boot']['state']")" != active ]; then break; fi
    sleep 0.2
  done
  road_show "$ROAD_DOC"
  check "the daemon publishes the lost backend" "$ROAD_DOC" \
    "d['boot']['state'] == 'recovery_required' and d['boot']['failureCode'] == 'rozoriz_exit_unconfirmed'"
  # An exit without a confirmed safe stop: start refuses until recover settles it.
  road_manager start --config "$ROAD_CONFIG" || true
  road_show "$ROAD_DOC"
  check "start refuses the unconfirmed exit" "$ROAD_DOC" "d['error']['code'] == 'rozoriz_exit_unconfirmed'"
  road_status || true
  check "the service itself stays up" "$ROAD_DOC" "d['managerProcessId'] > 0 and d['boot']['state'] == 'recovery_required'"
}
road_step "the backend killed while active" killed

road_times
if [ "$failures" != 0 ]; then
  road_say "$failures check(s) failed; host kept at $ROAD_HOST"
  exit 1
fi
road_say "all checks passed"
