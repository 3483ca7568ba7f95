#!/usr/bin/env bash
# The main road as a system test: the same steps as scripts/demo.sh on a
# fresh emulated host (the signed installation with its recovery service, the
# operator's viewer, host control, the Manager's update and the recovery
# service's alignment), each step's document checked, then the faults a plant
# meets: a full disk during staging, a second Manager started by hand beside
# the service, power lost at several moments of an activation, the backend
# killed while active and power cut while it runs (each brought back by an
# operator-confirmed abnormal recovery), power cut at durable steps of that
# recovery, and a start while a state restore is unfinished.
# Usage: scripts/system-test.sh BIN-DIRECTORY   (CTest passes build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/road.sh
ROAD_DISCARD=1
road_init "${1:-build/bin}"
trap road_cleanup EXIT


must road_step "fresh host, the Manager's executable in its release directory" road_host
must road_step "installation request" road_request
must road_step "signed installation" road_install
service_pid=$(road_json "$ROAD_DOC" "d['managerProcessId']")
check "status answered by the service" "$ROAD_DOC" "d['boot']['state'] == 'inactive' and d['managerProcessId'] > 0"
check "Manager A installed signed with its recovery service, the desktop and host control" "${ROAD_DOCS[install]}" \
  "d['installed'] and d['recoveryServiceEnabled'] and d['serviceEnabled'] and d['desktopChanged'] and d['hostControlEnabled']"
services=$(road_winhost service "$ROAD_HOST" query | python3 -c 'import json, sys; print(json.dumps({l.split()[0]: l.split()[1] for l in sys.stdin}))')
check "the Manager and the recovery service run; the backend's service waits for the Manager" "$services" \
  "d == {'PexoRozorizManager': 'state=running', 'PexoRozorizManagerRecovery': 'state=running', 'PexoRozorizBackend': 'state=stopped'}"
must road_step "the operator's logon" road_logon

must road_step "stage the first package" road_stage demo-build-1
check "first release staged" "${ROAD_DOCS[stage-demo-build-1]}" \
  "d['staged'] and d['release']['manifest']['buildId'] == 'demo-build-1' and not d['servicesStarted']"
r1=$(road_release demo-build-1)

must road_step "first initialization" road_initialize demo-build-1
check "archive initialized, activation code shown once" "${ROAD_DOCS[initialize]}" \
  "d['initialization']['state'] == 'initialized' and len(d['initialization']['result']['activationCode']) == 8"
check "after the initialization the published state is the observed one" "${ROAD_DOCS[initialize]}" \
  "d['boot']['state'] == 'inactive'"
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
must road_step "the viewer shows the active release" road_viewer_shows demo-build-1
check "the viewer's renderer is the release's, on the backend's pipe, supervised" "${ROAD_DOCS[viewer-demo-build-1]}" \
  "d['program'] == 'pexo-hmi.exe' and '\\\\releases\\\\$r1\\\\bin\\\\' in d['commandLine'] and '--backend-pipe' in d['commandLine'] and d['commandLine'].endswith('--supervised')"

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

must road_step "an IPv4 change nobody confirms" road_network_unconfirmed
check "the change was in place and pending, with its expiry" "${ROAD_DOCS[network-apply]}" \
  "d['success'] and d['result']['transaction']['state'] == 'pending' and d['result']['transaction']['expiresAt'] > d['result']['transaction']['startedAt']"
check "at its expiry nothing is pending and the adapter is as it was" "{\"doc\": ${ROAD_DOCS[network-rolled-back]}, \"adapter\": \"$(road_adapter)\"}" \
  "d['doc']['success'] and d['doc']['result']['transaction'] is None and d['adapter'] == 'active 10.0.0.9, persistent 10.0.0.9'"
must road_step "an IPv4 change confirmed" road_network_confirmed
check "the confirmed change stays" "{\"doc\": ${ROAD_DOCS[network-confirmed]}, \"adapter\": \"$(road_adapter)\"}" \
  "d['doc']['success'] and d['doc']['result']['transaction']['state'] == 'confirmed' and d['adapter'] == 'active 10.0.0.51, persistent 10.0.0.51'"

must road_step "the Manager updates itself to B" road_update
check "B updated without a roll-back, the release still active" "${ROAD_DOCS[update]}" \
  "'error' not in d and d['softwareResult']['updated'] and not d['softwareResult']['rolledBack'] and d['softwareResult']['health']['version'] == '0.47.31' and d['boot']['state'] == 'active'"
