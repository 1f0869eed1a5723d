#!/usr/bin/env bash
# The amd64 package's life cycle with its maintainer scripts really run:
# install, an upgrade over a locally edited /etc/veltrane.conf, remove and
# purge, in a throwaway Debian 12 root made from Debian's packages. The root
# is entered with chroot in namespaces of its own (mount, PID, network, IPC,
# host name) and without the right to load kernel modules, so nothing reaches
# the machine's own system. Needs root.
#
# Usage: scripts/check-package-lifecycle.sh DEB
#
# The checks below are functions that step calls by name.
# shellcheck disable=SC2317
set -euo pipefail
cd "$(dirname "$0")/.."

deb=$(realpath "$1")
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
newer=$version+upgrade

# The root holds only Debian's essential packages and what the package
# depends on.
. scripts/checks.sh
tarball=$(debian_root "$deb" essential)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir "$root"
tar -xf "$tarball" -C "$root"

in_root() {  # in_root COMMAND...: runs COMMAND inside the root
  unshare --mount --pid --fork --net --ipc --uts --mount-proc="$root/proc" \
    setpriv --bounding-set=-sys_module -- \
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@" </dev/null
}

# The newer version: the same files, but its packaged configuration differs
# too, so that dpkg must choose between it and the owner's edit.
repack=$work/repack
dpkg-deb -R "$deb" "$repack"
sed -i "s/^Version: .*/Version: $newer/" "$repack/DEBIAN/control"
echo "0:0:0:0:0:0:0" >"$repack/etc/veltrane.conf"
echo "port1 = off" >"$repack/etc/veltrane-boot.conf"
(cd "$repack" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$repack/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$repack" "$root/tmp/upgrade.deb" >/dev/null
cp "$deb" "$root/tmp/first.deb"

# shellcheck disable=SC2016 # dpkg-query's own ${field} format
status_is() { [ "$(in_root dpkg-query -W -f='${db:Status-Abbrev}${Version}' "$package" 2>/dev/null)" = "$1" ]; }
group_exists() { in_root getent group i2c >/dev/null; }
# The outputs' record's folder: root's, group i2c may replace files in it, setgid.
record_folder_shared() { [ "$(in_root stat -c '%U:%G %a' /var/lib/veltrane/outputs)" = "root:i2c 2775" ]; }
# unit_enabled [UNIT] / no_unit_state [UNIT]: the boot unit's, or UNIT's
unit_enabled() { [ -L "$root/etc/systemd/system/multi-user.target.wants/${1:-veltrane-init.service}" ]; }
no_unit_state() {
  local unit=${1:-veltrane-init.service}
  [ ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit" ] &&
    [ ! -L "$root/etc/systemd/system/$unit" ] &&
    [ -z "$(find "$root/var/lib/systemd/deb-systemd-helper-enabled" "$root/var/lib/systemd/deb-systemd-helper-masked" \
      -name "$unit*" 2>/dev/null)" ]
}
boot_file_is() { [ "$(cat "$root/etc/veltrane-boot.conf")" = "$1" ]; }
timer_link=/etc/systemd/system/timers.target.wants/veltrane-metrics.timer
guard_link=/etc/systemd/system/timers.target.wants/veltrane-guard.timer
# timer_enabled [LINK] / timer_disabled [LINK]: the metrics timer's, or LINK's
timer_enabled() { [ -L "$root${1:-$timer_link}" ]; }
timer_disabled() { [ ! -e "$root${1:-$timer_link}" ] && [ ! -L "$root${1:-$timer_link}" ]; }
present() { [ -e "$root$1" ]; }
absent() { [ ! -e "$root$1" ]; }
config_is() { [ "$(cat "$root/etc/veltrane.conf")" = "$1" ]; }
bridge_config_private() { [ "$(in_root stat -c '%U:%G %a' /etc/veltrane-mqtt.conf)" = "root:veltrane-mqtt 640" ]; }
bridge_disabled() { absent /etc/systemd/system/multi-user.target.wants/veltrane-mqtt.service; }
watch_link=/etc/systemd/system/multi-user.target.wants/veltrane-watch.service
watcher_watches_nothing() { [ "$(in_root veltrane_watch --check)" = "Nothing is watched in /etc/veltrane-watch.conf" ]; }
bridge_config_gone() {
  absent /etc/veltrane-mqtt.conf && ! in_root dpkg-statoverride --list /etc/veltrane-mqtt.conf >/dev/null
}
web_link=/etc/systemd/system/multi-user.target.wants/veltrane-web.service
web_key_private() { [ "$(in_root stat -c '%U:%G %a' /etc/veltrane-web/key.pem)" = "root:veltrane-web 640" ]; }
web_has_no_password() { absent /etc/veltrane-web.password && ! in_root veltrane_web --check >/dev/null; }
web_certificate_kept() { [ "$(cat "$root/etc/veltrane-web/certificate.pem")" = "$(cat "$work/certificate.pem")" ]; }
programs_gone() { absent /usr/bin/veltrane_init && absent /usr/bin/veltrane_port && absent /usr/bin/veltrane_voltage; }
dpkg_in_root() {  # dpkg_in_root ARGS...: dpkg, its output kept for a failure
  in_root dpkg "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; return 1; }
}

echo "install $version"
step "dpkg -i" dpkg_in_root -i /tmp/first.deb
step "installed" status_is "ii $version"
step "group i2c exists" group_exists
step "the unit is enabled (its wants link)" unit_enabled
step "the delayed switches' unit is enabled with it" unit_enabled veltrane-init-delays.service
step "/etc/veltrane-boot.conf is there" boot_file_is "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/veltrane-boot.conf)"
step "the udev rule is in place" present /lib/udev/rules.d/60-veltrane-i2c.rules
step "the modules-load file is in place" present /lib/modules-load.d/veltrane.conf
step "the outputs' record has its shared folder" record_folder_shared
step "/etc/veltrane.conf is there" config_is "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./etc/veltrane.conf)"
step "the programs are in place" present /usr/bin/veltrane_port
step "the metrics timer is left disabled" timer_disabled
step "the broker bridge is left disabled" bridge_disabled
step "/etc/veltrane-mqtt.conf is for root and group veltrane-mqtt only" bridge_config_private
step "the guard's timer is left disabled" timer_disabled "$guard_link"
step "the guard's configuration is there, with nothing to shed" grep -qx 'shed =' "$root/etc/veltrane-guard.conf"
step "the port watcher is left disabled" timer_disabled "$watch_link"
step "the watcher's configuration is there, watching nothing" watcher_watches_nothing
step "the page is left disabled" timer_disabled "$web_link"
step "the page's certificate is made, its key for root and group veltrane-web only" web_key_private
step "the page has no password until the owner sets one" web_has_no_password
step "the page's fingerprint is shown" in_root veltrane_web --fingerprint
cp "$root/etc/veltrane-web/certificate.pem" "$work/certificate.pem"

echo "upgrade to $newer over an edited /etc/veltrane.conf and /etc/veltrane-boot.conf, with the metrics and guard timers and the watcher enabled by the owner"
edit=1:0:1:0:2048:0
echo "$edit" >"$root/etc/veltrane.conf"
boot_edit="port3 = last after 30 s"
echo "$boot_edit" >"$root/etc/veltrane-boot.conf"
# As systemctl enable does it.
mkdir -p "$root$(dirname "$timer_link")"
ln -s /lib/systemd/system/veltrane-metrics.timer "$root$timer_link"
ln -s /lib/systemd/system/veltrane-guard.timer "$root$guard_link"
mkdir -p "$root$(dirname "$watch_link")"
ln -s /lib/systemd/system/veltrane-watch.service "$root$watch_link"
# What the guard's runs leave.
mkdir -p "$root/var/lib/veltrane"
echo 'low_readings = 0' >"$root/var/lib/veltrane/guard.state"
step "dpkg -i --force-confold" dpkg_in_root -i --force-confold /tmp/upgrade.deb
step "upgraded" status_is "ii $newer"
step "the edit is kept" config_is "$edit"
step "the boot file's edit is kept" boot_file_is "$boot_edit"
step "the new packaged file is beside it" present /etc/veltrane.conf.dpkg-dist
step "the unit is still enabled" unit_enabled
step "the delayed switches' unit is still enabled" unit_enabled veltrane-init-delays.service
step "the owner's metrics timer is still enabled" timer_enabled
step "the owner's guard timer is still enabled" timer_enabled "$guard_link"
step "the owner's watcher is still enabled" timer_enabled "$watch_link"
step "group i2c still exists" group_exists
step "/etc/veltrane-mqtt.conf is still private" bridge_config_private
step "the page's certificate is kept" web_certificate_kept

echo "remove"
step "dpkg -r" dpkg_in_root -r "$package"
step "only the configuration is left" status_is "rc $newer"
step "the programs are gone" programs_gone
step "the conffile stays" config_is "$edit"
step "group i2c stays" group_exists
step "the guard's state stays" present /var/lib/veltrane/guard.state

echo "purge"
step "dpkg -P" dpkg_in_root -P "$package"
step "nothing is left" status_is ""
step "the conffile is gone" absent /etc/veltrane.conf
step "the unit's enablement is gone" no_unit_state
step "the delayed switches' unit's enablement is gone" no_unit_state veltrane-init-delays.service
step "the boot file is gone" absent /etc/veltrane-boot.conf
step "the metrics timer's enablement is gone" timer_disabled
step "the bridge's configuration and its mode override are gone" bridge_config_gone
step "the guard timer's enablement is gone" timer_disabled "$guard_link"
step "the guard's configuration is gone" absent /etc/veltrane-guard.conf
step "the watcher's enablement is gone" timer_disabled "$watch_link"
step "the watcher's configuration is gone" absent /etc/veltrane-watch.conf
step "the guard's state is gone" absent /var/lib/veltrane
step "the page's enablement is gone" timer_disabled "$web_link"
step "the page's certificate is gone" absent /etc/veltrane-web
[ "$failed" = 0 ]
