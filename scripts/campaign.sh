#!/usr/bin/env bash
# A seeded random fault campaign on a fresh emulated host: the signed
# installation, two releases of the stand-in backend staged and the first
# active, then rounds. Each round picks an operation, a durable step of the
# host (the recovery service's heartbeat aside) and a fault at that step:
# SIGKILL of the process that made it, SIGKILL of another process of the
# host, or a plain or lossy power cut. The operations:
#   activate  an activation of the release that is not active;
#   rollback  a rollback to the previous release;
#   backup    the daemon's online backup of the running release (made due
#             as if the day had turned);
#   network   an IPv4 change of the wired adapter asked by the backend;
#   restore   an activation of a third release whose backend never becomes
#             ready (the stand-in's fault switch, for that build only): the
#             activation compensates and restores the project's state from
#             its snapshot; the fault comes at a durable step of that
#             restore, counted from the first one made once its stage sits
#             beside the data folder.
# Then the way back: the Manager service (or the recovery service) started
# if it is gone, `recover` for an interrupted operation, the operator's
# confirmed abnormal recovery for a backend whose exit is unproven (when the
# failure code a compensation left bars its plan, first an activation of the
# other release, whose unproven stop opens it), `start` for a stopped one; after a
# network change the pending or interrupted transaction is confirmed or
# rolled back. Every round must end with one release running that the
# journal, the launch pointer and the backend agree on, the project
# database whole with its rows, no half-written backup (every backup file
# whole and authentic, the daily backup's record settled and naming a file
# of its digest), no network transaction left open, the adapter holding
# the old or the new address alike in its active and persistent stores, and
# no state restore left unfinished (after a restore round the restore
# journal complete, naming the activation's snapshot).
#
# Usage: scripts/campaign.sh BIN-DIRECTORY [ROUNDS (4)] [SEED (random)]
# PEXO_CAMPAIGN_OPS (e.g. "restore" or "activate,restore") limits the draw
# to those operations; the seed then picks among them.
# A failing round prints the command that replays it alone; the run ends
# with the rounds and passes of each operation.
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
must road_adapter_model
r1=$(road_release demo-build-1)
r2=$(road_release demo-build-2)
road_say "host at $ROAD_HOST: $r2 active after $r1; wired adapter $(road_adapter)"

# The processes of the host but the pid given and the SCM's own monitors
# (they play the operating system): the candidates of "kill another".
host_pids() {
  road_winhost ps "$ROAD_HOST" | awk -v skip="$1" 'NR > 1 && $1 != skip && $3 != "pexo-scm-monitor" { print $1 }'
}

