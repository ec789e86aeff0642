#!/usr/bin/env bash
# Runs the daemon's main job on this machine with the embedded default.
# For now: builds, starts the daemon with the sample settings in a scratch
# working directory, shows its start-up log, and stops it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
BUILD_DIR="$root/build" bash "$root/scripts/build.sh"

scratch="$(mktemp -d /tmp/biometry-demo-XXXXXX)"
mkdir -p "$scratch/work" "$scratch/config" "$scratch/logs"
cp "$root/config/App.config" "$scratch/config/App.config"
echo "demo: working directory $scratch/work, logs in $scratch/logs"
(cd "$scratch/work" && BIOMETRYSERVICE_LOG_DIR="$scratch/logs" exec "$root/build/biometryservice") &
pid=$!
sleep 3
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true
echo "demo: log:"
cat "$scratch"/logs/log_*.txt
