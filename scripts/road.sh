# The main road on a fresh emulated Windows host, step by step. Sourced by
# scripts/demo.sh and scripts/system-test.sh; nothing runs on sourcing.
#
#   source scripts/road.sh
#   road_init build/bin            # ROAD_* variables, a fresh work folder
#   road_step "fresh host" road_host
#   ...
#   road_times                     # wall time of every step
#
# Step functions print what they do and the documents they get; the last
# document of a step is also left in ROAD_DOC (and in ROAD_DOCS by name).
# Every program runs inside the host; Manager commands run as SYSTEM.

ROAD_SERVICE=PexoRozorizManager
ROAD_BACKEND_SERVICE=PexoRozorizBackend
# The product's fixed layout, as install-managed-windows makes it.
ROAD_MANAGER_INSTALL='C:\Program Files\Pexo Technology\Pexo Rozoriz Manager'
ROAD_MANAGER_DATA='C:\ProgramData\Pexo Technology\Pexo Rozoriz Manager'
ROAD_CONFIG="$ROAD_MANAGER_DATA\\config\\enrollment.json"
ROAD_PRIVATE="$ROAD_MANAGER_DATA\\config\\private.json"
ROAD_INBOX="$ROAD_MANAGER_DATA\\inbox"
ROAD_STATE="$ROAD_MANAGER_DATA\\state"
ROAD_RELEASES='C:\Program Files\Pexo Technology\Pexo Rozoriz\releases'
ROAD_DATA_ROOT='C:\ProgramData\Pexo Technology\Pexo Rozoriz\project'
ROAD_REQUEST='C:\ProgramData\install-request.json'
ROAD_ADMIN_PASSWORD=${ROAD_ADMIN_PASSWORD:-Demo-Admin-Password-1}
ROAD_STEP_NAMES=()
ROAD_STEP_MS=()
declare -A ROAD_DOCS=()

# road_init BIN [WORK]: the tools of BIN, a work folder (fresh by default).
road_init() {
  ROAD_BIN=$(cd "$1" && pwd)
  ROAD_WORK_MADE=
  if [ -n "${2:-}" ]; then ROAD_WORK=$2; else ROAD_WORK=$(mktemp -d /tmp/pexo-road.XXXXXX) && ROAD_WORK_MADE=1; fi
  ROAD_HOST=$ROAD_WORK/host
  ROAD_DOC=
  export PEXO_SCM_MONITOR=$ROAD_BIN/pexo-scm-monitor
  export PEXO_BUILD_DIR=$(dirname "$ROAD_BIN")
}

road_say() { printf '%s\n' "$*"; }
# A document, each of its lines indented under its step.
road_show() { printf '%s\n' "$@" | sed 's/^/    /'; }
road_fail() { printf 'FAILED: %s\n' "$*" >&2; return 1; }

road_winhost() { "$ROAD_BIN/pexo-winhost" "$@"; }
road_path() { road_winhost path "$ROAD_HOST" "$1"; }
# The installed Manager, run as SYSTEM; its answer lands in ROAD_DOC. The exit
# status is the Manager's.
road_manager() {
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" "$@" 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc
}
# One control request (JSON on stdin) to the running daemon, as SYSTEM.
road_control() {
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" system -- "$ROAD_BIN/pexo-control" --config "$ROAD_CONFIG" 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc
}
# A failed command's error document (its standard error) stands in for an empty answer.
road_error_doc() {
  if [ "$1" != 0 ] && [ -z "$ROAD_DOC" ]; then ROAD_DOC=$(cat "$ROAD_WORK/last.err"); fi
  return "$1"
}
# road_json DOC EXPR: a Python expression over the decoded document `d`.
road_json() {
  python3 -c 'import json, sys; d = json.loads(sys.argv[1]); v = eval(sys.argv[2]); print(v if not isinstance(v, (dict, list)) else json.dumps(v))' "$1" "$2"
}