# ---- the online backup ------------------------------------------------------------
backups_dir=$(road_path "$ROAD_STATE\\backups")
backup_record=$(road_path "$ROAD_STATE\\data")/automatic-backup.json
# A member of the daily backup's record ('' when there is none yet).
backup_field() {
  python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")
except (OSError, ValueError):
    print("")' "$backup_record" "$1"
}
# Makes the daily backup due, as the next UTC day would: the record's last
# attempt and success a day back, no retry time. Rewritten in place, so the
# file keeps its access rules.
backup_make_due() {
  [ -e "$backup_record" ] || return 0
  python3 - "$backup_record" <<'PY2'
import datetime, json, sys
d = json.load(open(sys.argv[1]))
for k in ("lastAttemptAt", "lastSuccessAt"):
    if not d[k].startswith("0001-"):
        day = datetime.date.fromisoformat(d[k][:10]) - datetime.timedelta(days=1)
        d[k] = day.isoformat() + d[k][10:]
d["nextAttemptAt"] = "0001-01-01T00:00:00Z"
with open(sys.argv[1], "r+") as f:
    f.write(json.dumps(d, indent=2) + "\n")
    f.truncate()
PY2
}
# Seconds the Manager service's process has served (0 when it is not up).
manager_age() {
  local pid
  road_manager status --config "$ROAD_CONFIG" >/dev/null 2>&1 || { echo 0; return; }
  pid=$(road_json "$ROAD_DOC" "d.get('managerProcessId', 0)")
  ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ' || echo 0
}
# The backup files as they must be whatever happened: none half-written
# (no pending file, no snapshot workspace left), every published one a whole
# container (frames to its end frame, authenticated with the installation's
# pass phrase where Python has AES-GCM), and a settled daily record naming a
# file of its digest. Prints a one-line verdict; fails when one does not hold.
backups_whole() {
  python3 - "$backups_dir" "$(road_path "$ROAD_STATE\\cache")" "$backup_record" "$(road_path "$ROAD_PRIVATE")" <<'PY2'
import hashlib, json, os, struct, sys
backups, cache, record, private = sys.argv[1:]
try:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
except ImportError:
    AESGCM = None
phrase = json.load(open(private))["backupPassphrase"].encode()
bad = [n for n in os.listdir(backups) if n.startswith(".pending-")]
bad += [n for n in os.listdir(cache) if n.startswith(".snapshot-")]
files = sorted(n for n in os.listdir(backups) if n.endswith(".pexostate"))
digests = {}
for name in files:
    data = open(os.path.join(backups, name), "rb").read()
    digests[name[:-len(".pexostate")]] = hashlib.sha256(data).hexdigest()
    ok = data[:18] == b"PEXO-SQL-BACKUP-1\n" and len(data) >= 34
    aead = None
    if ok and AESGCM:
        aead = AESGCM(hashlib.scrypt(phrase, salt=data[18:34], n=32768, r=8, p=1, maxmem=64 << 20, dklen=32))
    at, index, ended = 34, 0, False
    while ok and at < len(data):
        if ended or at + 4 > len(data):
            ok = False
            break
        (size,) = struct.unpack(">I", data[at:at + 4])
        if not 16 <= size <= 65552 or at + 4 + size > len(data):
            ok = False
            break
        sealed = data[at + 4:at + 4 + size]
        if aead:
            nonce = b"\0" * 4 + struct.pack(">Q", index)
            try:
                aead.decrypt(nonce, sealed, data[:34] + nonce)
            except Exception:
                ok = False
                break
        ended = size == 16
        at += 4 + size
        index += 1
    if not (ok and ended):
        bad.append(name)
out = {"files": len(files), "authenticated": AESGCM is not None}
try:
    r = json.load(open(record))
except OSError:
    r = None
if r is not None:
    out["daily"] = r["state"]
    snap = r.get("snapshot")
    if r["state"] == "running":
        bad.append("daily record running")
    if r["state"] == "completed" and (not snap or digests.get(snap["id"]) != snap["sha256"]):
        bad.append("daily record names no file of its digest")
out["bad"] = bad
print(json.dumps(out))
sys.exit(1 if bad else 0)
PY2
}

# ---- the network change -------------------------------------------------------------
# road_network with the answer's coded error (or '') in net_code.
net_call() {
  net_code=
  road_network "$@" || { net_code=transport; return 1; }
  net_code=$(road_json "$ROAD_DOC" "'' if d.get('success') else ((d.get('error') or {}).get('code') or 'failed')" 2>/dev/null ||
    echo unreadable)
  [ -z "$net_code" ]
}
# Settles the network transaction TX: a pending change is confirmed or rolled
# back (HOW; a refused confirmation is followed by a rollback), one whose
# outcome is uncertain is rolled back. Fails when it does not settle.
net_settle() {
  local tx=$1 how=$2 deadline=$((SECONDS + 150)) txn
  while [ "$SECONDS" -lt "$deadline" ]; do
    if net_call status '{}'; then
      txn=$(road_json "$ROAD_DOC" "json.dumps(d['result']['transaction'])")
      [ "$txn" = null ] && return 0
      road_say "    network transaction pending: $how"
      if ! net_call "$how" "{\"transactionId\":\"$tx\"}"; then
        road_say "    $how: ${net_code} $(printf '%s' "$ROAD_DOC" | head -c 200)"
        # A change that cannot be confirmed is taken back.
        how=rollback
      fi
    else
      case $net_code in
        network_outcome_uncertain)
          road_say "    network outcome uncertain: rollback"
          net_call rollback "{\"transactionId\":\"$tx\"}" ||
            road_say "    rollback: ${net_code} $(printf '%s' "$ROAD_DOC" | head -c 200)" ;;
        *) sleep 1 ;;
      esac
    fi
    sleep 0.5
  done
  return 1
}