check "the Manager runs B, A kept as previous; the recovery service still runs A" "${ROAD_DOCS[software]}" \
  "d['current']['version'] == '0.47.31' and d['previous']['version'] == '$ROAD_VERSION_A' and d['recovery']['version'] == '$ROAD_VERSION_A' and not d['recovery']['matchesCurrent'] and d['recovery']['compatible']"
must road_step "the recovery service aligned to B" road_align
check "the refresh changed no Manager release" "${ROAD_DOCS[align]}" \
  "'error' not in d and not d['softwareResult']['updated'] and not d['softwareResult']['rolledBack']"
check "the recovery service runs B" "${ROAD_DOCS[software]}" \
  "d['recovery']['version'] == '0.47.31' and d['recovery']['matchesCurrent'] and d['recovery']['sha256'] == d['current']['sha256']"
must road_step "status on B" road_status on-b
check "the first release still active under B" "$ROAD_DOC" \
  "d['managerVersion'] == '0.47.31' and d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
before_reboot=$(road_json "$ROAD_DOC" "d['boot']['processId']")
service_pid=$(road_json "$ROAD_DOC" "d['managerProcessId']")

must road_step "reboot" road_reboot
must road_step "status" road_status rebooted
check "the service boots the selected release with a new backend" "$ROAD_DOC" \
  "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] not in (0, $before_reboot) and d['managerProcessId'] != $service_pid"

must road_step "a reboot asked by the backend" road_host_reboot
check "the backend's request was taken" "${ROAD_DOCS[host-reboot]}" "len(d['requestId']) == 36"
check "the host's power log shows one reboot" "\"$(tr '\n' ' ' <"$ROAD_HOST/power/log")\"" "d.split() == ['reboot']"
must road_step "status" road_status host-rebooted
check "after the backend's reboot the selected release runs again" "$ROAD_DOC" \
  "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['managerVersion'] == '0.47.31'"

# The release root and the Manager's package cache, as one listing.
release_listing() { find "$(road_path "$ROAD_RELEASES")" "$(road_path "$ROAD_STATE\\cache")" | sort; }
# stage_refused DESCRIPTION LISTING: stages ROAD_PACKAGE, which must be refused
# with a coded error, the release root and cache still as LISTING.
stage_refused() {
  local rc=0
  road_manager stage --config "$ROAD_CONFIG" --package "$ROAD_PACKAGE" || rc=$?
  road_show "$ROAD_DOC"
  check "$1" "$ROAD_DOC" "$rc != 0 and d['error']['code'].startswith('rozoriz_')"
  if [ "$(release_listing)" = "$2" ]; then
    road_say "    ok: nothing half-written under the release root or the cache"
  else
    road_say "    NOT OK: the release root or cache changed: $(release_listing | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
}

# ---- a full disk during staging -------------------------------------------------
full_disk() {
  local before
  before=$(release_listing)
  road_package demo-build-3
  road_winhost free-space "$ROAD_HOST" C 4096
  stage_refused "staging refused with a coded error" "$before"
  road_winhost free-space "$ROAD_HOST" C clear
  road_status || true
  check "the active release is unharmed" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
  road_stage demo-build-3 || true
  check "with space again the same package stages" "$ROAD_DOC" "d['staged']"
}
road_step "a full disk during staging" full_disk

# ---- a second Manager by hand ----------------------------------------------------
# A production Manager serves only as the SCM's LocalSystem service: one
# started by hand from a console, as SYSTEM with the installation's own
# paths, is refused before it touches anything, and the service runs on.
second_manager() {
  road_status || true
  local pid
  pid=$(road_json "$ROAD_DOC" "d['managerProcessId']")
  local rc=0
  road_manager serve --config "$ROAD_CONFIG" --private-settings "$ROAD_PRIVATE" || rc=$?
  road_show "$ROAD_DOC"
  check "the serve by hand is refused" "$ROAD_DOC" \
    "$rc != 0 and d['error']['message'] == 'production Windows Manager must start through its SYSTEM SCM service'"
  road_status || true
  check "the service is unharmed" "$ROAD_DOC" \
    "d['managerProcessId'] == $pid and d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
}
road_step "a second Manager started by hand" second_manager

