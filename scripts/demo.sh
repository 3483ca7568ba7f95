#!/usr/bin/env bash
# The main job: installs packages, builds, and runs a plant PC's life on a fresh
# emulated Windows host: the signed installation of Manager A (the Manager,
# backend and recovery services, the operator's desktop task), the operator's
# logon starting the viewer, a signed package staged, first initialization,
# activation, the panel page and the viewer showing it, the daily online
# backup, a second release and a rollback, an IPv4 change rolled back at its
# expiry and one confirmed, the Manager's update to B and the recovery
# service aligned to it, a reboot, a power cut and its operator-confirmed
# abnormal recovery, a reboot asked by the backend, and where the files are.
# Usage: scripts/demo.sh [build-directory]   (default: build)
# PEXO_DEMO_SKIP_DEPS=1 skips the packages, PEXO_DEMO_SKIP_BUILD=1 the build;
# PEXO_DEMO_KEEP=1 leaves the host's services running at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ "${PEXO_DEMO_SKIP_DEPS:-}" != 1 ]; then bash scripts/install-deps.sh; fi
if [ "${PEXO_DEMO_SKIP_BUILD:-}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "$(nproc)" \
    --target pexo-runtime-manager pexo_manager_stripped_installer pexo-runtime-manager-next pexo_winhost pexo-pkgbuild \
      pexo_rozoriz pexo_scm_monitor pexo-control pexo-hmi pexo_powershell_standin pexo_shutdown_standin
fi

source scripts/road.sh
road_init "${PEXO_DEMO_BIN:-$build/bin}"
[ "${PEXO_DEMO_KEEP:-}" = 1 ] || trap road_cleanup EXIT
# A step that fails ends the road with the summary so far.
step() { road_step "$@" || { road_times; exit 1; }; }

step "fresh host; Manager A signed, its signed release archive beside it" road_host
step "signed installation request, private to Administrators" road_request
step "signed installation by an administrator: three services, the recovery service running, the desktop task" road_install
step "the operator logs on: the desktop task starts the viewer" road_logon
step "first package staged by the command line, as SYSTEM" road_stage demo-build-1
step "first Rozoriz initialization" road_initialize demo-build-1
step "first release activated" road_activate demo-build-1
step "status: the release is active" road_status active-1
step "endpoint and panel page" road_endpoint
step "the viewer shows the active release" road_viewer_shows demo-build-1
step "online backup: the daily automatic backup of the running release" road_backup
step "second package staged" road_stage demo-build-2
step "second release activated" road_activate demo-build-2
step "status: the second release is active" road_status active-2
step "rollback to the first release" road_rollback
step "status after the rollback" road_status rolled-back
step "IPv4 change asked by the backend, never confirmed: rolled back by the recovery service at its expiry" road_network_unconfirmed
step "a second IPv4 change, confirmed" road_network_confirmed
step "the Manager updates itself to B through the device proxy" road_update
step "the recovery service aligned to B" road_align
step "status on B" road_status on-b
step "host reboot: the service boots the selected release" road_reboot
step "status after the reboot" road_status rebooted
step "power cut while the release runs: recovery required, exit unconfirmed" road_power_cut
step "abnormal recovery plan: the owner record's digest and this boot" road_abnormal_plan
step "operator-confirmed abnormal recovery (plant safe, closure unconfirmed)" road_recover_abnormal
step "status after the abnormal recovery" road_status recovered
step "a reboot asked by the backend through host control" road_host_reboot
step "status after the backend's reboot" road_status host-rebooted
step "where the files are, and the processes running" road_where
road_times