# ---- the restore of a compensation -------------------------------------------------
state_data=$(road_path "$ROAD_STATE\\data")
data_root=$(road_path "$ROAD_DATA_ROOT")
r3=
# The durable steps of a restore once its stage is there: its journal
# "prepared" at the 11th, "complete" at the 21st, earlier restores removed at
# the 22nd.
RESTORE_STEPS=22
# A third release whose backend never reports itself paused while fenced,
# so it never becomes ready: staged at the first restore round. Its fault
# switch sits in the backend's data folder (its snapshot keeps it) and binds
# only that build.
restore_prepare() {
  if [ -z "$r3" ]; then
    must road_stage demo-build-3
    r3=$(road_release demo-build-3)
  fi
  local sd
  sd=$(road_winhost sd "$ROAD_HOST" show "$ROAD_DATA_ROOT\\data\\config.json" | tr -d '\n') &&
    printf '%s' '{"buildId":"demo-build-3","pausedOff":true}' >"$data_root/data/standin-faults.json" &&
    road_winhost sd "$ROAD_HOST" set "$ROAD_DATA_ROOT\\data\\standin-faults.json" "$sd"
}
# The stages of state restores beside the data folder, one a line.
restore_stages() { ls -a "$data_root" | grep '^\.restore-state-' || true; }
# A member of the restore journal ('' when there is none).
restore_field() {
  python3 -c 'import json, sys
try:
    print(json.load(open(sys.argv[1]))[sys.argv[2]])
except (OSError, ValueError, KeyError):
    print("")' "$state_data/state-restore.json" "$1"
}
# Whether the restore journal names the snapshot the activation journal took.
restore_of_snapshot() {
  python3 -c 'import json, sys
try:
    r, j = (json.load(open(f)) for f in sys.argv[1:])
    print(r["snapshot"]["id"] == j["snapshot"]["id"])
except (OSError, ValueError, KeyError, TypeError):
    print(False)' "$state_data/state-restore.json" "$state_data/journal.json"
}
# Holds the activation in flight at the start of its compensation's restore:
# once the journal says "recovering", the host's processes are stopped one
# durable step at a time (the recovery service aside) until one is stopped
# after a stage of a restore not there before has appeared. That process is
# left stopped and the steps disarmed. Fails when the moment does not come.
restore_hold() {
  local before=$1 rec=$2 deadline=$((SECONDS + 120)) held p
  while ! grep -qE '"phase": *"recovering"' "$state_data/journal.json" 2>/dev/null; do
    kill -0 "$client" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 1 ${rec:+--except "$rec"}
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    held=$(road_stopped_in_host | awk '{ print $1 }')
    if [ -z "$held" ]; then
      kill -0 "$client" 2>/dev/null || break
      sleep 0.03
      continue
    fi
    if [ -n "$(comm -13 <(printf '%s\n' "$before") <(restore_stages))" ]; then
      road_winhost stop-at-durable-step "$ROAD_HOST" 0
      restore_held=$held
      return 0
    fi
    road_winhost stop-at-durable-step "$ROAD_HOST" 1 ${rec:+--except "$rec"}
    for p in $held; do kill -CONT "$p" 2>/dev/null || true; done
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  for p in $(road_stopped_in_host | awk '{ print $1 }'); do kill -CONT "$p" 2>/dev/null || true; done
  return 1
}

