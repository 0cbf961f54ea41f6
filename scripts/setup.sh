#!/usr/bin/env bash
# Installs the Debian packages the build and the test suite need; only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl libasio-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libqrcodegencpp-dev libavahi-core-dev libavahi-common-dev
  libcurl4-openssl-dev libarchive-dev libx11-dev libxrandr-dev
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libfontconfig-dev fonts-dejavu-core libpng-dev libsystemd-dev
  libgl1-mesa-dri xauth x11-utils xdotool zenity
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest
  python3 python3-cryptography python3-zeroconf python3-pexpect
  dbus-daemon python3-dbus python3-gi python3-xlib gir1.2-glib-2.0 desktop-file-utils imagemagick
  adb zbar-tools xvfb tmux iproute2 util-linux procps strace polkitd
  # The firewall tests run firewalld in namespaces of their own; the
  # machine's firewalld is neither started nor enabled by this installation
  # (see below).
  firewalld
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq -o DPkg::Lock::Timeout=900
  # Installed on a machine that runs systemd, firewalld would start at once
  # and at every boot, closing the machine's ports: masked (until the next
  # boot) while it is installed, and left disabled. Without systemd its init
  # script would start it: service starts are refused while installing,
  # unless the machine already refuses them.
  new_firewalld="" start_policy=""
  if [[ " ${missing[*]} " == *" firewalld "* ]]; then
    if [[ -d /run/systemd/system ]]; then
      new_firewalld=1
      $sudo systemctl mask --runtime firewalld.service
    elif [[ ! -e /usr/sbin/policy-rc.d ]]; then
      start_policy=1
      printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
      $sudo chmod 755 /usr/sbin/policy-rc.d
    fi
  fi
  status=0
  $sudo apt-get install -y -qq -o DPkg::Lock::Timeout=900 --no-install-recommends "${missing[@]}" || status=$?
  [[ -z "$start_policy" ]] || $sudo rm -f /usr/sbin/policy-rc.d
  if [[ -n "$new_firewalld" ]]; then
    $sudo systemctl disable firewalld.service
    $sudo systemctl unmask --runtime firewalld.service
    echo "setup: firewalld is installed for the tests, not running and not enabled"
  fi
  exit "$status"
fi