# ---- tampered inputs --------------------------------------------------------------
# A package and a Manager update archive altered after signing are refused
# with nothing changed: the release root and cache, the software state and
# the services stay as they were.
tampered_inputs() {
  local before rc=0 software inbox
  before=$(release_listing)
  road_package demo-build-5 || return 1
  inbox="$(road_path "$ROAD_INBOX")/${ROAD_PACKAGE##*\\}"
  python3 - "$inbox" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[len(b) // 2] ^= 0x01
open(sys.argv[1], "wb").write(bytes(b))
PY
  stage_refused "a tampered package is refused with a coded error" "$before"

  road_software_status || true
  software=$ROAD_DOC
  road_signed_release c "$ROAD_BIN/pexo-runtime-manager-next.exe" 0.47.32 || return 1
  local archive=$ROAD_ARCHIVE_c
  python3 - "$ROAD_WORK/release-c/$archive" "$(road_path "$ROAD_INBOX")/$archive" <<'PY'
import sys
b = bytearray(open(sys.argv[1], "rb").read())
b[len(b) // 3] ^= 0x01
open(sys.argv[2], "wb").write(bytes(b))
PY
  road_winhost sd "$ROAD_HOST" set "$ROAD_INBOX\\$archive" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)' || return 1
  local request
  request=$(road_update_request c 5e4d3c2b-1a09-4f8e-9d7c-6b5a4f3e2d1c "$(road_json "$software" "d['current']['sha256']")")
  rc=0
  road_device_request "$request" || rc=$?
  road_show "$(printf '%s' "$ROAD_DOC" | head -c 600)"
  check "a tampered update archive is refused" "{\"rc\": $rc, \"text\": $(road_json_text "$ROAD_DOC")}" \
    "d['rc'] != 0 or 'error' in d['text']"
  road_software_status || true
  check "the Manager's software is unchanged" "{\"before\": $software, \"after\": $ROAD_DOC}" \
    "d['after']['current'] == d['before']['current'] and d['after']['recovery']['sha256'] == d['before']['recovery']['sha256'] and 'pending' not in d['after']"
  road_status || true
  check "the active release is unharmed" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1'"
}
road_step "tampered package and update archive" tampered_inputs

# ---- a full disk during a software staging ---------------------------------------
# The Manager's update archive (about 20 MB) is staged on a disk that has no
# room left for it: refused, the software unchanged. The disk keeps 1 MiB for
# what the services write meanwhile (the backend's logs alone fill 64 KiB in
# a quarter of a minute): a disk too full for the task's own records is
# another fault.
full_disk_software() {
  local rc=0 software
  road_software_status || true
  software=$ROAD_DOC
  cp "$ROAD_WORK/release-c/$ROAD_ARCHIVE_c" "$(road_path "$ROAD_INBOX")/$ROAD_ARCHIVE_c" || return 1
  local request
  request=$(road_update_request c 6f5e4d3c-2b1a-4098-8e7d-6c5b4a3f2e1d "$(road_json "$software" "d['current']['sha256']")")
  road_winhost capacity "$ROAD_HOST" C room 1048576 >/dev/null || return 1
  rc=0
  road_device_request "$request" || rc=$?
  road_winhost capacity "$ROAD_HOST" C clear >/dev/null
  road_show "$(printf '%s' "$ROAD_DOC" | head -c 600)"
  check "the update is refused on a full disk" "{\"rc\": $rc, \"text\": $(road_json_text "$ROAD_DOC")}" \
    "d['rc'] != 0 or 'error' in d['text']"
  road_wait_daemon || true
  road_software_status || true
  check "the Manager's software is unchanged" "{\"before\": $software, \"after\": $ROAD_DOC}" \
    "d['after']['current'] == d['before']['current'] and d['after']['recovery']['sha256'] == d['before']['recovery']['sha256'] and 'pending' not in d['after']"
  rm -f "$(road_path "$ROAD_INBOX")/$ROAD_ARCHIVE_c"
}
road_step "a full disk during a software staging" full_disk_software

# ---- power loss during an activation --------------------------------------------
# power_cut N: activates the release that is not active, stops the host right
# after its n-th durable step from there, cuts the power (dropping what the
# disk cache held), lets the service start on boot and recovers.
power_cut() {
  local n=$1 active target
  road_status >/dev/null || true
  active=$(road_json "$ROAD_DOC" "d['boot']['releaseName']")
  if [ "$active" = "$r1" ]; then target=$r2; else target=$r1; fi
  road_say "activating $target (active: $active), armed to stop after durable step $n"
  road_cut_after_step "$n" "$ROAD_WORK/cut-$n.out" \
    road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" activate --config "$ROAD_CONFIG" --release "$target"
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
    "$(road_path "$ROAD_RELEASES")/current.json" 2>/dev/null || true)
  check "one consistent release runs: journal, launch pointer and backend agree" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['boot']['releaseName'] in ('$r1', '$r2') and d['boot']['processId'] > 0 and d['journal']['phase'] == 'active' and d['journal']['current']['name'] == d['boot']['releaseName'] == '$pointer'"
  sleep 1.5  # a heartbeat of the running backend
  local rows
  rows=$(road_project_rows 2>&1) || true
  road_show "project database: $rows"
  check "the project database is whole and holds its rows" "$rows" \
    "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1 and d['standin'] and d['standin']['buildId'] in ('demo-build-1', 'demo-build-2')"
}
# Cuts after the running backend's stop was proven and before the next one
# starts: what an activation wrote by then must settle on recover.
for n in ${PEXO_ROAD_CUT_STEPS:-12 20 28}; do
  road_step "power loss after durable step $n of an activation" power_cut "$n"
