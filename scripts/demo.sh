#!/usr/bin/env bash
# The main job: installs packages, builds, and runs the main road on a fresh
# emulated Windows host installed for production by install-managed-windows (the
# Manager service, the backend under its own service): a signed package staged,
# first initialization, activation, the panel page, the daily online backup, a
# second release and a rollback, a reboot, a power cut and its operator-confirmed
# abnormal recovery, and where the files are.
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
    --target pexo-runtime-manager pexo_winhost pexo-pkgbuild pexo_rozoriz pexo_scm_monitor pexo-control
fi

source scripts/road.sh
road_init "${PEXO_DEMO_BIN:-$build/bin}"
[ "${PEXO_DEMO_KEEP:-}" = 1 ] || trap road_cleanup EXIT

road_step "fresh host, the Manager's executable in its release directory" road_host
road_step "installation request, private to Administrators" road_request
road_step "production installation by an administrator: enrollment, services, Manager started" road_install
road_step "first package staged by the command line, as SYSTEM" road_stage demo-build-1
road_step "first Rozoriz initialization" road_initialize demo-build-1
road_step "first release activated" road_activate demo-build-1
road_step "status: the release is active" road_status active-1
road_step "endpoint and panel page" road_endpoint
road_step "online backup: the daily automatic backup of the running release" road_backup
road_step "second package staged" road_stage demo-build-2
road_step "second release activated" road_activate demo-build-2
road_step "status: the second release is active" road_status active-2
road_step "rollback to the first release" road_rollback
road_step "status after the rollback" road_status rolled-back
road_step "host reboot: the service boots the selected release" road_reboot
road_step "status after the reboot" road_status rebooted
road_step "power cut while the release runs: recovery required, exit unconfirmed" road_power_cut
road_step "abnormal recovery plan: the owner record's digest and this boot" road_abnormal_plan
road_step "operator-confirmed abnormal recovery (plant safe, closure unconfirmed)" road_recover_abnormal
road_step "status after the abnormal recovery" road_status recovered
road_step "where the files are" road_where
road_times
