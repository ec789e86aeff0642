#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Test stage: packs the normal build into the Debian package
# ($BUILD_DIR/packages/biometryservice_*.deb, which the VM stage installs),
# checks its contents with dpkg-deb and runs lintian on it (errors fail).
# PACKAGE=0 skips it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${BIOMETRY_BUILD_DIR:-${BUILD_DIR:-$root/build}}"
[ "${PACKAGE:-1}" != "0" ] || { echo "package: skipped: PACKAGE=0"; exit 0; }
stage_start=$(date +%s)

# The package installs under /usr; the test command configures the build so
# already, and then this changes nothing.
cmake -S "$root" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr >"$build/package-configure.log" 2>&1 ||
  { cat "$build/package-configure.log" >&2; exit 1; }
cmake --build "$build" -j2 --target biometryservice biometry-face biometry-capture biometry-settings manpages \
  >"$build/package-build.log" 2>&1 || { tail -50 "$build/package-build.log" >&2; exit 1; }
rm -f "$build"/packages/biometryservice_*.deb
(cd "$build" && cpack -G DEB >"$build/package-cpack.log" 2>&1) || { cat "$build/package-cpack.log" >&2; exit 1; }
deb="$(ls "$build"/packages/biometryservice_*.deb)"
echo "package: $deb"

failed=0
fail() {
  echo "package: FAILED: $*"
  failed=1
}

# Files of the package: path, mode, and for links their target.
listing="$(dpkg-deb -c "$deb")"
while read -r path mode target; do
  line="$(grep -E " \./${path#/}( -> .*)?$" <<<"$listing" || true)"
  [ -n "$line" ] || { fail "$path is missing"; continue; }
  [ "$(cut -c1-10 <<<"$line")" = "$mode" ] || fail "$path has mode $(cut -c1-10 <<<"$line"), expected $mode"
  [ "$(awk '{print $2}' <<<"$line")" = root/root ] || fail "$path is not owned by root"
  [ -z "$target" ] || [[ "$line" == *" -> $target" ]] || fail "$path does not lead to $target"
done <<'TABLE'
/usr/sbin/biometryservice -rwxr-xr-x
/usr/bin/biometry-face -rwxr-xr-x
/usr/bin/biometry-capture -rwxr-xr-x
/usr/bin/biometry-settings -rwxr-xr-x
/etc/biometryservice/App.config -rw-------
/lib/systemd/system/biometryservice.service -rw-r--r--
/usr/share/biometryservice/models/fr_detect.onnx -rw-r--r--
/usr/share/biometryservice/models/fr_landmark.onnx -rw-r--r--
/usr/share/biometryservice/models/fr_feature.onnx -rw-r--r--
/usr/share/biometryservice/models/fr_liveness.onnx -rw-r--r--
/usr/share/doc/biometryservice/copyright -rw-r--r--
/usr/share/doc/biometryservice/changelog.gz -rw-r--r--
/usr/share/man/man8/biometryservice.8.gz -rw-r--r--
/usr/share/man/man1/biometry-face.1.gz -rw-r--r--
/usr/share/man/man1/biometry-capture.1.gz -rw-r--r--
/usr/share/man/man1/biometry-settings.1.gz -rw-r--r--
/var/lib/biometryservice/run/ drwxr-xr-x
/var/lib/biometryservice/config lrwxrwxrwx /etc/biometryservice
TABLE
if grep -Eq '\./(tmp|root|home|usr/local)/' <<<"$listing"; then
  fail "files outside the package's directories: $(grep -E '\./(tmp|root|home|usr/local)/' <<<"$listing")"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

[ "$(cat "$work/control/conffiles")" = /etc/biometryservice/App.config ] ||
  fail "conffiles is '$(cat "$work/control/conffiles")', expected the settings file alone"
(cd "$work/root/usr/share/biometryservice/models" && sha256sum --quiet -c "$root/packaging/models.sha256") ||
  fail "the packed models differ from packaging/models.sha256"
grep -q "gitguanqi" "$work/root/usr/share/doc/biometryservice/copyright" || fail "the models' licence is not in copyright"

# Dependencies: computed from the binaries (shlibdeps), and what the daemon runs.
depends="$(dpkg-deb -f "$deb" Depends)"
names="$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")"
for needed in libc6 libstdc++6 libcurl4 libsystemd0 libopencv-dnn406 libgstreamer1.0-0 libtinyxml2-9 \
  gstreamer1.0-plugins-good gstreamer1.0-plugins-base gstreamer1.0-libav sudo libnotify-bin procps; do
  grep -Fqx "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done

# The unit names the installed paths, and the settings path rule holds:
# ../config/App.config from the working directory is the conffile.
unit="$work/root/lib/systemd/system/biometryservice.service"
for setting in "Type=notify" "ExecStart=/usr/sbin/biometryservice" "WorkingDirectory=/var/lib/biometryservice/run" \
  "ReadWritePaths=/etc/biometryservice" "LogsDirectory=biometryservice" "SuccessExitStatus=1" \
  "Restart=always" "RestartPreventExitStatus=0" "ProtectSystem=strict"; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
[ "$(readlink "$work/root/var/lib/biometryservice/config")" = /etc/biometryservice ] ||
  fail "../config from the working directory does not lead to /etc/biometryservice"
if command -v systemd-analyze >/dev/null; then
  score="$(systemd-analyze security --offline=yes --root="$work/root" biometryservice.service 2>/dev/null |
    grep -o 'Overall exposure level for biometryservice.service: .*' || true)"
  echo "package: ${score:-exposure level not available}"
fi

# The packed tools answer --help and refuse a bad argument.
for tool in biometry-face biometry-capture biometry-settings; do
  "$work/root/usr/bin/$tool" --help >/dev/null || fail "$tool --help failed"
  if "$work/root/usr/bin/$tool" --no-such-option >/dev/null 2>&1; then fail "$tool accepted a bad option"; fi
done

# The daemon's page lists every setting of the daemon's table of known keys.
# (roff puts a zero-width \& after each full stop.)
page="$(zcat "$work/root/usr/share/man/man8/biometryservice.8.gz" 2>/dev/null | sed 's/\\&//g' || true)"
keys="$(sed -n 's/^ *{ "\([^"]*\)", KeySource::.*/\1/p' "$root/src/config/knownkeys.cpp")"
[ -n "$keys" ] || fail "no keys read from src/config/knownkeys.cpp"
while read -r key; do
  grep -Fq "$key" <<<"$page" || fail "biometryservice(8) does not list the setting $key"
done <<<"$keys"

echo "package: $(stat -c %s "$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB"
if command -v lintian >/dev/null; then
  set +e
  lintian --fail-on error "$deb" >"$work/lintian.txt" 2>&1
  status=$?
  set -e
  grep -v "running with root privileges" "$work/lintian.txt" | sed 's/^/package: lintian: /'
  [ "$status" = 0 ] || fail "lintian reports errors"
  # Every program has its manual page, and the pages format cleanly.
  if grep -E "no-manual-page|manual-page|manpage|groff-message" "$work/lintian.txt"; then
    fail "lintian reports manual page problems"
  fi
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi
echo "package: stage took $(($(date +%s) - stage_start)) s"
exit "$failed"