done

# ---- the backend killed while active, and its operator-confirmed recovery ------
# The state an abnormal recovery must leave alone when it refuses: the journal,
# the owner record and the recovery directories.
unchanged_state() {
  local data backups
  data=$(road_path "$ROAD_STATE\\data")
  backups=$(road_path "$ROAD_STATE\\backups")
  { sha256sum "$data/journal.json" "$data/backend-process.json" 2>/dev/null; ls -d "$backups"/abnormal-* 2>/dev/null; } | tr '\n' ' '
}
record_sha() { sha256sum "$(road_path "$ROAD_STATE\\data")/backend-process.json" | cut -d' ' -f1; }
# What one abnormal recovery must have left: the journal active with a new
# backend and the recovery's receipt in phase active, the record of digest SHA
# retired once (with its start proof) beside a receipt, and the safety backup
# the receipt names.
check_recovered() {
  local sha=$1 old_pid=$2
  road_status || true
  check "the journal is active with a new backend and the receipt active" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['journal']['phase'] == 'active' and d['boot']['processId'] not in (0, $old_pid) and d['journal']['abnormalRecovery']['phase'] == 'active'"
  local found
  found=$(python3 - "$(road_path "$ROAD_STATE\\backups")" "$sha" \
    "$(road_json "$ROAD_DOC" "d['journal']['abnormalRecovery']['backup']['id']")" \
    "$(road_json "$ROAD_DOC" "d['journal']['abnormalRecovery']['requestId']")" <<'PY'
import glob, hashlib, json, os, sys
out = {"retired": 0, "backup": os.path.exists(os.path.join(sys.argv[1], sys.argv[3] + ".pexostate"))}
for d in sorted(glob.glob(os.path.join(sys.argv[1], "abnormal-*"))):
    rec = os.path.join(d, "backend-process.json")
    if os.path.exists(rec) and hashlib.sha256(open(rec, "rb").read()).hexdigest() == sys.argv[2]:
        out["retired"] += 1
        out["proof"] = os.path.exists(os.path.join(d, "backend-start-proof.json"))
        out["receipt"] = json.load(open(os.path.join(d, "receipt.json")))["phase"]
# The active receipt confirms the lost record, or follows the recoveries a
# power cut interrupted back to the one that did.
request, out["chain"] = sys.argv[4], False
for _ in range(8):
    path = os.path.join(sys.argv[1], "abnormal-" + request, "receipt.json")
    if not os.path.exists(path):
        break
    receipt = json.load(open(path))
    if receipt["processRecordSha256"] == sys.argv[2]:
        out["chain"] = True
        break
    request = receipt.get("previousRecoveryId", "")
print(json.dumps(out))
PY
)
  road_show "recovery files: $found"
  check "the record retired once with its proof beside a receipt; the safety backup kept" \
    "$found" "d['retired'] == 1 and d['proof'] and d['receipt'] in ('prepared', 'record_retired', 'active', 'failed') and d['backup'] and d['chain']"
}
# The last exit status and answer text as one document.
answer_doc() { python3 -c 'import json, sys; print(json.dumps({"rc": int(sys.argv[1]), "text": sys.argv[2]}))' "$ROAD_RC" "$ROAD_DOC"; }
same_state() {
  if [ "$(unchanged_state)" = "$1" ]; then
    road_say "    ok: $2"
  else
    road_say "    NOT OK: $2: $(unchanged_state)"
    failures=$((failures + 1))
  fi
}

