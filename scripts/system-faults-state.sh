#!/usr/bin/env bash
# Faults of the Rozoriz's state, its backups and host control's network
# changes on a fresh emulated host (the signed installation, a release staged,
# initialized and active, the day's online backup made): a stored backup
# altered, a disk that fills during a backup, the Manager's daemon killed while
# it writes one, and the power lost, with the disk's volatile cache, at
# durable steps of an IPv4 change and of its confirmation. After each the
# documents show that nothing was half-written or lost and that the way back
# converges.
# Usage: scripts/system-faults-state.sh BIN-DIRECTORY   (CTest passes build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/road.sh
ROAD_DISCARD=1
road_init "${1:-build/bin}"
trap road_cleanup EXIT

# same DESCRIPTION EXPECTED ACTUAL: two texts must be equal.
same() {
  if [ "$2" = "$3" ]; then
    road_say "    ok: $1"
  else
    road_say "    NOT OK: $1"
    road_say "    expected: $(printf '%s' "$2" | tr '\n' ' ')"
    road_say "    found:    $(printf '%s' "$3" | tr '\n' ' ')"
    failures=$((failures + 1))
  fi
}

must road_step "fresh host, the Manager's executable in its release directory" road_host
must road_step "installation request" road_request
must road_step "signed installation" road_install
must road_step "stage the first package" road_stage demo-build-1
r1=$(road_release demo-build-1)
must road_step "first initialization" road_initialize demo-build-1
must road_step "activate the first release" road_activate demo-build-1
must road_step "online backup" road_backup
check "the day's online backup completed" "${ROAD_DOCS[backup]}" \
  "d['automaticBackup']['state'] == 'completed' and len(d['automaticBackup']['snapshot']['sha256']) == 64"
# Random bytes the backend keeps beside its database: every later backup
# holds them and so is large enough to be caught while it is written.
must road_step "2 MiB of the backend's own files" road_state_attachment 2097152

# state_unharmed WHEN: the release still runs and the project database is
# whole with its rows.
state_unharmed() {
  road_wait_active || true
  check "$1: the release is active" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] > 0"
  local rows
  rows=$(road_project_rows 2>&1) || true
  check "$1: the project database is whole with its rows" "$rows" \
    "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1 and d['standin'] and d['standin']['buildId'] == 'demo-build-1'"
}
# no_leftovers WHEN: no pending backup, workspace or workspace record.
no_leftovers() { same "$1: no half-written backup or workspace left" "" "$(road_backup_leftovers)"; }
# prune_doc: backup-prune through the daemon (it verifies every stored
# backup first), its exit status and answer as one document.
prune_doc() {
  local rc=0
  road_manager backup-prune --config "$ROAD_CONFIG" || rc=$?
  python3 -c 'import json, sys; print(json.dumps({"rc": int(sys.argv[1]), "doc": json.loads(sys.argv[2])}))' "$rc" "$ROAD_DOC" 2>/dev/null ||
    python3 -c 'import json, sys; print(json.dumps({"rc": int(sys.argv[1]), "doc": {"text": sys.argv[2]}}))' "$rc" "$ROAD_DOC"
}
backup_status() { road_manager status --config "$ROAD_CONFIG" >/dev/null 2>&1 || true; road_json "$ROAD_DOC" "json.dumps(d.get('automaticBackup') or {})"; }
# The Manager service stopped and started again by the operator.
restart_manager() {
  road_winhost service "$ROAD_HOST" stop "$ROAD_SERVICE" >/dev/null || return 1
  road_wait_stopped "$ROAD_SERVICE" || { road_fail "the Manager service did not stop"; return 1; }
  road_winhost service "$ROAD_HOST" start "$ROAD_SERVICE" >/dev/null || return 1
  road_wait_daemon
}
# kept_and_new BEFORE ATTEMPT-DOC: the listing keeps every line of BEFORE and
# adds exactly the backup the completed attempt names, with its digest.
kept_and_new() {
  local now
  now=$(road_backups_listing)
  check "$1" "$(python3 -c 'import json, sys; print(json.dumps({"before": sys.argv[1].split("\n"), "now": sys.argv[2].split("\n"), "status": json.loads(sys.argv[3])}))' "$2" "$now" "$3")" \
    "d['status']['state'] == 'completed' and 'failureCode' not in d['status'] and set(d['before']) <= set(d['now']) and [l.split()[0] + ' ' + l.split()[2] for l in set(d['now']) - set(d['before'])] == ['%s.pexostate %s' % (d['status']['snapshot']['id'], d['status']['snapshot']['sha256'])]"
}

