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
ROAD_STEP_RC=()
declare -A ROAD_DOCS=()

# road_init BIN [WORK]: the tools of BIN, a work folder (fresh by default).
road_init() {
  ROAD_BIN=$(cd "$1" && pwd)
  ROAD_WORK_MADE=
  if [ -n "${2:-}" ]; then ROAD_WORK=$2; else ROAD_WORK=$(mktemp -d /tmp/pexo-road.XXXXXX) && ROAD_WORK_MADE=1; fi
  ROAD_HOST=$ROAD_WORK/host
  ROAD_DOC=
  # The interpreter itself rather than a version manager's wrapper of it
  # (half a second a start): the road asks it hundreds of times.
  PATH="$(dirname "$(python3 -c 'import sys; print(sys.executable)')"):$PATH"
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
  road_fenced road_manager_once "$@"
}
road_manager_once() {
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" system -- "$ROAD_MANAGER_EXE" "$@" 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc
}
# One control request (JSON on stdin) to the running daemon, as SYSTEM.
road_control() {
  local input
  input=$(cat)
  road_fenced road_control_once "$input"
}
road_control_once() {
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" system -- "$ROAD_BIN/pexo-control" --config "$ROAD_CONFIG" \
    <<<"$1" 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc
}
# road_fenced COMMAND...: runs it again while the Manager refuses project
# changes because its software is settling. After every boot the recovery
# service holds that fence until it has confirmed its role, a few seconds on
# a quiet machine and much longer on a loaded one; the refusal comes before
# anything is recorded, so asking again is safe.
road_fenced() {
  local rc deadline=$((SECONDS + 120)) said=
  while :; do
    rc=0
    "$@" || rc=$?
    [ "$rc" != 0 ] && [[ $ROAD_DOC == *'"code":"manager_software_update_pending"'* ]] &&
      [ "$SECONDS" -lt "$deadline" ] || return "$rc"
    [ -n "$said" ] || road_say "    (the Manager's software is settling; asking again)"
    said=1
    sleep 1
  done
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
  ROAD_STEP_RC+=("$rc")
  return $rc
}

# The summary: every step with its result and wall time.
road_times() {
  local i total=0 result
  road_say ""
  road_say "== summary"
  printf '    %3s  %-6s %9s  %s\n' "#" result seconds step
  for i in "${!ROAD_STEP_NAMES[@]}"; do
    result=ok
    [ "${ROAD_STEP_RC[$i]}" = 0 ] || result=FAILED
    printf '    %3d  %-6s %9.2f  %s\n' "$((i + 1))" "$result" "$(awk -v ms="${ROAD_STEP_MS[$i]}" 'BEGIN { print ms / 1000 }')" \
      "${ROAD_STEP_NAMES[$i]}"
    total=$(( total + ROAD_STEP_MS[i] ))
  done
  printf '    %3s  %-6s %9.2f  %s\n' "" "" "$(awk -v ms="$total" 'BEGIN { print ms / 1000 }')" total
}

# ---- 1. a fresh host, Manager A signed, its signed release beside it -------------
# A test code-signing authority the host trusts (with its revocation list)
# signs Manager A's executable (Authenticode); a release key of the maker
# signs A's update archive. The installer is placed in its fixed directory
# <install>\releases\<version>-<first 16 hex of its SHA-256>, read-only for
# users, with the archive beside it, as a signed installer leaves them.
road_host() {
  road_winhost create "$ROAD_HOST" >/dev/null || return 1
  mkdir -p "$ROAD_WORK/ca" || return 1
  road_winhost authenticode "$ROAD_HOST" test-ca "$ROAD_WORK/ca" >/dev/null &&
    road_winhost authenticode "$ROAD_HOST" trust "$ROAD_WORK/ca/root.pem" >/dev/null &&
    road_winhost authenticode "$ROAD_HOST" revoke "$ROAD_WORK/ca/root.pem" "$ROAD_WORK/ca/root.key" >/dev/null ||
    return 1
  "$ROAD_BIN/pexo-pkgbuild" release-keygen 3072 "$ROAD_WORK/release.pem" "$ROAD_WORK/release.pub" >/dev/null || return 1
  local version
  version=$(road_winhost run "$ROAD_HOST" -- "$ROAD_BIN/pexo-runtime-manager.exe" version | awk '{ print $NF }') || return 1
  road_signed_release a "$ROAD_BIN/pexo-runtime-manager-stripped.exe" "$version" || return 1
  local exe=$ROAD_WORK/release-a/manager.exe release dir p n
  release=$version-$(sha256sum "$exe" | cut -c1-16)
  ROAD_PROGRAM_DIR="$ROAD_MANAGER_INSTALL\\releases\\$release"
  dir="$(road_path 'C:\Program Files')/Pexo Technology/Pexo Rozoriz Manager/releases/$release"
  mkdir -p "$dir" && cp "$exe" "$dir/pexo-runtime-manager.exe" && chmod 755 "$dir/pexo-runtime-manager.exe" &&
    cp "$ROAD_WORK/release-a/$ROAD_ARCHIVE_a" "$dir/" || return 1
  p='C:\Program Files'
  local sddl='O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)'
  for n in 'Pexo Technology' 'Pexo Rozoriz Manager' releases "$release"; do
    p="$p\\$n"
    road_winhost sd "$ROAD_HOST" set "$p" "$sddl" || return 1
  done
  for n in pexo-runtime-manager.exe "$ROAD_ARCHIVE_a"; do road_winhost sd "$ROAD_HOST" set "$p\\$n" "$sddl" || return 1; done
  ROAD_INSTALLER_EXE=$dir/pexo-runtime-manager.exe
  ROAD_VERSION_A=$version
  road_say "fresh emulated Windows host at $ROAD_HOST; its code-signing trust: a test authority and its revocation list"
  road_say "Manager A $version, Authenticode-signed, placed as $ROAD_PROGRAM_DIR\\pexo-runtime-manager.exe,"
  road_say "writable by SYSTEM and Administrators only, with its signed update archive $ROAD_ARCHIVE_a beside it"
}