killed() {
  local pid sha boot op before
  road_status >/dev/null || true
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  boot=$(road_json "$ROAD_DOC" "d['hostBootId']")
  op=$(road_json "$ROAD_DOC" "d['journal']['operationId']")
  check "status names the host's boot" "$ROAD_DOC" "d['hostBootId'] == '$(road_winhost boot-id "$ROAD_HOST")'"
  # While the recorded backend runs, nothing is offered and nothing changes.
  road_abnormal_plan || true
  check "the plan is blocked while the backend runs" "$ROAD_DOC" \
    "d['abnormalRecoveryPlan']['state'] == 'blocked' and d['abnormalRecoveryPlan']['reasonCode'] == 'rozoriz_abnormal_owner_unconfirmed' and 'selection' not in d['abnormalRecoveryPlan']"
  before=$(unchanged_state)
  sha=$(record_sha)
  road_recover_abnormal "p.update(journalOperationId='$op', processRecordSha256='$sha', buildId='demo-build-1', hostBootId='$boot')" || true
  check "recovery refused while the recorded backend runs" "$ROAD_DOC" \
    "d['error']['code'] == 'rozoriz_abnormal_owner_unconfirmed'"
  same_state "$before" "nothing changed"
  road_status >/dev/null || true
  check "the backend still runs" "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot']['processId'] == $pid"

  kill -KILL "$pid"
  road_say "backend $pid killed"
  road_wait_failure rozoriz_exit_unconfirmed || true
  check "the daemon publishes the lost backend" "$ROAD_DOC" \
    "d['boot']['state'] == 'recovery_required' and d['boot']['failureCode'] == 'rozoriz_exit_unconfirmed'"
  road_manager start --config "$ROAD_CONFIG" || true
  check "start refuses the unconfirmed exit" "$ROAD_DOC" "d['error']['code'] == 'rozoriz_exit_unconfirmed'"
  road_abnormal_plan || true
  check "once the process is gone the plan is available with the record's digest and this boot" "$ROAD_DOC" \
    "d['abnormalRecoveryPlan']['state'] == 'available' and d['abnormalRecoveryPlan']['selection']['processRecordSha256'] == '$sha' and d['abnormalRecoveryPlan']['selection']['hostBootId'] == '$boot' and d['abnormalRecoveryPlan']['servicesStarted'] is False and d['abnormalRecoveryPlan']['plcContacted'] is False"
  # Another boot's identity or another record: refused before any backup.
  before=$(unchanged_state)
  road_recover_abnormal "p['hostBootId'] = '0b7f6c2a-1d3e-4f50-8a9b-1c2d3e4f5a6b'" || true
  check "a plan of another boot is refused" "$ROAD_DOC" "d['error']['code'] == 'rozoriz_abnormal_owner_unconfirmed'"
  road_recover_abnormal "p['processRecordSha256'] = 'a' * 64" || true
  check "another record digest is refused" "$ROAD_DOC" "d['error']['code'] == 'rozoriz_abnormal_owner_unconfirmed'"
  # Refused before it is sent: the answer is pexo-control's own message.
  road_recover_abnormal "p['confirmPlantSafe'] = False" || true
  check "a missing plant-safety confirmation is refused by the payload rules" "$(answer_doc)" \
    "d['rc'] == 2 and 'invalid Manager control request' in d['text']"
  road_recover_abnormal "p['acknowledgeUnconfirmedClosure'] = False" || true
  check "a missing closure acknowledgement is refused by the payload rules" "$(answer_doc)" \
    "d['rc'] == 2 and 'invalid Manager control request' in d['text']"
  same_state "$before" "no backup directory, nothing changed"
  road_recover_abnormal || true
  check "the confirmed recovery brings the release back" "$ROAD_DOC" "'error' not in d"
  check_recovered "$sha" "$pid"
}
road_step "the backend killed while active, then recovered by the operator" killed

# ---- power cut while the release runs -------------------------------------------
cut_and_recover() {
  local pid sha boot
  road_status >/dev/null || true
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  sha=$(record_sha)
  road_power_cut "$@" || return 1
  check "after boot: recovery required, exit unconfirmed" "$ROAD_DOC" \
    "d['boot']['state'] == 'recovery_required' and d['boot']['failureCode'] == 'rozoriz_exit_unconfirmed'"
  boot=$(road_json "$ROAD_DOC" "d['hostBootId']")
  road_abnormal_plan || true
  check "plan available with the record's digest and the new boot" "$ROAD_DOC" \
    "d['abnormalRecoveryPlan']['state'] == 'available' and d['abnormalRecoveryPlan']['selection']['processRecordSha256'] == '$sha' and d['abnormalRecoveryPlan']['selection']['hostBootId'] == '$boot'"
  road_recover_abnormal || true
  check "the confirmed recovery brings the release back" "$ROAD_DOC" "'error' not in d"
  check_recovered "$sha" "$pid"
}
road_step "power cut while the release runs" cut_and_recover
road_step "power cut while the release runs (lossy)" cut_and_recover --lossy