# The way back after a fault: at most six moves, each chosen by what status
# says (and the recovery service started again if it is stopped). Leaves
# the last status in ROAD_DOC; fails when nothing settles.
way_back() {
  local move state code journal other deadline=$((SECONDS + 15))
  # A host that lost its power boots the service on its own.
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_manager status --config "$ROAD_CONFIG" 2>/dev/null &&
      [ "$(road_json "$ROAD_DOC" "d.get('managerProcessId', 0)")" != 0 ] && break
    sleep 0.2
  done
  for move in 1 2 3 4 5 6; do
    # Without the recovery service no network change can be confirmed and
    # no abnormal recovery proven: the operator starts it again.
    case $(road_winhost service "$ROAD_HOST" query PexoRozorizManagerRecovery 2>/dev/null) in
      *" state=stopped"*)
        road_say "    the recovery service is stopped: the operator starts it"
        road_winhost service "$ROAD_HOST" start PexoRozorizManagerRecovery >/dev/null 2>&1 || true ;;
    esac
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
        # A backend killed a moment ago may still be shown active: its
        # process must be there too.
        [ "$(road_json "$ROAD_DOC" "d['journal']['phase']")" = active ] &&
          kill -0 "$(road_json "$ROAD_DOC" "d['boot'].get('processId', 0)")" 2>/dev/null && return 0
        sleep 1 ;;
      recovery_required/rozoriz_exit_unconfirmed | recovery_required/rozoriz_recovery_stop_unconfirmed)
        road_say "    $code: the operator confirms an abnormal recovery"
        journal=$(road_json "$ROAD_DOC" "'%s/%s/%s' % (d['journal']['phase'], d['journal'].get('failureCode', ''), d['journal'].get('current', {}).get('name', ''))")
        road_abnormal_plan >/dev/null || true
        if [ "$(road_json "$ROAD_DOC" "d['abnormalRecoveryPlan']['state']")" = available ]; then
          road_recover_abnormal >/dev/null || true
        elif [ "$(road_json "$ROAD_DOC" "d['abnormalRecoveryPlan'].get('reasonCode', '')")" = rozoriz_abnormal_recovery_scope_invalid ] &&
             [[ $journal == active/?*/?* ]]; then
          # The release a compensation brought back keeps that failure's
          # code, which bars the plan; an activation whose stop cannot be
          # proven ends stop_failed, from where the plan is offered.
          other=$r1
          [ "${journal##*/}" = "$r1" ] && other=$r2
          road_say "    the plan is barred by the compensation's failure code (${journal#active/}): the operator activates $other"
          road_manager activate --config "$ROAD_CONFIG" --release "$other" >/dev/null 2>&1 || true
        else
          road_say "    the plan: $(road_json "$ROAD_DOC" "'%s %s' % (d['abnormalRecoveryPlan']['state'], d['abnormalRecoveryPlan'].get('reasonCode', ''))" 2>/dev/null ||
            printf '%s' "$ROAD_DOC" | head -c 200)"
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
declare -A tally_rounds=() tally_passed=()
tally() {
  local op
  road_say ""
  road_say "per operation: rounds, passed"
  for op in activate rollback backup network restore; do
    road_say "$(printf '    %-9s %3d %3d' "$op" "${tally_rounds[$op]:-0}" "${tally_passed[$op]:-0}")"
  done
}
# Whether the operation in flight has ended on its own.
op_ended() {
  case $op in
    backup) [ "$(backup_field attemptId)" != "$attempt_before" ] &&
      case $(backup_field state) in completed|failed|interrupted) true ;; *) false ;; esac ;;
    *) ! kill -0 "$client" 2>/dev/null ;;
  esac
}
for round in $(seq 1 "$rounds"); do
  round_seed=$(( seed + round - 1 ))
  RANDOM=$round_seed
  ops=(activate rollback backup network restore)
  [ -z "${PEXO_CAMPAIGN_OPS:-}" ] || read -r -a ops <<<"${PEXO_CAMPAIGN_OPS//,/ }"
  faults=(kill-stopped kill-other power-cut power-cut-lossy)
  op=${ops[RANDOM % ${#ops[@]}]}
  fault=${faults[RANDOM % ${#faults[@]}]}
  # The steps an operation makes: about 43 for a backup, 8 for a network apply,
  # RESTORE_STEPS for a restore from its stage on.
  case $op in
    backup) n=$(( RANDOM % 45 + 1 )) ;;
    network) n=$(( RANDOM % 9 + 1 )) ;;
    restore) n=$(( RANDOM % RESTORE_STEPS + 1 )) ;;
    *) n=$(( RANDOM % 40 + 1 )) ;;
  esac
  resolve=(confirm rollback)
  resolve=${resolve[RANDOM % 2]}
  address=10.0.0.$(( RANDOM % 150 + 60 ))
  road_manager status --config "$ROAD_CONFIG" >/dev/null 2>&1 || true
  active=$(road_json "$ROAD_DOC" "d['boot'].get('releaseName', '')")
  # A rollback needs a release to go back to.
  if [ "$op" = rollback ] && [ "$(road_json "$ROAD_DOC" "bool(d['journal'].get('previous'))")" != True ]; then
    op=activate
  fi
  # A backup that failed in this service's life is retried only 15 minutes later.
  if [ "$op" = backup ]; then
    case $(backup_field state) in
      failed|interrupted)
        road_say "    (the last backup ended $(backup_field state); no retry before 15 minutes: an activation instead)"
        op=activate ;;
    esac
  fi
  target=$r2
  [ "$active" = "$r2" ] && target=$r1
  road_say ""
  case $op in
    network) what="network apply $address ($resolve after)" ;;
    restore) what="activation of a release never ready, restore" ;;
    *) what="$op" ;;
  esac
  where="durable step $n"
  [ "$op" != restore ] || where="durable step $n of the restore"
  road_say "== round $round (seed $round_seed): $what (active $active), $fault after $where"
  t0=$SECONDS
  tally_rounds[$op]=$(( ${tally_rounds[$op]:-0} + 1 ))
  client=
  attempt_before=
  tx=
  if [ "$op" = backup ]; then
    # The daemon starts no backup in its first minute.
    age=$(manager_age)
    [ "${age:-0}" -ge 62 ] || { road_say "    the service serves for ${age:-0} s: waiting for its first minute"; sleep $(( 62 - ${age:-0} )); }
    attempt_before=$(backup_field attemptId)
  fi
  restore_missed=
  if [ "$op" = restore ]; then
    restore_prepare || { road_fail "the never-ready release's fault switch"; exit 1; }
    restore_before=$(restore_field id)
  fi
  if [ "$op" = network ]; then
    adapter_before=$(road_adapter)
    tx=$(road_uuid)
  fi
  road_winhost write-cache "$ROAD_HOST" on
  rec=$(road_service_pid PexoRozorizManagerRecovery)
  [ "$op" = restore ] || road_winhost stop-at-durable-step "$ROAD_HOST" "$n" ${rec:+--except "$rec"}
  case $op in
    activate | rollback)
      if [ "$op" = activate ]; then
        cmd=(activate --config "$ROAD_CONFIG" --release "$target")
      else
        cmd=(rollback --config "$ROAD_CONFIG")
      fi
      road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" "${cmd[@]}" >"$ROAD_WORK/round-$round.out" 2>&1 &
      client=$! ;;
    restore)
      stages_before=$(restore_stages)
      restore_missed=1
      for try in 1 2 3; do
        road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" activate --config "$ROAD_CONFIG" --release "$r3" \
          >"$ROAD_WORK/round-$round.out" 2>&1 &
        client=$!
        # From the restore's first step on, the n-th step is the moment.
        if restore_hold "$stages_before" "$rec"; then
          restore_missed=
          road_winhost stop-at-durable-step "$ROAD_HOST" "$n" ${rec:+--except "$rec"}
          for p in $restore_held; do kill -CONT "$p" 2>/dev/null || true; done
          break
        fi
        # Refused while the day's backup holds the operation: asked again.
        wait "$client" 2>/dev/null || true
        grep -q rozoriz_operation_active "$ROAD_WORK/round-$round.out" || break
        road_say "    the activation is refused while another operation runs: asking again"
        sleep 2
      done
      [ -z "$restore_missed" ] ||
        road_say "    the compensation's restore was not reached: $(head -c 300 "$ROAD_WORK/round-$round.out" | tr '\n' ' ')" ;;
    backup)
      backup_make_due ;;
    network)
      { road_network apply "{\"interfaceName\":\"Ethernet\",\"transactionId\":\"$tx\",\"configuration\":{\"method\":\"manual\",\"address\":\"$address\"}}" || true
        printf '%s\n' "$ROAD_DOC"; } >"$ROAD_WORK/round-$round.out" 2>&1 &
      client=$! ;;
  esac
  stopped=
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    stopped=$(road_stopped_in_host | head -1 | cut -d" " -f1)
    [ -n "$stopped" ] && break
    op_ended && break
    sleep 0.05
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  if [ -z "$stopped" ]; then
    case $op in
      backup) road_say "    the backup ended before step $n: $(backup_field state)" ;;
      *) road_say "    the operation ended before step $n: $(head -c 300 "$ROAD_WORK/round-$round.out" | tr '\n' ' ')" ;;
    esac
    road_winhost write-cache "$ROAD_HOST" off
  else
    road_say "    stopped after step $n: $stopped $(tr '\0' ' ' </proc/"$stopped"/cmdline 2>/dev/null | cut -c1-100)"
    if [ "$op" = restore ]; then
      if [ "$(restore_field id)" = "$restore_before" ]; then
        road_say "    the restore journal: not yet written"
      else
        road_say "    the restore journal: $(restore_field phase)"
      fi
    fi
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
  [ -z "$client" ] || wait "$client" 2>/dev/null || true
  ok=1
  why=
  way_back || { ok=0; why="no way back"; }
  pointer=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["releaseName"])' \
    "$(road_path "$ROAD_RELEASES")/current.json" 2>/dev/null || true)
  consistent=$(road_json "$ROAD_DOC" "d['boot']['state'] == 'active' and d['boot'].get('processId', 0) > 0 and d['journal']['phase'] == 'active' and d['journal']['current']['name'] == d['boot']['releaseName'] == '$pointer' and d['boot']['releaseName'] in ('$r1', '$r2')" 2>/dev/null || echo False)
  [ "$consistent" = True ] || { ok=0; why="${why:-release, journal and pointer disagree}"; }
  kill -0 "$(road_json "$ROAD_DOC" "d['boot'].get('processId', 0)" 2>/dev/null || echo 0)" 2>/dev/null ||
    { ok=0; why="${why:-the backend that status names is gone}"; }
  status_doc=$ROAD_DOC
  # A backup the fault left running ends (or is found interrupted when the
  # service starts again) before its files are judged.
  deadline=$((SECONDS + 60))
  while [ "$(backup_field state)" = running ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.5; done
  backups=$(backups_whole 2>&1) || { ok=0; why="${why:-a backup is not whole}"; }
  net=
  if [ "$op" = network ] && [ "$ok" = 1 ]; then
    net_settle "$tx" "$resolve" || { ok=0; why="the network transaction does not settle"; }
    net=$(road_adapter)
    if [ "$net" != "$adapter_before" ] && [ "$net" != "active $address, persistent $address" ]; then
      ok=0
      why="${why:-the adapter holds neither the old nor the new address alike}"
    fi
    net="; adapter $net (was ${adapter_before#active })"
  fi
  # Whatever the round, no state restore is left unfinished; a restore
  # round's restore is done, its journal a new one.
  restored=$(restore_field phase)
  case $restored in ''|complete) ;; *) ok=0; why="${why:-a state restore is left $restored}" ;; esac
  if [ "$op" = restore ]; then
    [ -z "$restore_missed" ] || { ok=0; why="${why:-the compensation's restore was not reached}"; }
    [ "$restored" = complete ] && [ "$(restore_field id)" != "$restore_before" ] &&
      [ "$(restore_of_snapshot)" = True ] ||
      { ok=0; why="${why:-no restore of the activation's snapshot was completed}"; }
    net="; restore $(restore_field id) $restored"
  fi
  rows=$(road_project_rows 2>&1) || true
  [ "$(road_json "$rows" "d['integrity'] == 'ok' and d['admin'] and d['machines'] >= 1" 2>/dev/null || echo False)" = True ] ||
    { ok=0; why="${why:-the project database is not whole}"; }
  if [ "$ok" = 1 ]; then
    tally_passed[$op]=$(( ${tally_passed[$op]:-0} + 1 ))
    road_say "    ok after $((SECONDS - t0)) s: $(road_json "$status_doc" "d['boot']['releaseName']") active, journal and pointer agree; database $rows"
    road_say "    backups $backups$net"
  else
    road_say "    ROUND FAILED ($why): status $(printf '%s' "$status_doc" | head -c 700)"
    road_say "    pointer $pointer; database $rows; backups $backups$net"
    road_say "    replay: ${PEXO_CAMPAIGN_OPS:+PEXO_CAMPAIGN_OPS=$PEXO_CAMPAIGN_OPS }bash scripts/campaign.sh $ROAD_BIN 1 $round_seed"
    failed=$((failed + 1))
    break
  fi
done
tally
road_say ""
if [ "$failed" != 0 ]; then
  road_say "campaign failed; host kept at $ROAD_WORK"
  exit 1
fi
road_say "campaign: $rounds round(s) from seed $seed ended consistent"