# road_signed_release NAME PROGRAM VERSION: PROGRAM Authenticode-signed by the
# test authority, then its update archive and envelope signed with the release
# key, in $ROAD_WORK/release-NAME; ROAD_ARCHIVE_<NAME> names the archive
# "update-<its SHA-256>.zip".
road_signed_release() {
  local out=$ROAD_WORK/release-$1 sha
  rm -rf "$out" "$out.tmp" && mkdir -p "$out" || return 1
  cp "$2" "$out/manager.exe" &&
    road_winhost authenticode "$ROAD_HOST" sign "$out/manager.exe" "$ROAD_WORK/ca/signer.pem" "$ROAD_WORK/ca/signer.key" >/dev/null &&
    "$ROAD_BIN/pexo-pkgbuild" software-release --exe "$out/manager.exe" --version "$3" --key "$ROAD_WORK/release.pem" \
      --out "$out.tmp" >/dev/null || return 1
  sha=$(sha256sum "$out.tmp"/*.zip | cut -d' ' -f1)
  mv "$out.tmp"/*.zip "$out/update-$sha.zip" && mv "$out.tmp/release.json" "$out/" && rmdir "$out.tmp" || return 1
  printf -v "ROAD_ARCHIVE_$1" '%s' "update-$sha.zip"
}

# ---- 2. the installation request -------------------------------------------------
# The signed installation's request: the project's installation (a fresh
# company key, port and secrets; the operator's desktop with the native
# renderer; host control), the release key and A's update record.
road_request() {
  "$ROAD_BIN/pexo-pkgbuild" keygen "$ROAD_WORK/company.pem" "$ROAD_WORK/company.pub" >/dev/null || return 1
  # The backend's web port: a free loopback port of this machine.
  ROAD_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  ROAD_OPERATOR=$(road_winhost account "$ROAD_HOST" list | awk '$3 == "Operator" { print $2 }')
  [ -n "$ROAD_OPERATOR" ] || { road_fail "the host has no Operator account"; return 1; }
  python3 - "$ROAD_WORK" "$(road_path 'C:\ProgramData')/install-request.json" "$ROAD_PORT" "$ROAD_OPERATOR" \
    "$ROAD_ARCHIVE_a" <<'PY2' || return 1
import base64, hashlib, json, secrets, sys
work, out, port, operator, archive = sys.argv[1:]
read = lambda name, mode="r": open("%s/%s" % (work, name), mode).read()
# Fresh secrets per host: nothing built in.
provision = {"formatVersion": 1, "projectId": "demo-project", "profileId": "panel-1", "port": int(port),
             "trustedKeys": {"company-key-1": read("company.pub")}, "backendProtocols": ["3.11"],
             "nativeProtocols": [31], "rendererSid": operator,
             "authSecret": secrets.token_hex(32), "backupPassphrase": secrets.token_urlsafe(24), "hostControl": True}
software = {"package": archive, "sha256": archive[len("update-"):-len(".zip")],
            "expectedBinarySha256": hashlib.sha256(read("release-a/manager.exe", "rb")).hexdigest(),
            "envelope": base64.b64encode(read("release-a/release.json", "rb")).decode()}
request = {"formatVersion": 1, "provision": provision, "publicKey": read("release.pub"), "software": software}
with open(out, "w") as f:
    json.dump(request, f, indent=2)
    f.write("\n")
PY2
  road_winhost sd "$ROAD_HOST" set "$ROAD_REQUEST" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)' || return 1
  road_say "installation request $ROAD_REQUEST (project demo-project, panel panel-1, key company-key-1, fresh secrets,"
  road_say "the operator's desktop $ROAD_OPERATOR with native renderer protocol 31, host control, A's signed update record),"
  road_say "private to SYSTEM and Administrators: $(road_winhost sd "$ROAD_HOST" show "$ROAD_REQUEST" | tr -d '\n')"
  road_say "backend API and control port $ROAD_PORT on 127.0.0.1 (not the panel's web page: the backend reports that port when it starts)"
}

# ---- 3. the signed installation, run by an administrator --------------------------
# install-signed-windows stages A's archive as an immutable release, installs
# the Manager, backend and recovery services on it (the Manager depends on the
# recovery service) and registers the operator's desktop task through the
# Task Scheduler (the PowerShell stand-in plays the task script).
road_install() {
  road_winhost powershell "$ROAD_HOST" install >/dev/null || return 1
  local rc=0
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" admin -- "$ROAD_INSTALLER_EXE" install-signed-windows \
    --request "$ROAD_REQUEST" --confirm --accept-unqualified-platform 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[install]=$ROAD_DOC
  road_say "install-signed-windows --confirm --accept-unqualified-platform, as an elevated administrator:"
  road_show "$ROAD_DOC"
  ROAD_MANAGER_EXE=$(road_service_exe "$ROAD_SERVICE") || return 1
  road_say "the services run A's immutable release: $(road_winhost_path_of "$ROAD_MANAGER_EXE")"
  road_say "production enrollment $ROAD_CONFIG; private settings $ROAD_PRIVATE, SYSTEM only:"
  road_show "$(road_winhost sd "$ROAD_HOST" show "$ROAD_PRIVATE" | tr -d '\n')"
  road_wait_daemon || return 1
  road_say "services (Manager and recovery service automatic; the backend's is started by the Manager):"
  road_show "$(road_winhost service "$ROAD_HOST" query)"
  road_say "the operator's desktop task:"
  road_show "$(road_winhost tasks "$ROAD_HOST" list)"
  road_show "$ROAD_DOC"
}

# road_service_exe NAME: the Linux path of the executable the service NAME runs.
road_service_exe() {
  local line
  line=$(grep -h -A20 "^name $1\$" "$ROAD_HOST"/services/config/*.svc | grep -m1 '^binary ') || {
    road_fail "no service $1"
    return 1
  }
  line=${line#binary \"}
  line=${line%%\"*}
  road_path "${line//\\\\/\\}"
}
# The Windows path of a Linux path under the host's drive C.
road_winhost_path_of() {
  local rel=${1#"$ROAD_HOST/drives/C/"}
  printf 'C:\\%s' "${rel//\//\\}"
}

# Waits until the daemon answers status (120 s: a loaded machine starts
# services slowly): an offline status has no
# managerProcessId.
road_wait_daemon() {
  local deadline=$((SECONDS + 120))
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
  mkdir -p "$payload/web"
  printf '<html><body>Pexo demo %s</body></html>' "$build" >"$payload/web/index.html"
  # The catalog a new project's first initialization installs: one line, one machine.
  printf '%s' '{"formatVersion":1,"lines":[{"id":"L1","name":"Linea 1","description":""}],"machines":[{"id":"M1","lineId":"L1","name":"Pressa","moduleType":"press","position":0,"revision":1,"enabled":true}]}' \
    >"$ROAD_WORK/catalog.json"
  "$ROAD_BIN/pexo-pkgbuild" build --format 4 --dir "$payload" --key "$ROAD_WORK/company.pem" --out "$out" \
    --project demo-project --profile panel-1 --key-id company-key-1 --build-id "$build" \
    --backend "$ROAD_BIN/pexo-rozoriz.exe" --renderer "$ROAD_BIN/pexo-hmi.exe" --native-renderer 31 \
    --manager-features managed-host-control-v1 \
    --initialization-catalog "$ROAD_WORK/catalog.json" >/dev/null || return 1
  local sha
  sha=$(sha256sum "$out" | cut -d' ' -f1)
  ROAD_PACKAGE="$ROAD_INBOX\\pkg-$sha.pexopkg"
  cp "$out" "$(road_path "$ROAD_INBOX")/pkg-$sha.pexopkg"
  road_say "signed package of build $build with the stand-in backend and renderer dropped in the inbox: $ROAD_PACKAGE"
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

# ---- the operator's desktop: logon, the viewer and its renderer -------------------
# The operator logs on: the desktop task starts the viewer as the operator
# (filtered token, not elevated); it waits for the Manager's active release.
road_logon() {
  road_winhost logon "$ROAD_HOST" Operator >"$ROAD_WORK/logon.out" || { road_show "$(cat "$ROAD_WORK/logon.out")"; return 1; }
  road_show "$(cat "$ROAD_WORK/logon.out")"
  ROAD_VIEWER_PID=$(awk '/^started / { print $NF }' "$ROAD_WORK/logon.out")
  [ -n "$ROAD_VIEWER_PID" ] && kill -0 "$ROAD_VIEWER_PID" 2>/dev/null ||
    { road_fail "the logon started no viewer"; return 1; }
  road_say "the viewer runs as the operator: $(tr '\0' ' ' </proc/"$ROAD_VIEWER_PID"/cmdline)"
}

# The viewer's renderer log; the last "renderer-started" line shows which
# release's renderer runs, with what command line.
ROAD_VIEWER_STATE='C:\Users\Operator\AppData\Local\Pexo Technology\Pexo Rozoriz Viewer'
# road_viewer_shows BUILD_ID: waits (120 s) until the viewer runs the renderer
# of that build's release.
road_viewer_shows() {
  local release log deadline=$((SECONDS + 120)) line=
  release=$(road_release "$1")
  log="$(road_path "$ROAD_VIEWER_STATE")/renderer-output.log"
  while [ "$SECONDS" -lt "$deadline" ]; do
    line=$(grep '"event":"renderer-started"' "$log" 2>/dev/null | tail -1)
    case $line in *"releases\\\\$release\\\\bin"*) break ;; esac
    line=
    sleep 0.2
  done
  [ -n "$line" ] || { road_fail "the viewer does not show release $release: $(tail -c 600 "$log" 2>/dev/null)"; return 1; }
  ROAD_DOCS[viewer-$1]=$line
  road_say "the viewer shows release $release: its native renderer runs as the operator on the backend's pipe"
  road_show "$line"
}

# ---- host control: the backend's requests --------------------------------------
# road_backend_post ROUTE BODY: what the running backend sends to the Manager
# through its control listener (POST /internal/manager/host/ROUTE with the
# owner record's secret); a "busy" answer is sent again. ROAD_DOC is the answer.
road_backend_post() {
  ROAD_DOC=$(python3 - "$(road_path "$ROAD_STATE\\data")/backend-process.json" "$1" "$2" <<'PY'
import json, sys, time, urllib.request
owner = json.load(open(sys.argv[1]))
for attempt in range(600):  # a minute of "busy" answers
    req = urllib.request.Request("http://127.0.0.1:%d/internal/manager/host/%s" % (owner["port"], sys.argv[2]),
                                 data=sys.argv[3].encode(), method="POST",
                                 headers={"Authorization": "PexoManager " + owner["secret"],
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=150) as r:
        body = r.read().decode()
    if "network_busy" not in body:
        break
    time.sleep(0.1)
print(body)
PY
)
}

# The emulated host's wired adapter, as the PowerShell stand-in shows it.
road_adapter_model() {
  python3 - "$ROAD_WORK/adapter-model.json" <<'PY'
import json, sys
store = lambda state: {"addresses": [{"address": "10.0.0.9", "prefix": 24, "origin": "Manual",
                                      "skipAsSource": False, "state": state}], "routes": []}
adapter = {"guid": "3f2504e0-4f89-11d3-9a0c-0305e82c3301", "mac": "00-15-5D-01-02-03", "name": "Ethernet",
           "index": 7, "physical": True, "hidden": False, "medium": 14, "connected": True, "ipInterfaces": 1,
           "dhcp": False, "ignoreDefaultRoutes": False, "active": store("Preferred"), "persistent": store(""),
           "dnsClients": 1, "registryKey": True, "nameServer": ""}
json.dump({"adapters": [adapter], "lanAddresses": [], "faults": {}}, open(sys.argv[1], "w"))
PY
  road_winhost powershell "$ROAD_HOST" model "$ROAD_WORK/adapter-model.json" >/dev/null
}
# The adapter's active and persistent IPv4 addresses, as one line.
road_adapter() {
  road_winhost powershell "$ROAD_HOST" model | python3 -c 'import json, sys
a = json.load(sys.stdin)["adapters"][0]
print("active %s, persistent %s" % (",".join(x["address"] for x in a["active"]["addresses"]),
                                    ",".join(x["address"] for x in a["persistent"]["addresses"])))'
}
# road_network OPERATION PAYLOAD: a network request of the backend; ROAD_DOC is
# the Manager's response inside the stand-in's answer.
road_network() {
  road_backend_post network "{\"operation\":\"$1\",\"payload\":$2}" || return 1
  ROAD_DOC=$(road_json "$ROAD_DOC" "d.get('response', d)")
}

# ---- an IPv4 change nobody confirms, then one confirmed -------------------------
# The backend asks for a manual address; the change is in place at once and
# pending; nobody confirms it, and at its expiry (90 s) the recovery service,
# not the Manager, takes it back. A second change is confirmed and stays.
road_network_unconfirmed() {
  road_adapter_model || return 1
  local before
  before=$(road_adapter)
  road_say "wired adapter Ethernet: $before"
  local tx=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
  road_network apply "{\"interfaceName\":\"Ethernet\",\"transactionId\":\"$tx\",\"configuration\":{\"method\":\"manual\",\"address\":\"10.0.0.50\"}}" ||
    return 1
  ROAD_DOCS[network-apply]=$ROAD_DOC
  road_say "apply 10.0.0.50 (transaction $tx):"
  road_show "$ROAD_DOC"
  road_say "adapter: $(road_adapter)"
  road_say "nobody confirms it; waiting for its expiry and the recovery service's roll-back"
  local t0=$SECONDS deadline=$((SECONDS + 240)) state=
  while [ "$SECONDS" -lt "$deadline" ]; do
    road_network status '{}' || true
    # Nothing pending any more, and the adapter as it was.
    case $ROAD_DOC in *'"transaction": null'*) [ "$(road_adapter)" = "$before" ] && state=rolled-back && break ;; esac
    sleep 2
  done
  ROAD_DOCS[network-rolled-back]=$ROAD_DOC
  road_say "after $((SECONDS - t0)) s:"
  road_show "$ROAD_DOC"
  road_say "adapter: $(road_adapter)"
  [ -n "$state" ] || { road_fail "the unconfirmed change was not rolled back"; return 1; }
}
road_network_confirmed() {
  local tx=8e2f3a4b-5c6d-4e7f-9a81-92a3b4c5d6e7
  road_network apply "{\"interfaceName\":\"Ethernet\",\"transactionId\":\"$tx\",\"configuration\":{\"method\":\"manual\",\"address\":\"10.0.0.51\"}}" ||
    return 1
  road_say "apply 10.0.0.51 (transaction $tx): $ROAD_DOC"
  road_network confirm "{\"transactionId\":\"$tx\"}" || return 1
  ROAD_DOCS[network-confirmed]=$ROAD_DOC
  road_say "confirmed:"
  road_show "$ROAD_DOC"
  road_say "adapter: $(road_adapter)"
}

# ---- the Manager updates itself to B, then the recovery service follows ----------
# road_device_request JSON: one request as a device client sends it, through
# the device proxy (the Manager program placed as pexo-runtime-control.exe in
# the installation's bin folder), run as SYSTEM. ROAD_DOC is its answer.
road_device_request() {
  local bin proxy rc=0
  bin="$(road_path "$ROAD_MANAGER_INSTALL")/bin"
  proxy="$ROAD_MANAGER_INSTALL\\bin\\pexo-runtime-control.exe"
  if [ ! -e "$bin/pexo-runtime-control.exe" ]; then
    mkdir -p "$bin" && cp "$ROAD_INSTALLER_EXE" "$bin/pexo-runtime-control.exe" || return 1
    road_winhost sd "$ROAD_HOST" set "$ROAD_MANAGER_INSTALL\\bin" 'O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)' &&
      road_winhost sd "$ROAD_HOST" set "$proxy" 'O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)' || return 1
  fi
  ROAD_DOC=$(road_winhost run-as "$ROAD_HOST" system -- "$bin/pexo-runtime-control.exe" device-proxy-windows \
    <<<"$1" 2>"$ROAD_WORK/last.err") || rc=$?
  road_error_doc $rc
}
# road_software_status: the Manager's software status (current release,
# recovery service's executable), kept as ROAD_DOCS[software].
road_software_status() {
  road_control <<<'{"command":"software-status"}' || return 1
  ROAD_DOC=$(road_json "$ROAD_DOC" "d['software']")
  ROAD_DOCS[software]=$ROAD_DOC
}

# road_update_request NAME REQUEST-ID CURRENT-SHA256: the device request
# "software-update" of the signed release NAME (road_signed_release) whose
# archive is in the inbox, for the Manager binary CURRENT-SHA256.
road_update_request() {
  local archive="ROAD_ARCHIVE_$1"
  python3 - "$ROAD_WORK/release-$1/release.json" "${!archive}" "$2" "$3" <<'PY'
import base64, json, sys
envelope, archive, rid, current = sys.argv[1:]
print(json.dumps({"formatVersion": 1, "projectId": "demo-project", "profileId": "panel-1", "requestId": rid,
                  "operation": "software-update",
                  "software": {"package": archive, "sha256": archive[len("update-"):-len(".zip")],
                               "expectedBinarySha256": current,
                               "envelope": base64.b64encode(open(envelope, "rb").read()).decode()}}))
PY
}

road_update() {
  local version=0.47.31 archive id=4d3c2b1a-9f8e-4d7c-8b6a-5f4e3d2c1b0a request
  road_signed_release b "$ROAD_BIN/pexo-runtime-manager-next.exe" "$version" || return 1
  archive=$ROAD_ARCHIVE_b
  cp "$ROAD_WORK/release-b/$archive" "$(road_path "$ROAD_INBOX")/" &&
    road_winhost sd "$ROAD_HOST" set "$ROAD_INBOX\\$archive" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)' || return 1
  road_say "Manager B $version, Authenticode-signed, its signed update archive in the inbox: $archive"
  road_software_status || { road_show "$ROAD_DOC"; return 1; }
  road_say "before: $(road_json "$ROAD_DOC" "'Manager %s, recovery service %s' % (d['current']['version'], d['recovery'].get('version'))")"
  request=$(road_update_request b "$id" "$(road_json "$ROAD_DOC" "d['current']['sha256']")") || return 1
  road_device_request "$request" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[update]=$ROAD_DOC
  road_say "software-update through the device proxy: $(road_json "$ROAD_DOC" "json.dumps(d.get('error') or d.get('softwareResult'))")"
  road_wait_daemon || return 1
  road_software_status || return 1
  road_say "after: $(road_json "$ROAD_DOC" "'Manager %s (previous %s), recovery service %s, matches the Manager: %s' % (d['current']['version'], (d.get('previous') or {}).get('version', '-'), d['recovery'].get('version'), d['recovery'].get('matchesCurrent'))")"
  road_say "services:"
  road_show "$(road_winhost service "$ROAD_HOST" query)"
}

# The operator reviews the software status and aligns the recovery service to
# the Manager's release B: the refresh names both digests as reviewed.
road_align() {
  local id=6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d request
  road_software_status || { road_show "$ROAD_DOC"; return 1; }
  request=$(road_json "$ROAD_DOC" "json.dumps({'formatVersion': 1, 'projectId': 'demo-project', 'profileId': 'panel-1', 'requestId': '$id', 'operation': 'software-refresh-recovery', 'recovery': {'expectedBinarySha256': d['current']['sha256'], 'expectedRecoverySha256': d['recovery']['sha256']}})") || return 1
  road_say "reviewed: Manager $(road_json "$ROAD_DOC" "d['current']['sha256']"), recovery service $(road_json "$ROAD_DOC" "d['recovery']['sha256']")"
  road_device_request "$request" || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[align]=$ROAD_DOC
  road_say "software-refresh-recovery through the device proxy: $(road_json "$ROAD_DOC" "json.dumps(d.get('error') or d.get('softwareResult'))")"
  road_software_status || return 1
  road_say "after: $(road_json "$ROAD_DOC" "'Manager %s, recovery service %s, matches the Manager: %s' % (d['current']['version'], d['recovery'].get('version'), d['recovery'].get('matchesCurrent'))")"
  road_say "services now run: manager $(road_winhost_path_of "$(road_service_exe "$ROAD_SERVICE")")"
  road_say "                  recovery $(road_winhost_path_of "$(road_service_exe PexoRozorizManagerRecovery)")"
  ROAD_MANAGER_EXE=$(road_service_exe "$ROAD_SERVICE") || return 1
}

# ---- a reboot the backend asks for through host control --------------------------
# shutdown.exe of the host is the stand-in; the backend's request is queued to
# the Manager, which runs "shutdown /r /t 0"; the host reboots and the
# services bring the selected release back.
road_host_reboot() {
  local system before
  system=$(road_path 'C:\Windows\System32')
  [ -e "$system/shutdown.exe" ] || { cp "$ROAD_BIN/pexo-shutdown" "$system/shutdown.exe" && chmod 755 "$system/shutdown.exe"; } ||
    return 1
  before=$(road_winhost boot-id "$ROAD_HOST")
  road_backend_post system '{"action":"reboot","userId":"1","username":"admin"}' || { road_show "$ROAD_DOC"; return 1; }
  ROAD_DOCS[host-reboot]=$ROAD_DOC
  road_say "the backend asks for a reboot (user admin): $ROAD_DOC"
  local deadline=$((SECONDS + 120))
  while [ "$SECONDS" -lt "$deadline" ] && [ "$(road_winhost boot-id "$ROAD_HOST")" = "$before" ]; do sleep 0.2; done
  [ "$(road_winhost boot-id "$ROAD_HOST")" != "$before" ] || { road_fail "the host did not reboot"; return 1; }
  road_say "power log: $(tail -1 "$ROAD_HOST/power/log" 2>/dev/null)"
  road_say "host rebooted: boot $before -> $(road_winhost boot-id "$ROAD_HOST")"
  road_wait_daemon || return 1
  road_wait_active || return 1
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

# Waits until status shows a release active (SECONDS, default 180).
road_wait_active() {
  local deadline=$((SECONDS + ${1:-180}))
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
# backend's failure (default 120 s); ROAD_DOC is the last status.
road_wait_failure() {
  local deadline=$((SECONDS + ${2:-120}))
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

# road_service_pid NAME: the process id the SCM records for a running service.
road_service_pid() {
  road_winhost service "$ROAD_HOST" query "$1" | sed -n 's/.* pid=\([0-9]*\) .*/\1/p'
}

# road_cut_after_step N OUT COMMAND...: runs COMMAND (standard input
# CUT_INPUT, output to OUT) in the background with the host armed to stop
# whichever process makes the n-th durable step from now (the recovery
# service's heartbeat aside), then cuts the power, dropping what the disk
# cache held, and boots again.
# ROAD_CUT_STOPPED names the process stopped ("pid command"), empty when the
# command ended first.
road_cut_after_step() {
  local n=$1 out=$2 client recovery deadline
  shift 2
  ROAD_CUT_STOPPED=
  road_winhost write-cache "$ROAD_HOST" on || return 1
  recovery=$(road_service_pid PexoRozorizManagerRecovery)
  road_winhost stop-at-durable-step "$ROAD_HOST" "$n" ${recovery:+--except "$recovery"} || return 1
  "$@" <<<"${CUT_INPUT:-}" >"$out" 2>&1 &
  client=$!
  deadline=$((SECONDS + 60))
  while [ "$SECONDS" -lt "$deadline" ]; do
    ROAD_CUT_STOPPED=$(road_stopped_in_host)
    [ -n "$ROAD_CUT_STOPPED" ] && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.05
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  if [ -n "$ROAD_CUT_STOPPED" ]; then
    road_say "stopped right after durable step $n: $ROAD_CUT_STOPPED"
  else
    road_say "the operation ended before step $n: $(head -c 300 "$out")"
  fi
  road_winhost power-loss "$ROAD_HOST" --lossy >/dev/null
  wait "$client" 2>/dev/null || true
  road_winhost write-cache "$ROAD_HOST" off
}

# ---- what the fault roads read of the host ------------------------------------------
# The processes of the host stopped by an armed durable step: "pid command" lines.
road_stopped_in_host() {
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
road_project_rows() {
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

# ---- 10. where the files are ----------------------------------------------------
road_where() {
  local p
  road_say "host root:        $ROAD_HOST"
  for p in "$ROAD_PROGRAM_DIR" "$ROAD_MANAGER_INSTALL\\releases" "$ROAD_CONFIG" "$ROAD_PRIVATE" "$ROAD_INBOX" \
           "$ROAD_RELEASES" "$ROAD_STATE\\data" "$ROAD_STATE\\backups" "$ROAD_DATA_ROOT\\data" "$ROAD_DATA_ROOT\\logs" \
           "$ROAD_VIEWER_STATE"; do
    road_say "$(printf '%-42s -> %s' "$p" "$(road_path "$p")")"
  done
  road_say "Manager releases: $(ls "$(road_path "$ROAD_MANAGER_INSTALL\\releases")" | tr '\n' ' ')"
  road_say "releases:         $(ls "$(road_path "$ROAD_RELEASES")" | tr '\n' ' ')"
  road_say "backups:          $(ls "$(road_path "$ROAD_STATE\\backups")" 2>/dev/null | tr '\n' ' ')"
  for p in "$ROAD_SERVICE" "$ROAD_BACKEND_SERVICE" PexoRozorizManagerRecovery; do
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

# ---- the checks of the system tests ------------------------------------------------
# check DESCRIPTION DOC PYTHON-EXPRESSION: the expression over `d` (DOC read
# as JSON) must hold; a miss shows the document and counts in `failures`.
failures=0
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
# must COMMAND...: a step the rest needs; its failure ends the run.
must() { "$@" || { road_say "    NOT OK: $* failed"; road_times; exit 1; }; }
# step NAME FUNCTION ARGS...: a fault step whose own failure counts as a
# failed check; the road goes on.
step() { road_step "$@" || { road_say "    NOT OK: the step \"$1\" ended early"; failures=$((failures + 1)); }; }
# A fresh random UUID; a text as a JSON string.
road_uuid() { python3 -c 'import uuid; print(uuid.uuid4())'; }
road_json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
# The end of a system test: the step times, and a failure if a check missed.
road_verdict() {
  road_times
  if [ "$failures" != 0 ]; then
    road_say "$failures check(s) failed; host kept at $ROAD_HOST"
    exit 1
  fi
  road_say "all checks passed"
}

# ---- state faults ----
# Helpers of the state, backup and network fault road (system-faults-state.sh).
ROAD_HOST_CONTROL='C:\ProgramData\Pexo Technology\Pexo Rozoriz\host-control'

# Every published backup as "name bytes sha256" lines.
road_backups_listing() {
  local dir f
  dir=$(road_path "$ROAD_STATE\\backups")
  for f in "$dir"/*.pexostate; do
    [ -f "$f" ] && printf '%s %s %s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -d' ' -f1)"
  done
  return 0
}

# What a snapshot in progress leaves: pending backup files, snapshot and
# verification workspaces and the workspace record; one line each, none
# when nothing is left.
road_backup_leftovers() {
  local state
  state=$(road_path "$ROAD_STATE")
  find "$state/backups" "$state/cache" -mindepth 1 -maxdepth 1 \( -name '.pending-*' -o -name '.snapshot-*' \
    -o -name '.restore-*' -o -name '.validated-backup-*' \) -printf '%P\n' 2>/dev/null
  [ ! -e "$state/data/snapshot-workspace.json" ] || printf 'snapshot-workspace.json\n'
}

# The day's backup is done: a day passes for the automatic backup's
# schedule. Every time it records moves one day back (the record stays
# valid), so the next day's backup is due, and a retry time already passed.
road_backup_day_passes() {
  python3 - "$(road_path "$ROAD_STATE\\data")/automatic-backup.json" <<'PY'
import datetime, json, os, sys
path = sys.argv[1]
doc = json.load(open(path))
for key in ("lastAttemptAt", "lastSuccessAt", "nextAttemptAt"):
    t = doc.get(key, "")
    if t and not t.startswith("0001-"):
        doc[key] = (datetime.date.fromisoformat(t[:10]) - datetime.timedelta(days=1)).isoformat() + t[10:]
# Replaced whole, as the Manager writes it, with the same security descriptor.
with open(path + ".day", "w") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
    f.flush()
    os.fsync(f.fileno())
os.setxattr(path + ".day", "user.winhost.sd", os.getxattr(path, "user.winhost.sd"))
os.replace(path + ".day", path)
PY
}

# road_wait_backup_outcome ATTEMPT [SECONDS]: waits (default 180 s) until the
# automatic backup has ended an attempt other than ATTEMPT (completed, failed
# or interrupted); ROAD_DOC is the last status.
road_wait_backup_outcome() {
  local deadline=$((SECONDS + ${2:-180})) state id
  while [ "$SECONDS" -lt "$deadline" ]; do
    if road_manager status --config "$ROAD_CONFIG" 2>/dev/null; then
      state=$(road_json "$ROAD_DOC" "(d.get('automaticBackup') or {}).get('state', '')" 2>/dev/null || true)
      id=$(road_json "$ROAD_DOC" "(d.get('automaticBackup') or {}).get('attemptId', '')" 2>/dev/null || true)
      case $state in completed|failed|interrupted) [ "$id" != "$1" ] && return 0 ;; esac
    fi
    sleep 0.5
  done
  road_fail "no automatic backup attempt ended: $ROAD_DOC"
}

# road_state_attachment BYTES: a file of the backend's own (random bytes, so
# that a backup of it cannot shrink) in its data directory, with the access
# rules of the backend's files.
road_state_attachment() {
  local data sd
  data=$(road_path "$ROAD_DATA_ROOT\\data")
  sd=$(road_winhost sd "$ROAD_HOST" show "$ROAD_DATA_ROOT\\data\\config.json" | tr -d '\n') || return 1
  head -c "$1" /dev/urandom >"$data/attachments.bin" &&
    road_winhost sd "$ROAD_HOST" set "$ROAD_DATA_ROOT\\data\\attachments.bin" "$sd"
}

# road_kill_at_pending_backup PID [SECONDS]: watches the backups folder and
# kills PID (SIGKILL) as soon as a pending backup holds data (default 120 s).
road_kill_at_pending_backup() {
  python3 - "$(road_path "$ROAD_STATE\\backups")" "$1" "${2:-120}" <<'PY'
import os, signal, sys, time
folder, pid, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
end = time.monotonic() + limit
while time.monotonic() < end:
    for name in os.listdir(folder):
        if not name.startswith(".pending-"):
            continue
        try:
            size = os.path.getsize(os.path.join(folder, name))
        except OSError:
            continue
        if size > 0:
            os.kill(pid, signal.SIGKILL)
            print("killed %d while %s held %d bytes" % (pid, name, size))
            sys.exit(0)
    time.sleep(0.001)
print("no pending backup with data seen")
sys.exit(1)
PY
}

# The network checkpoint of host control: {"id", "phase"} of its last
# transaction, or {} without one.
road_network_checkpoint() {
  python3 - "$(road_path "$ROAD_HOST_CONTROL")/private/network.json" <<'PY'
import json, sys
t = json.load(open(sys.argv[1])).get("transaction") or {}
print(json.dumps({k: t[k] for k in ("id", "phase") if k in t}))
PY
}

# ---- software faults ----
# road_hold_when OUT COMMAND...: runs COMMAND (standard input CUT_INPUT,
# output to OUT) in the background and stops the host's processes one
# durable step at a time (the recovery service's heartbeat aside) until the
# command CUT_WHEN succeeds; the process that made that step is left stopped
# with the write cache on. ROAD_CUT_STOPPED names it ("pid command"),
# ROAD_CUT_STEPS counts the durable steps made, ROAD_CUT_CLIENT is the
# background command. Fails when the command ends first or nothing comes
# within 180 s (a sanitized build on a loaded machine is slow).
road_hold_when() {
  local out=$1 recovery stopped n p deadline
  shift
  ROAD_CUT_STEPS=0
  ROAD_CUT_STOPPED=
  road_winhost write-cache "$ROAD_HOST" on
  recovery=$(road_service_pid PexoRozorizManagerRecovery)
  road_winhost stop-at-durable-step "$ROAD_HOST" 1 ${recovery:+--except "$recovery"}
  "$@" <<<"${CUT_INPUT:-}" >"$out" 2>&1 &
  ROAD_CUT_CLIENT=$!
  deadline=$((SECONDS + 180))
  while [ "$SECONDS" -lt "$deadline" ]; do
    stopped=$(road_stopped_in_host)
    if [ -z "$stopped" ]; then
      kill -0 "$ROAD_CUT_CLIENT" 2>/dev/null || break
      sleep 0.05
      continue
    fi
    n=$(cat "$ROAD_HOST/cache/steps" 2>/dev/null || echo 1)
    ROAD_CUT_STEPS=$((ROAD_CUT_STEPS + n))
    ROAD_CUT_STOPPED=$stopped
    if $CUT_WHEN; then
      road_winhost stop-at-durable-step "$ROAD_HOST" 0
      return 0
    fi
    # On to the next step: re-armed before the stopped ones go on.
    road_winhost stop-at-durable-step "$ROAD_HOST" 1 ${recovery:+--except "$recovery"}
    for p in $(printf '%s\n' "$stopped" | awk '{ print $1 }'); do kill -CONT "$p" 2>/dev/null || true; done
    deadline=$((SECONDS + 180))
  done
  road_winhost stop-at-durable-step "$ROAD_HOST" 0
  road_winhost write-cache "$ROAD_HOST" off
  road_fail "the moment was not reached after $ROAD_CUT_STEPS durable steps: $(head -c 300 "$out")"
}

# road_cut_when OUT COMMAND...: road_hold_when, then the power is cut,
# dropping what the disk cache held, and the host boots again.
road_cut_when() {
  local rc=0
  road_hold_when "$@" || rc=$?
  [ "$rc" = 0 ] && road_say "stopped right after durable step $ROAD_CUT_STEPS: $ROAD_CUT_STOPPED"
  road_winhost power-loss "$ROAD_HOST" --lossy >/dev/null
  wait "$ROAD_CUT_CLIENT" 2>/dev/null || true
  road_winhost write-cache "$ROAD_HOST" off
  return $rc
}

# road_inbox_release NAME PROGRAM VERSION: the signed release NAME of PROGRAM
# (road_signed_release), its archive placed in the inbox for SYSTEM and
# Administrators.
road_inbox_release() {
  road_signed_release "$@" || return 1
  local archive="ROAD_ARCHIVE_$1"
  cp "$ROAD_WORK/release-$1/${!archive}" "$(road_path "$ROAD_INBOX")/" &&
    road_winhost sd "$ROAD_HOST" set "$ROAD_INBOX\\${!archive}" 'O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)'
}

# The whole software-status answer (the current task and the software
# status), kept as ROAD_DOCS[software-answer].
road_software_answer() {
  road_control <<<'{"command":"software-status"}' || return 1
  ROAD_DOCS[software-answer]=$ROAD_DOC
}

# road_wait_software_settled [SECONDS]: waits (default 120 s) until the
# software status names no pending operation and its current task is
# complete; ROAD_DOC is the last answer.
road_wait_software_settled() {
  local deadline=$((SECONDS + ${1:-120}))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if road_software_answer 2>/dev/null &&
       [ "$(road_json "$ROAD_DOC" "not (d.get('software') or {}).get('pending') and (d.get('softwareTask') or {}).get('phase') == 'complete'")" = True ]; then
      return 0
    fi
    sleep 0.5
  done
  road_fail "the software operation did not settle: $ROAD_DOC"
}

# road_refresh_request REQUEST-ID: the device request "software-refresh-recovery"
# that reviews the Manager's and the recovery service's executables as the
# software status shows them now.
road_refresh_request() {
  road_software_status || return 1
  road_json "$ROAD_DOC" "json.dumps({'formatVersion': 1, 'projectId': 'demo-project', 'profileId': 'panel-1', 'requestId': '$1', 'operation': 'software-refresh-recovery', 'recovery': {'expectedBinarySha256': d['current']['sha256'], 'expectedRecoverySha256': d['recovery']['sha256']}})"
}

# road_device_proxy: road_device_request with the request on standard input;
# prints the answer.
road_device_proxy() {
  local rc=0
  road_device_request "$(cat)" || rc=$?
  printf '%s\n' "$ROAD_DOC"
  return $rc
}
