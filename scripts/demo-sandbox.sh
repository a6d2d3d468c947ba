#!/usr/bin/env bash
# Lays out a demo machine under DIR from the built stand-ins and prints the
# export lines that point the tool at it:
#
#   eval "$(scripts/demo-sandbox.sh /tmp/demo)"
#   build/viduruz-invoke --seam-global-log-dir="$VVT_DEMO_GLOBAL_LOG_DIR" scan_lvx_installations
#
# The stand-ins are taken from $VVT_STANDINS_DIR (default: build/standins).
# DIR must be empty or a sandbox made by this script, which is then remade.
set -euo pipefail

if [[ $# -ne 1 || -z "$1" ]]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
standins="${VVT_STANDINS_DIR:-$repo/build/standins}"
for f in lumivex commandline bin/explorer; do
  if [[ ! -x "$standins/$f" ]]; then
    echo "$0: stand-in $standins/$f missing; build the target vvt_standins first" >&2
    exit 1
  fi
done

mkdir -p "$1"
root="$(cd "$1" && pwd)"
if [[ -n "$(ls -A "$root")" ]]; then
  if [[ ! -f "$root/.vvt-demo-sandbox" ]]; then
    echo "$0: $root is not empty and not a demo sandbox; refusing to clear it" >&2
    exit 1
  fi
  find "$root" -mindepth 1 -delete
fi
touch "$root/.vvt-demo-sandbox"

program_files="$root/Program Files"
appdata="$root/AppData/Roaming"
prefs="$appdata/Varnix"
profile="$root/Users/demo"
global_log="$root/ProgramData/Halvane/Log"

# install VERSION PROGRAM... : one installation folder with its programs and the renderer.
install() {
  local dir="$program_files/Varnix Lumivex $1"
  shift
  mkdir -p "$dir"
  local program
  for program in "$@"; do
    cp "$standins/lumivex" "$dir/$program"
  done
  cp "$standins/commandline" "$dir/Commandline.exe"
}

# prefs_folder NAME : a preference folder with renderer logs and a bug report.
prefs_folder() {
  local dir="$prefs/$1"
  mkdir -p "$dir/halvane/log" "$dir/_bugreports"
  printf '[halvane] device 0: Stand-in GPU, 8192 MB\n[halvane] render finished\n' > "$dir/halvane/log/halvane_0.log"
  printf '[halvane] licence check ok\n' > "$dir/halvane/log/halvane_1.log"
  printf 'Bug report of %s\nCrash in module stand-in.dll at 0x0000\n' "$1" > "$dir/_bugreports/_BugReport.txt"
}

# reports PROGRAM-PATH PREFS-FOLDER : what the program says it uses in its console log.
reports() {
  printf 'prefs_path=%s\nlog_delay_ms=500\n' "$prefs/$2" > "$1.standin"
}

install "2024" "Lumivex.exe"
install "2025.1" "Lumivex.exe" "Lumivex Crewcast Server.exe" "Lumivex Crewcast Client.exe"
install "2025.2" "Lumivex.exe"
install "R26" "Lumivex.exe" "Lumivex Crewcast Server.exe" "Lumivex Crewcast Client.exe"
mkdir -p "$program_files/Common Files" "$program_files/Varnix Tools"
printf 'not an installation\n' > "$program_files/Varnix Lumivex notes.txt"

prefs_folder "Varnix Lumivex 2024_C0FFEE"
prefs_folder "Varnix Lumivex 2024_C0FFEE_old"
prefs_folder "Varnix Lumivex 2025.1_A1B2C3D4"
prefs_folder "Varnix Lumivex 2025.1_A1B2C3D4_s"
prefs_folder "Varnix Lumivex 2025.1_A1B2C3D4_c"
prefs_folder "Varnix Lumivex 2025.1_A1B2C3D4_x"
prefs_folder "Varnix Lumivex 2025.2_E5F6"
prefs_folder "Varnix Lumivex 2025.2_E5F6_x"
prefs_folder "Varnix Lumivex R26_9ABC"
prefs_folder "Varnix Lumivex R26_9ABC_s"
prefs_folder "Varnix Lumivex R26_9ABC_c"
prefs_folder "Varnix Lumivex R26_9ABC_x"
prefs_folder "Varnix Lumivex 2023_OLD"
mkdir -p "$prefs/Shared"
printf 'license_method=1\n' > "$prefs/Varnix Lumivex 2025.1_A1B2C3D4_x/licensetype.prf"

reports "$program_files/Varnix Lumivex 2025.1/Lumivex.exe" "Varnix Lumivex 2025.1_A1B2C3D4"
reports "$program_files/Varnix Lumivex 2025.1/Lumivex Crewcast Server.exe" "Varnix Lumivex 2025.1_A1B2C3D4_s"
reports "$program_files/Varnix Lumivex 2025.1/Lumivex Crewcast Client.exe" "Varnix Lumivex 2025.1_A1B2C3D4_c"
reports "$program_files/Varnix Lumivex 2025.2/Lumivex.exe" "Varnix Lumivex 2025.2_E5F6"
reports "$program_files/Varnix Lumivex R26/Lumivex.exe" "Varnix Lumivex R26_9ABC"
# The 2024 program uses another folder than the one the scan matches.
reports "$program_files/Varnix Lumivex 2024/Lumivex.exe" "Varnix Lumivex 2024_C0FFEE_old"
# Choosing a licence in the 2025.2 renderer's console writes its licence file.
printf 'licence_prf=%s\n' "$prefs/Varnix Lumivex 2025.2_E5F6_x/licensetype.prf" \
  > "$program_files/Varnix Lumivex 2025.2/Commandline.exe.standin"

mkdir -p "$profile/Desktop" "$global_log" "$root/calls"
printf '[halvane] global log\n' > "$global_log/halvane_global.log"

q() { printf '%q' "$1"; }
echo "export ProgramFiles=$(q "$program_files")"
echo "export APPDATA=$(q "$appdata")"
echo "export USERPROFILE=$(q "$profile")"
echo "export USERNAME=demo"
echo "export HOME=$(q "$profile")"
echo "export PATH=$(q "$standins/bin"):\"\$PATH\""
echo "export VVT_STANDIN_CALLS_DIR=$(q "$root/calls")"
echo "export VVT_DEMO_GLOBAL_LOG_DIR=$(q "$global_log")"