# ---- power cut at the durable steps of an abnormal recovery ---------------------
abnormal_cut() {
  local n=$1 pid sha request
  road_status >/dev/null || true
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  sha=$(record_sha)
  road_power_cut >/dev/null || return 1
  road_abnormal_plan >/dev/null || true
  request=$(python3 -c 'import json, sys
p = dict(json.loads(sys.argv[1])["abnormalRecoveryPlan"]["selection"], confirmPlantSafe=True, acknowledgeUnconfirmedClosure=True)
print(json.dumps({"command": "recover-abnormal", "abnormalRecovery": p}))' "${ROAD_DOCS[abnormal-plan]}") || return 1
  CUT_INPUT=$request road_cut_after_step "$n" "$ROAD_WORK/abnormal-cut-$n.out" \
    road_winhost run-as "$ROAD_HOST" system -- "$ROAD_BIN/pexo-control" --config "$ROAD_CONFIG"
  road_wait_daemon || return 1
  road_status >/dev/null || true
  road_say "after the cut: $(road_json "$ROAD_DOC" "'%s %s, journal %s' % (d['boot']['state'], d['boot'].get('failureCode', ''), d['journal']['phase'])")"
  if [ "$(road_json "$ROAD_DOC" "d['journal']['startAttempted']")" = True ]; then
    # The retained release's start had begun: the ordinary recovery first,
    # which settles it unless a started backend was lost with the power.
    road_manager recover --config "$ROAD_CONFIG" || true
    road_say "recover: $(road_json "$ROAD_DOC" "json.dumps(d.get('error') or d['boot'])")"
    road_status >/dev/null || true
  fi
  if [ "$(road_json "$ROAD_DOC" "d['boot']['state']")" != active ]; then
    # The operator confirms a recovery (again).
    road_abnormal_plan || true
    road_recover_abnormal || true
  fi
  check_recovered "$sha" "$pid"
}
# Of a recovery's durable steps (about 58 with the stand-in, counted from the
# control request's receipt, 2): 4 is the journal's copy, 10 in the safety
# backup, 18 the prepared receipt, 24 the proof's copy, 25 the record's move,
# 26 the data folder's flush, 28 the receipt "record_retired", 30 the launch
# pointer, 32 the journal "starting", 34 the new start's proof entry and 36
# its pending mark, 38 the started backend's record (the journal still
# "starting"), 48 the journal "enabling", 54 the receipt "active" and 56 the
# journal "active" again.
for n in ${PEXO_ROAD_ABNORMAL_CUT_STEPS:-4 10 18 24 25 26 28 30 32 34 36 38 48 56}; do
  road_step "power loss after durable step $n of an abnormal recovery" abnormal_cut "$n"
done

# ---- a backend start while a state restore is unfinished ------------------------
restore_unfinished() {
  road_manager stop --config "$ROAD_CONFIG" || true
  road_show "$ROAD_DOC"
  local journal
  journal="$(road_path "$ROAD_STATE\\data")/state-restore.json"
  python3 - "$journal" <<'PY'
import json, sys, uuid
h = "ab" * 32
doc = {"formatVersion": 2, "projectId": "demo-project", "profileId": "panel-1", "id": str(uuid.uuid4()),
       "snapshot": {"id": str(uuid.uuid4()), "sha256": h, "schemaVersion": 1}, "phase": "old-moved", "tables": [],
       "files": {"archive.sqlite": {"bytes": 1, "sha256": h}, "archive.sqlite-wal": {"bytes": 1, "sha256": h}}}
json.dump(doc, open(sys.argv[1], "w"), indent=2)
PY
  road_manager start --config "$ROAD_CONFIG" || true
  road_show "$ROAD_DOC"
  check "the backend start is refused while the restore journal is unfinished" "$ROAD_DOC" \
    "'error' in d and 'state restore' in json.dumps(d['error'])"
  rm -f "$journal"
  road_manager start --config "$ROAD_CONFIG" || true
  road_wait_active || true
  check "with the journal settled the backend starts" "$ROAD_DOC" "d['boot']['state'] == 'active'"
}
road_step "a backend start while a state restore is unfinished" restore_unfinished

road_verdict