# road_step NAME FUNCTION [ARGS...]: runs one step, prints its heading, keeps its wall time.
road_step() {
  local name=$1; shift
  local n=$(( ${#ROAD_STEP_NAMES[@]} + 1 ))
  road_say ""
  road_say "== $n. $name"
  local t0 t1 rc=0
  t0=$(date +%s%N)
  "$@" || rc=$?
  t1=$(date +%s%N)
  ROAD_STEP_NAMES+=("$name")
  ROAD_STEP_MS+=($(( (t1 - t0) / 1000000 )))
  return $rc
}

road_times() {
  local i total=0
  road_say ""
  road_say "== wall time per step"
  for i in "${!ROAD_STEP_NAMES[@]}"; do
    printf '    %6.2f s  %s\n' "$(awk -v ms="${ROAD_STEP_MS[$i]}" 'BEGIN { print ms / 1000 }')" "${ROAD_STEP_NAMES[$i]}"
    total=$(( total + ROAD_STEP_MS[i] ))
  done
  printf '    %6.2f s  total\n' "$(awk -v ms="$total" 'BEGIN { print ms / 1000 }')"
}

# ---- 1. a fresh host with the Manager's executable in its release directory ----
# The executable's fixed directory: <install>\releases\<version>-<first 16 hex of
# its SHA-256>, read-only for users, as a signed installer leaves it.
road_host() {
  road_winhost create "$ROAD_HOST" >/dev/null || return 1
  local exe=$ROAD_BIN/pexo-runtime-manager.exe version release dir p n
  version=$(road_winhost run "$ROAD_HOST" -- "$exe" version | awk '{ print $NF }') || return 1
  release=$version-$(sha256sum "$exe" | cut -c1-16)
  ROAD_PROGRAM_DIR="$ROAD_MANAGER_INSTALL\\releases\\$release"
  dir="$(road_path 'C:\Program Files')/Pexo Technology/Pexo Rozoriz Manager/releases/$release"
  mkdir -p "$dir" && cp "$exe" "$dir/" || return 1
  p='C:\Program Files'
  for n in 'Pexo Technology' 'Pexo Rozoriz Manager' releases "$release" pexo-runtime-manager.exe; do
    p="$p\\$n"
    road_winhost sd "$ROAD_HOST" set "$p" 'O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)' || return 1
  done
  ROAD_MANAGER_EXE=$dir/pexo-runtime-manager.exe
  road_say "fresh emulated Windows host at $ROAD_HOST"
  road_say "Manager $version placed as $ROAD_PROGRAM_DIR\\pexo-runtime-manager.exe, writable by SYSTEM and Administrators only"
}

# ---- 2. the installation request -------------------------------------------------
road_request() {
  "$ROAD_BIN/pexo-pkgbuild" keygen "$ROAD_WORK/company.pem" "$ROAD_WORK/company.pub" >/dev/null || return 1
  # The backend's web port: a free loopback port of this machine.
  ROAD_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 - "$ROAD_WORK/company.pub" "$(road_path 'C:\ProgramData')/install-request.json" "$ROAD_PORT" <<'PY2'
import json, secrets, sys
# Fresh secrets per host: nothing built in.
request = {"formatVersion": 1, "projectId": "demo-project", "profileId": "panel-1", "port": int(sys.argv[3]),
           "trustedKeys": {"company-key-1": open(sys.argv[1]).read()}, "backendProtocols": ["3.11"],
           "authSecret": secrets.token_hex(32), "backupPassphrase": secrets.token_urlsafe(24)}
with open(sys.argv[2], "w") as f:
    json.dump(request, f, indent=2)
    f.write("\n")
PY2
  road_winhost sd "$ROAD_HOST" set "$ROAD_REQUEST" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)' || return 1
  road_say "installation request $ROAD_REQUEST (project demo-project, panel panel-1, key company-key-1, fresh secrets),"
  road_say "private to SYSTEM and Administrators: $(road_winhost sd "$ROAD_HOST" show "$ROAD_REQUEST" | tr -d '\n')"
  road_say "backend API and control port $ROAD_PORT on 127.0.0.1 (not the panel's web page: the backend reports that port when it starts)"
}

# ---- 3. the installation, run by an administrator --------------------------------
road_install() {
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" admin -- "$ROAD_MANAGER_EXE" install-managed-windows \
    --request "$ROAD_REQUEST" --confirm --engineering-unsigned 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[install]=$ROAD_DOC
  road_say "install-managed-windows --confirm --engineering-unsigned, as an elevated administrator:"
  road_show "$ROAD_DOC"
  road_say "production enrollment $ROAD_CONFIG; private settings $ROAD_PRIVATE, SYSTEM only:"
  road_show "$(road_winhost sd "$ROAD_HOST" show "$ROAD_PRIVATE" | tr -d '\n')"
  road_wait_daemon || return 1
  road_say "services (the Manager's starts automatically; the backend's is started by the Manager):"
  road_show "$(road_winhost service "$ROAD_HOST" query)"
  road_show "$ROAD_DOC"
}

# Waits until the daemon answers status (30 s): an offline status has no
# managerProcessId.
road_wait_daemon() {
  local deadline=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if road_manager status --config "$ROAD_CONFIG" 2>/dev/null &&
       [ "$(road_json "$ROAD_DOC" "d.get('managerProcessId', 0)")" != 0 ]; then return 0; fi
    sleep 0.2
  done
  road_fail "the Manager daemon does not answer status"
}

# ---- 4. a signed package in the inbox, staged ----------------------------------
# road_package BUILD_ID: builds and uploads; ROAD_PACKAGE is its inbox path.
road_package() {
  local build=$1 payload=$ROAD_WORK/payload-$1 out=$ROAD_WORK/$1.pexopkg
  mkdir -p "$payload/bin" "$payload/web"
  printf 'webview' >"$payload/bin/pexo-webview.exe"
  printf '<html><body>Pexo demo %s</body></html>' "$build" >"$payload/web/index.html"
  # The catalog a new project's first initialization installs: one line, one machine.
  printf '%s' '{"formatVersion":1,"lines":[{"id":"L1","name":"Linea 1","description":""}],"machines":[{"id":"M1","lineId":"L1","name":"Pressa","moduleType":"press","position":0,"revision":1,"enabled":true}]}' \
    >"$ROAD_WORK/catalog.json"
  "$ROAD_BIN/pexo-pkgbuild" build --format 4 --dir "$payload" --key "$ROAD_WORK/company.pem" --out "$out" \
    --project demo-project --profile panel-1 --key-id company-key-1 --build-id "$build" \
    --backend "$ROAD_BIN/pexo-rozoriz.exe" --initialization-catalog "$ROAD_WORK/catalog.json" >/dev/null || return 1
  local sha
  sha=$(sha256sum "$out" | cut -d' ' -f1)
  ROAD_PACKAGE="$ROAD_INBOX\\pkg-$sha.pexopkg"
  cp "$out" "$(road_path "$ROAD_INBOX")/pkg-$sha.pexopkg"
  road_say "signed package of build $build with the stand-in backend dropped in the inbox: $ROAD_PACKAGE"
}

# road_stage BUILD_ID: package, then `stage` in the command-line process as SYSTEM (the daemon is not asked); ROAD_RELEASE_<build> holds the release name.
road_stage() {
  road_package "$1" || return 1
  road_manager stage --config "$ROAD_CONFIG" --package "$ROAD_PACKAGE" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[stage-$1]=$ROAD_DOC
  local name
  name=$(road_json "$ROAD_DOC" "d['release']['name']")
  printf -v "ROAD_RELEASE_${1//-/_}" '%s' "$name"
  road_say "staged as release $name"
  road_show "$ROAD_DOC"
}
road_release() { local v="ROAD_RELEASE_${1//-/_}"; printf '%s' "${!v}"; }

# ---- 5. first Rozoriz initialization -------------------------------------------
# road_initialize BUILD_ID: the archive's status, then its first administrator and panel.
road_initialize() {
  local stage=${ROAD_DOCS[stage-$1]}
  road_say "backend data directory $ROAD_DATA_ROOT\\data (made by the installation): $(road_winhost sd "$ROAD_HOST" show "$ROAD_DATA_ROOT\\data" | tr -d '\n')"
  local request
  request=$(python3 - "$stage" status <<'PY'
import json, sys
r = json.loads(sys.argv[1])["release"]
print(json.dumps({"command": "initialize-rozoriz", "initialization": {
    "action": sys.argv[2], "releaseName": r["name"], "buildId": r["manifest"]["buildId"],
    "manifestSha256": r["manifestSha256"]}}))
PY
)
  road_control <<<"$request" || { road_show "$ROAD_DOC"; return 1; }
  road_say "archive status before: $(road_json "$ROAD_DOC" "d['initialization']['state']")"
  road_show "$ROAD_DOC"
  request=$(python3 - "$stage" "$ROAD_ADMIN_PASSWORD" <<'PY'
import json, sys
r = json.loads(sys.argv[1])["release"]
print(json.dumps({"command": "initialize-rozoriz", "initialization": {
    "action": "initialize", "releaseName": r["name"], "buildId": r["manifest"]["buildId"],
    "manifestSha256": r["manifestSha256"], "confirmed": True,
    "administrator": {"name": "Amministratore", "username": "admin", "email": "admin@example.com",
                      "password": sys.argv[2]},
    "panelName": "Pannello di linea"}}))
PY
)
  road_control <<<"$request" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[initialize]=$ROAD_DOC
  road_say "initialized: administrator admin, panel \"Pannello di linea\"; state $(road_json "$ROAD_DOC" "d['initialization']['state']")"
  road_show "$ROAD_DOC"
}

# ---- 6. activation, status, endpoint and the panel page ------------------------
road_activate() {
  local release
  release=$(road_release "$1")
  road_manager activate --config "$ROAD_CONFIG" --release "$release" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[activate-$1]=$ROAD_DOC
  road_say "activated $release"
  road_show "$ROAD_DOC"
}

# road_status [NAME]: the daemon's status, kept as ROAD_DOCS[NAME].
road_status() {
  road_manager status --config "$ROAD_CONFIG" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[${1:-status}]=$ROAD_DOC
  road_say "status: $(road_json "$ROAD_DOC" "'%s %s pid %s' % (d['boot']['state'], d['boot'].get('releaseName', '-'), d['boot'].get('processId', '-'))")"
  road_show "$ROAD_DOC"
}

road_endpoint() {
  # The day's first automatic backup may hold the activation lock: the
  # endpoint is then refused as busy, and asked again.
  local deadline=$((SECONDS + 180)) code= rc
  while :; do
    rc=0
    road_control <<<'{"command":"rozoriz-endpoint","scope":{"projectId":"demo-project","profileId":"panel-1"}}' || rc=$?
    [ "$rc" = 0 ] && break
    code=$(road_json "$ROAD_DOC" "(d.get('error') or {}).get('code', '')" 2>/dev/null || true)
    if [ "$code" != rozoriz_operation_active ] || [ "$SECONDS" -ge "$deadline" ]; then
      road_show "$ROAD_DOC"
      return 1
    fi
    road_say "endpoint busy (another operation runs); asking again"
    sleep 1
  done
  ROAD_DOCS[endpoint]=$ROAD_DOC
  local host port
  host=$(road_json "$ROAD_DOC" "d['rozorizEndpoint']['host']")
  port=$(road_json "$ROAD_DOC" "d['rozorizEndpoint']['port']")
  road_say "endpoint: build $(road_json "$ROAD_DOC" "d['rozorizEndpoint']['buildId']") pid $(road_json "$ROAD_DOC" "d['rozorizEndpoint']['processId']") at $host:$port"
  road_show "$ROAD_DOC"
  # The panel's own web port: the backend's "web-listening" line in its output log,
  # which its service host keeps beside the project's data.
  local pid web log
  pid=$(road_json "$ROAD_DOC" "d['rozorizEndpoint']['processId']")
  log="$(road_path "$ROAD_DATA_ROOT\\logs")/backend-output.log"
  web=$(python3 - "$log" "$pid" <<'PY'
import json, sys
port = ""
for line in open(sys.argv[1], errors="replace"):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if isinstance(e, dict) and e.get("event") == "web-listening" and str(e.get("processId")) == sys.argv[2]:
        port = e["port"]
print(port)
PY
)
  [ -n "$web" ] || { road_fail "no web-listening line of backend $pid in $log"; return 1; }
  ROAD_PANEL=$(python3 - "$web" <<'PY'
import sys, urllib.request
with urllib.request.urlopen("http://127.0.0.1:%s/" % sys.argv[1], timeout=10) as r:
    print(r.status, r.read(4096).decode("utf-8", "replace").replace("\n", " ")[:200])
PY
) || { road_fail "the panel page does not answer"; return 1; }
  road_say "panel page http://127.0.0.1:$web/ answers: $ROAD_PANEL"
}

# ---- 7. the automatic online backup --------------------------------------------
# road_backup [SECONDS]: waits until the daily online backup of the running
# release has ended (the daemon starts it a minute after it began serving, once
# a release is active), then shows its status and the backup file.
road_backup() {
  local t0=$SECONDS deadline=$((SECONDS + ${1:-120})) state= seen= next=$SECONDS
  road_say "waiting for the day's first automatic backup: the daemon starts it about a minute after it began serving"
  road_say "(a release must be active), takes a live snapshot of the running backend's state, encrypts and verifies it"
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_manager status --config "$ROAD_CONFIG" 2>/dev/null || true
    state=$(road_json "$ROAD_DOC" "(d.get('automaticBackup') or {}).get('state', '')" 2>/dev/null || true)
    case $state in completed|failed|interrupted) break ;; esac
    if [ "$state" != "$seen" ] || [ "$SECONDS" -ge "$next" ]; then
      road_say "automatic backup state: ${state:-unknown} after $((SECONDS - t0)) s"
      seen=$state
      next=$((SECONDS + 10))
    fi
    sleep 0.5
  done
  ROAD_DOCS[backup]=$ROAD_DOC
  road_say "automatic backup: $(road_json "$ROAD_DOC" "json.dumps(d.get('automaticBackup'))")"
  [ "$state" = completed ] || { road_fail "the automatic backup did not complete (state '$state')"; return 1; }
  local id dir
  id=$(road_json "$ROAD_DOC" "d['automaticBackup']['snapshot']['id']")
  dir=$(road_path "$ROAD_STATE\\backups")
  road_say "backup file $ROAD_STATE\\backups\\$id.pexostate: $(stat -c %s "$dir/$id.pexostate") bytes," \
    "begins \"$(head -c 24 "$dir/$id.pexostate" | tr -c '[:print:]' '.')\""
}

# ---- 8. a second release and the rollback --------------------------------------
road_rollback() {
  road_manager rollback --config "$ROAD_CONFIG" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[rollback]=$ROAD_DOC
  road_say "rolled back"
  road_show "$ROAD_DOC"
}

# ---- 9. reboot -----------------------------------------------------------------
road_reboot() {
  road_winhost reboot "$ROAD_HOST" >/dev/null
  road_say "host rebooted: services shut down in order, processes killed, automatic services started"
  road_wait_daemon || return 1
  road_wait_active || return 1
}

# Waits until status shows a release active (SECONDS, default 60).
road_wait_active() {
  local deadline=$((SECONDS + ${1:-60}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if road_manager status --config "$ROAD_CONFIG" 2>/dev/null &&
       [ "$(road_json "$ROAD_DOC" "d['boot']['state']")" = active ]; then return 0; fi
    sleep 0.2
  done
  road_fail "no release became active: $ROAD_DOC"
}

# ---- 11. power cut while the release runs, operator-confirmed abnormal recovery --
# road_power_cut [--lossy]: cuts the host's power while the backend runs (lossy:
# the disk's volatile cache, on for the last seconds, is dropped) and boots
# again; waits until the service reports the backend's unproven exit.
road_power_cut() {
  local before
  before=$(road_winhost boot-id "$ROAD_HOST")
  if [ "${1:-}" = --lossy ]; then
    road_winhost write-cache "$ROAD_HOST" on || return 1
    sleep 1.5  # the backend's heartbeats and the service's writes sit in the cache
  fi
  road_winhost power-loss "$ROAD_HOST" "$@" >/dev/null || return 1
  if [ "${1:-}" = --lossy ]; then road_winhost write-cache "$ROAD_HOST" off || return 1; fi
  road_say "power cut${1:+ ($1)} in boot $before; host booted: boot $(road_winhost boot-id "$ROAD_HOST")"
  road_wait_daemon || return 1
  road_wait_failure rozoriz_exit_unconfirmed
}

# road_wait_failure CODE [SECONDS]: waits until status names CODE as the
# backend's failure (default 30 s); ROAD_DOC is the last status.
road_wait_failure() {
  local deadline=$((SECONDS + ${2:-30}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if road_manager status --config "$ROAD_CONFIG" 2>/dev/null &&
       [ "$(road_json "$ROAD_DOC" "d['boot'].get('failureCode', '')")" = "$1" ]; then
      road_say "status: $(road_json "$ROAD_DOC" "'%s %s (host boot %s)' % (d['boot']['state'], d['boot']['failureCode'], d.get('hostBootId', '-'))")"
      return 0
    fi
    sleep 0.2
  done
  road_fail "status never named $1: $ROAD_DOC"
}

# The read-only plan of an abnormal recovery; kept as ROAD_DOCS[abnormal-plan].
road_abnormal_plan() {
  road_control <<<'{"command":"recover-abnormal-plan","scope":{"projectId":"demo-project","profileId":"panel-1"}}' ||
    { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[abnormal-plan]=$ROAD_DOC
  road_say "abnormal recovery plan: $(road_json "$ROAD_DOC" "' '.join([d['abnormalRecoveryPlan']['state'], d['abnormalRecoveryPlan'].get('reasonCode', '')] + ['%s=%s' % kv for kv in d['abnormalRecoveryPlan'].get('selection', {}).items()])")"
  road_show "$ROAD_DOC"
}

# road_recover_abnormal [PYTHON]: recover-abnormal with the plan's selection and
# both operator confirmations; PYTHON may change the payload `p` first.
road_recover_abnormal() {
  local request rc=0
  request=$(python3 - "${ROAD_DOCS[abnormal-plan]}" "${1:-}" <<'PY'
import json, sys
p = dict(json.loads(sys.argv[1])["abnormalRecoveryPlan"].get("selection") or {})
p["confirmPlantSafe"] = True
p["acknowledgeUnconfirmedClosure"] = True
exec(sys.argv[2])
print(json.dumps({"command": "recover-abnormal", "scope": {"projectId": "demo-project", "profileId": "panel-1"},
                  "abnormalRecovery": p}))
PY
) || return 1
  road_control <<<"$request" || rc=$?
  ROAD_RC=$rc
  ROAD_DOCS[recover-abnormal]=$ROAD_DOC
  road_say "recover-abnormal: $(road_json "$ROAD_DOC" "json.dumps(d.get('error') or d['boot'])" 2>/dev/null || printf '%s' "$ROAD_DOC")"
  road_show "$ROAD_DOC"
  [ "$rc" = 0 ] || return "$rc"
  road_abnormal_files
}

# What abnormal recoveries left in the backups folder: each recovery
# directory, its receipt's phase and the owner record it retired.
road_abnormal_files() {
  local backups d
  backups=$(road_path "$ROAD_STATE\\backups")
  for d in "$backups"/abnormal-*; do
    [ -d "$d" ] || continue
    road_say "$(basename "$d"): $(ls "$d" | tr '\n' ' ')"
    road_say "    receipt phase $(python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); print(r["phase"], "backup", r["backup"]["id"])' "$d/receipt.json")"
  done
}

# ---- 10. where the files are ----------------------------------------------------
road_where() {
  local p
  road_say "host root:        $ROAD_HOST"
  for p in "$ROAD_PROGRAM_DIR" "$ROAD_CONFIG" "$ROAD_PRIVATE" "$ROAD_INBOX" "$ROAD_RELEASES" \
           "$ROAD_STATE\\data" "$ROAD_STATE\\backups" "$ROAD_DATA_ROOT\\data" "$ROAD_DATA_ROOT\\logs"; do
    road_say "$(printf '%-42s -> %s' "$p" "$(road_path "$p")")"
  done
  road_say "releases:         $(ls "$(road_path "$ROAD_RELEASES")" | tr '\n' ' ')"
  road_say "backups:          $(ls "$(road_path "$ROAD_STATE\\backups")" 2>/dev/null | tr '\n' ' ')"
  for p in "$ROAD_SERVICE" "$ROAD_BACKEND_SERVICE"; do
    road_say "$(printf '%-17s %s' "$p log:" "$ROAD_HOST/services/logs/$(printf '%s' "${p^^}" | sha256sum | cut -d' ' -f1).log")"
  done
  road_say "services:"
  road_show "$(road_winhost service "$ROAD_HOST" query)"
  road_say "processes:"
  road_show "$(road_winhost ps "$ROAD_HOST")"
}

# road_wait_stopped NAME [SECONDS]: waits until the service reports stopped (default 120 s).
road_wait_stopped() {
  local deadline=$((SECONDS + ${2:-120}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    case $(road_winhost service "$ROAD_HOST" query "$1" 2>/dev/null) in
      *" state=stopped "*) return 0 ;;
    esac
    sleep 0.2
  done
  return 1
}

# Stops the host's services and processes (the work folder stays). The
# Manager service stops the backend before it ends; only once it has stopped
# are the processes left over killed, so the host it leaves boots as it was.
# With ROAD_DISCARD=1, a work folder made here is removed after a run that
# succeeded; after a failure it is kept for a look at the host.
road_cleanup() {
  local rc=$?
  [ -n "${ROAD_HOST:-}" ] && [ -d "$ROAD_HOST" ] || return 0
  if road_winhost service "$ROAD_HOST" stop "$ROAD_SERVICE" >/dev/null 2>&1; then
    road_wait_stopped "$ROAD_SERVICE" || road_say "the Manager service did not stop in time"
  fi
  road_winhost power-loss "$ROAD_HOST" --no-boot >/dev/null 2>&1 || true
  [ "${ROAD_DISCARD:-}" = 1 ] || return 0
  if [ "$rc" = 0 ] && [ -n "${ROAD_WORK_MADE:-}" ]; then
    rm -rf "$ROAD_WORK"
  elif [ "$rc" != 0 ]; then
    road_say "the host is kept in $ROAD_WORK"
  fi
}