# ---- 1. a stored backup altered ------------------------------------------------
# One byte of a stored backup flipped (the container's magic line, its
# middle, its last authentication byte; and the activation's backup that the
# journal keeps): asked to verify the backups, the Manager refuses with a
# coded error and removes nothing; with the byte put back all verify again.
tampered_backup() {
  local listing auto activation case id at what file doc
  road_status >/dev/null || true
  auto=$(road_json "$ROAD_DOC" "d['automaticBackup']['snapshot']['id']")
  activation=$(road_json "$ROAD_DOC" "d['journal']['snapshot']['id']")
  listing=$(road_backups_listing)
  road_say "stored backups:"
  road_show "$listing"
  for case in "$auto:0" "$auto:middle" "$auto:last" "$activation:middle"; do
    id=${case%%:*}
    at=${case#*:}
    what="the online backup"
    [ "$id" = "$auto" ] || what="the activation's backup"
    file="$(road_path "$ROAD_STATE\\backups")/$id.pexostate"
    cp "$file" "$ROAD_WORK/backup.orig" || return 1
    python3 - "$file" "$at" <<'PY'
import sys
path, at = sys.argv[1], sys.argv[2]
b = bytearray(open(path, "rb").read())
i = {"0": 0, "middle": len(b) // 2, "last": len(b) - 1}[at]
b[i] ^= 0x20
# In place: the file keeps its name, size and security descriptor.
with open(path, "r+b") as f:
    f.write(bytes(b))
PY
    doc=$(prune_doc)
    road_say "$what $id altered at byte $at; backup-prune: $(road_json "$doc" "json.dumps(d['doc'])")"
    check "$what altered at byte $at: the verification refuses with a coded error and removes nothing" "$doc" \
      "d['rc'] != 0 and d['doc']['error']['code'] == 'rozoriz_manager_operation_failed' and d['doc']['error']['message'] == 'state retention refused: a backup needs investigation' and not d['doc'].get('removedBackupIds')"
    same "$what altered at byte $at: the other backups intact and listed" \
      "$(grep -v "^$id" <<<"$listing")" "$(road_backups_listing | grep -v "^$id")"
    same "$what altered at byte $at: the altered backup kept, not removed" "$(grep "^$id" <<<"$listing" | cut -d' ' -f1-2)" \
      "$(road_backups_listing | grep "^$id" | cut -d' ' -f1-2)"
    cat "$ROAD_WORK/backup.orig" >"$file"
  done
  doc=$(prune_doc)
  check "with the bytes put back every backup verifies and none is removed" "$doc" \
    "d['rc'] == 0 and 'error' not in d['doc'] and not d['doc'].get('removedBackupIds')"
  same "the stored backups as before" "$listing" "$(road_backups_listing)"
  no_leftovers "after the refused verifications"
  state_unharmed "after the refused verifications"
}
step "a stored backup altered" tampered_backup

# ---- 2. a full disk during a backup ----------------------------------------------
# The next day's backup meets a disk with 1 MiB of room, less than it needs:
# the attempt fails with its code, leaves nothing, and the release runs on.
# The daemon waits its retry interval after a failure: once the disk has room
# again the operator restarts the service (and the retry time has come).
full_disk_backup() {
  local listing attempt
  attempt=$(road_json "$(backup_status)" "d.get('attemptId', '')")
  listing=$(road_backups_listing)
  road_winhost capacity "$ROAD_HOST" C room 1048576 >/dev/null || return 1
  road_backup_day_passes || return 1
  road_say "drive C has 1 MiB of room left; a day passes: the online backup is due again"
  road_wait_backup_outcome "$attempt" 120 || true
  road_winhost capacity "$ROAD_HOST" C clear >/dev/null
  road_say "automatic backup: $(road_json "$ROAD_DOC" "json.dumps(d.get('automaticBackup'))")"
  check "the backup on the full disk failed with its code" "$ROAD_DOC" \
    "d['automaticBackup']['state'] == 'failed' and d['automaticBackup']['failureCode'] == 'rozoriz_backup_failed' and d['automaticBackup']['attemptId'] != '$attempt'"
  no_leftovers "after the full disk"
  same "after the full disk the stored backups are as before" "$listing" "$(road_backups_listing)"
  check "the earlier backups verify" "$(prune_doc)" "d['rc'] == 0 and 'error' not in d['doc']"
  state_unharmed "after the full disk"
  road_backup_day_passes || return 1
  restart_manager || return 1
  road_say "room again: the Manager service restarted; its backup is due after the daemon's warm-up"
}
step "a full disk during an online backup" full_disk_backup

# ---- 3. the Manager's daemon killed while it writes a backup --------------------
# The backup due after the restart starts; the daemon is killed (SIGKILL) as
# soon as its pending backup file holds data. The operator starts the
# service again: it records the attempt as interrupted, removes what it left,
# adopts the running release and, after its warm-up, takes the backup.
daemon_killed() {
  local listing attempt pid out rc=0 interrupted
  attempt=$(road_json "$(backup_status)" "d.get('attemptId', '')")
  listing=$(road_backups_listing)
  pid=$(road_service_pid "$ROAD_SERVICE")
  road_say "the daemon $pid is killed as soon as it writes its backup"
  out=$(road_kill_at_pending_backup "$pid" 240) || rc=$?
  road_say "$out"
  same "the daemon was killed while its pending backup held data" 0 "$rc"
  road_wait_stopped "$ROAD_SERVICE" 30 || true
  road_say "the SCM: $(road_winhost service "$ROAD_HOST" query "$ROAD_SERVICE")"
  road_say "left by the killed daemon: $(road_backup_leftovers | tr '\n' ' ')"
  road_winhost service "$ROAD_HOST" start "$ROAD_SERVICE" >/dev/null || return 1
  road_say "the operator starts the Manager service again"
  road_wait_daemon || return 1
  road_status after-kill >/dev/null || true
  check "the cut-off attempt is recorded as interrupted" "$ROAD_DOC" \
    "d['managerProcessId'] != $pid and d['automaticBackup']['state'] == 'interrupted' and d['automaticBackup']['failureCode'] == 'rozoriz_backup_interrupted' and d['automaticBackup']['attemptId'] != '$attempt'"
  interrupted=$(road_json "$ROAD_DOC" "d['automaticBackup']['attemptId']")
  no_leftovers "after the restart"
  same "after the restart the stored backups are as before" "$listing" "$(road_backups_listing)"
  state_unharmed "after the restart"
  road_say "waiting for the backup again (after the daemon's warm-up)"
  road_wait_backup_outcome "$interrupted" 240 || true
  road_say "automatic backup: $(road_json "$ROAD_DOC" "json.dumps(d['automaticBackup'])")"
  kept_and_new "the backup completed; the earlier backups intact beside it" "$listing" \
    "$(road_json "$ROAD_DOC" "json.dumps(d['automaticBackup'])")"
  no_leftovers "after the backup"
  check "every backup verifies" "$(prune_doc)" "d['rc'] == 0 and 'error' not in d['doc']"
  state_unharmed "after the backup"
}
step "the Manager's daemon killed during an online backup" daemon_killed

# ---- 4. power lost during network changes --------------------------------------
# The backend changes the wired adapter's IPv4 address; the Manager stops
# right after a durable step of that change (or of its confirmation) and the
# power is cut, dropping the disk's volatile cache. At boot the recovery
# service rolls back any change left open before the Manager starts; a
# confirmed change stays. The operator then confirms the abnormal recovery
# and the release runs again, with no transaction open.
ADDRESS_BEFORE='active 10.0.0.9, persistent 10.0.0.9'
ADDRESS_NEW='active 10.0.0.51, persistent 10.0.0.51'
# network_cut apply|confirm N OUTCOME: OUTCOME is rolledBack or confirmed.
network_cut() {
  local op=$1 n=$2 outcome=$3 tx pid payload apply checkpoint deadline
  tx=$(road_uuid)
  apply="{\"interfaceName\":\"Ethernet\",\"transactionId\":\"$tx\",\"configuration\":{\"method\":\"manual\",\"address\":\"10.0.0.51\"}}"
  road_status >/dev/null || true
  pid=$(road_json "$ROAD_DOC" "d['boot']['processId']")
  # The wired adapter at its manual address, whatever an earlier cut left.
  road_adapter_model || return 1
  if [ "$op" = confirm ]; then
    road_network apply "$apply" || return 1
    check "the change is in place and pending" "$ROAD_DOC" \
      "d['success'] and d['result']['transaction']['state'] == 'pending'"
    payload="{\"transactionId\":\"$tx\"}"
  else
    payload=$apply
  fi
  road_say "$op of 10.0.0.51 (transaction $tx), armed to stop after durable step $n"
  road_cut_after_step "$n" "$ROAD_WORK/network-$op-$n.out" road_network "$op" "$payload"
  case $ROAD_CUT_STOPPED in
    *"pexo-runtime-manager.exe serve"*) road_say "    ok: the Manager service stopped inside the $op" ;;
    *) road_say "    NOT OK: the Manager service was not stopped inside the $op: '$ROAD_CUT_STOPPED'"; failures=$((failures + 1)) ;;
  esac
  road_say "power lost (unflushed writes dropped); host booted: boot $(road_winhost boot-id "$ROAD_HOST")"
  # The recovery service settles the checkpoint as it starts.
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    checkpoint=$(road_network_checkpoint 2>/dev/null || true)
    case $checkpoint in *'"rolledBack"'*|*'"confirmed"'*) break ;; esac
    sleep 0.2
  done
  road_say "network checkpoint after boot: $checkpoint; adapter: $(road_adapter)"
  check "after boot the transaction is $outcome, nothing left open" "$checkpoint" \
    "d == {'id': '$tx', 'phase': '$outcome'}"
  if [ "$outcome" = confirmed ]; then
    same "the confirmed address stays" "$ADDRESS_NEW" "$(road_adapter)"
  else
    same "the adapter is as it was before the change" "$ADDRESS_BEFORE" "$(road_adapter)"
  fi
  road_wait_daemon || return 1
  road_wait_failure rozoriz_exit_unconfirmed 60 || true
  road_abnormal_plan >/dev/null || true
  road_recover_abnormal >/dev/null || true
  check "the operator's abnormal recovery is taken" "${ROAD_DOCS[recover-abnormal]}" "'error' not in d"
  road_wait_active || true
  check "the release runs again with a new backend" "$ROAD_DOC" \
    "d['boot']['state'] == 'active' and d['boot']['releaseName'] == '$r1' and d['boot']['processId'] not in (0, $pid)"
  road_network status '{}' || true
  check "the backend sees no transaction pending" "$ROAD_DOC" "d['success'] and d['result']['transaction'] is None"
  # The backend asks again, as after a lost answer: an interrupted change is
  # never made again; a confirmed one is answered as confirmed.
  road_network "$op" "$payload" || true
  road_say "$op sent again: $ROAD_DOC"
  if [ "$outcome" = confirmed ]; then
    check "the confirmation sent again answers confirmed" "$ROAD_DOC" \
      "d['success'] and d['result']['transaction']['state'] == 'confirmed'"
    same "the address still the confirmed one" "$ADDRESS_NEW" "$(road_adapter)"
  else
    if [ "$op" = apply ]; then
      check "the change sent again is answered as rolled back, not made again" "$ROAD_DOC" \
        "d['success'] and d['result']['transaction']['state'] == 'rolledBack'"
    else
      check "the confirmation sent again is refused with a code" "$ROAD_DOC" \
        "not d['success'] and d['error']['code'] == 'network_outcome_uncertain'"
    fi
    same "the adapter still as before" "$ADDRESS_BEFORE" "$(road_adapter)"
  fi
  checkpoint=$(road_network_checkpoint)
  check "no transaction open" "$checkpoint" "d['phase'] in ('rolledBack', 'confirmed')"
  state_unharmed "after the power cut"
}
# Of an apply's durable steps (8 with the stand-in): 2 the checkpoint
# "preparing", 4 "applying", then the adapter changed, 6 "pending", then
# the answer; of a confirmation's (6): 2 "confirming", 4 "confirmed", then
# the answer.
# The cuts as OPERATION:STEP:OUTCOME (PEXO_FAULTS_NETWORK_CUTS).
for cut in ${PEXO_FAULTS_NETWORK_CUTS:-apply:5:rolledBack apply:6:rolledBack confirm:2:rolledBack confirm:5:confirmed}; do
  IFS=: read -r op n outcome <<<"$cut"
  step "power loss after durable step $n of an IPv4 $op" network_cut "$op" "$n" "$outcome"
done
road_verdict
