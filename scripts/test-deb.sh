#!/usr/bin/env bash
# Builds the Debian package (scripts/build-deb.sh), checks it with lintian, desktop-file-validate
# and appstreamcli, installs it with apt-get into a fresh Debian 12 root made by debootstrap
# (Debian's archive only), and there, as a user:
#   - tiltora-cli turns a folder of real photos with a test model in the user's data folder:
#     every photo exactly (checked from outside by Pillow and jpegtran), a damaged one left
#     byte for byte and listed in the review list;
#   - tiltora --help names the folder argument; `tiltora FOLDER` on the offscreen platform
#     opens and waits for Start (no photo turned); on an X server (Xvfb) its folder field, read
#     through the accessibility bus as a screen reader reads it, shows FOLDER; the desktop
#     database offers the program for folders;
# then `apt-get remove tiltora` must leave nothing of the program behind.
# Runs as root (debootstrap, chroot); about four minutes, most of it downloading packages.
# Usage: scripts/test-deb.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/common.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "Run $0 as root: it makes a Debian root with debootstrap and works in it with chroot." >&2
    exit 1
fi
ensure_packages debootstrap lintian desktop-file-utils appstream python3-pil python3-onnx \
    python3-numpy libjpeg-turbo-progs
work="$top/build/deb-test"
root="$work/root"
user=tester
home="/home/$user"

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

cleanup() {
    for mount in "$root/dev/pts" "$root/proc"; do
        if mountpoint -q "$mount" 2>/dev/null; then umount -l "$mount"; fi
    done
}
trap cleanup EXIT
cleanup
rm -rf "$work"
mkdir -p "$work"

echo "== package"
"$top/scripts/build-deb.sh"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$top/build/deb/CMakeCache.txt")
deb="$top/dist/tiltora_${version}_amd64.deb"
[ -f "$deb" ] || fail "no $deb"

echo "== lintian, desktop-file-validate, appstreamcli"
# lintian fails on errors; its warnings and notes are shown.
lintian --fail-on error "$deb" 2>&1 | grep -v '^running with root privileges' || true
lintian --fail-on error "$deb" > /dev/null 2>&1 || fail "lintian reports errors"
dpkg-deb -x "$deb" "$work/contents"
desktop-file-validate "$work/contents/usr/share/applications/"*.desktop
appstreamcli validate --no-net "$work/contents/usr/share/metainfo/"*.metainfo.xml

echo "== a fresh Debian 12 root"
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
security=$(awk '/^URIs:/ && /security/ {print $2; exit}' \
    /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$security" ] || security=http://deb.debian.org/debian-security
run_logged "$work/debootstrap.log" debootstrap --variant=minbase bookworm "$root" "$mirror"
# As a user's Debian 12 has it: the release, its updates and its security updates.
rm -f "$root/etc/apt/sources.list"
cat > "$root/etc/apt/sources.list.d/debian.sources" <<SRC
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
mount -t proc proc "$root/proc"
in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
as_user() {
    chroot --userspec="$user:$user" "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME="$home" \
        USER="$user" LANG=C.UTF-8 "$@"
}
run_logged "$work/apt.log" in_root apt-get update
in_root useradd --create-home --shell /bin/bash "$user"
# A desktop's pieces the checks need: an X server, a session bus with the accessibility bus,
# a reader of it, and the desktop database that file managers read.
run_logged "$work/apt.log" in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y \
    --no-install-recommends xvfb xauth dbus at-spi2-core python3-pyatspi desktop-file-utils

# What the root holds before the package (apt's and dpkg's own books aside), to compare with
# what it holds after the package is gone again.
listing() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./dev -o -path ./tmp -o -path ./home \
        -o -path ./var/lib/apt -o -path ./var/cache -o -path ./var/log -o -path ./var/lib/dpkg \
        -o -path ./run \) -prune -o -print | sort)
}
listing > "$work/before.txt"

echo "== apt-get install ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
run_logged "$work/apt.log" in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y ./$(basename "$deb")"
in_root dpkg-query -W -f='${Status} ${Version}\n' tiltora | grep -q "install ok installed $version" ||
    fail "tiltora is not installed"
for program in tiltora tiltora-cli; do
    in_root ldd "/usr/bin/$program" > "$work/ldd-$program.txt"
    grep -q 'not found' "$work/ldd-$program.txt" && fail "$program misses a library"
    # Through the run path ($ORIGIN/../lib/tiltora), with no LD_LIBRARY_PATH set.
    grep -Eq 'libonnxruntime\.so\.1 => /usr/(bin/\.\./)?lib/tiltora/libonnxruntime\.so\.1' \
        "$work/ldd-$program.txt" || fail "$program does not find ONNX Runtime in /usr/lib/tiltora"
done

echo "== tiltora-cli on real photos, with a test model in the user's data folder"
/usr/bin/python3 "$top/tests/reliability/make_forced_models.py" "$work/models" > /dev/null
photos="$work/photos"
mkdir -p "$photos"
corpus="$top/tests/corpus"
cp "$corpus/jpeg/iptc.jpg" "$photos/Harbour at dusk.jpg"
cp "$corpus/orientation/hopper.jpg" "$photos/hopper.jpg"
cp "$corpus/tiff/hopper.tif" "$photos/hopper scan.tif"
/usr/bin/python3 - "$corpus/tiff/hopper.tif" "$photos" <<'PY'
import sys
from PIL import Image
with Image.open(sys.argv[1]) as photo:
    photo.save(sys.argv[2] + "/hopper.png")
    photo.save(sys.argv[2] + "/hopper.bmp")
PY
cp "$corpus/jpeg-malformed/dc-predictor-overflow.jpg" "$photos/damaged.jpg"
models="$root$home/AppData/Local/Brennick/Tiltora/models"
mkdir -p "$models" "$root$home/Photos"
cp "$work/models/forced_90.onnx" "$models/orientation_model_v2_0.9882.onnx"
cp "$photos"/* "$root$home/Photos/"
in_root chown -R "$user:$user" "$home"
as_user tiltora-cli "$home/Photos" > "$work/cli.out" 2> "$work/cli.err" ||
    fail "tiltora-cli: $(cat "$work/cli.err")"
/usr/bin/python3 "$top/tests/packaging/run_check_turn.py" "$photos" "$root$home/Photos" \
    "Harbour at dusk.jpg" hopper.jpg "hopper scan.tif" hopper.png hopper.bmp ||
    fail "photos not turned exactly"
cmp -s "$photos/damaged.jpg" "$root$home/Photos/damaged.jpg" || fail "the damaged photo changed"
review="$root$home/Photos/Tiltora - Needs Review.txt"
[ -f "$review" ] || fail "no review list"
grep -q "damaged.jpg" "$review" || fail "the review list does not name damaged.jpg"
grep -q "hopper" "$review" && fail "the review list names a turned photo"
echo "  review list written: $(grep -c . "$review") lines"

echo "== tiltora: --help, and a start with a folder under the offscreen platform"
as_user tiltora --help > "$work/help.txt" 2>&1 || fail "tiltora --help: $(cat "$work/help.txt")"
grep -q '\[FOLDER\]' "$work/help.txt" || fail "tiltora --help names no folder: $(cat "$work/help.txt")"
cp "$photos/hopper.jpg" "$root$home/Photos/waiting.jpg"
in_root chown "$user:$user" "$home/Photos/waiting.jpg"
as_user sh -c "QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp/runtime-$user \
    tiltora '$home/Photos' > /tmp/window.log 2>&1 & echo \$! > /tmp/window.pid"
sleep 5
pid=$(cat "$root/tmp/window.pid")
kill -0 "$pid" 2>/dev/null || fail "the window did not stay open: $(cat "$root/tmp/window.log")"
kill "$pid"
cmp -s "$photos/hopper.jpg" "$root$home/Photos/waiting.jpg" ||
    fail "the window started a run by itself"
echo "  the window opened with the folder and waited for Start"
folder="$home/Holiday Łódź"
mkdir -p "$root$folder"
cp "$top/tests/packaging/read_folder_field.py" "$root/tmp/"
as_user dbus-run-session -- xvfb-run -a sh -c "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 \
    XDG_RUNTIME_DIR=/tmp/runtime-$user tiltora '$folder' > /tmp/window-x.log 2>&1 & \
    /usr/bin/python3 /tmp/read_folder_field.py; status=\$?; kill \$!; exit \$status" \
    > "$work/field.txt" 2> "$work/field.err" || fail "reading the folder field: $(cat "$work/field.err")"
# The last line: the accessibility registry announces itself on the same output first.
field=$(tail -n 1 "$work/field.txt")
[ "$field" = "$folder" ] || fail "the folder field shows '$field', not '$folder'"
echo "  on Xvfb the folder field reads: $field"
mime_cache="$root/usr/share/applications/mimeinfo.cache"
grep -q '^inode/directory=.*example\.brennick\.Tiltora\.desktop' "$mime_cache" ||
    fail "the desktop database does not offer the program for folders"
echo "  the desktop database offers it for folders (inode/directory)"

echo "== apt-get remove tiltora"
run_logged "$work/apt.log" in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y tiltora
status=$(in_root dpkg-query -W -f='${db:Status-Abbrev}' tiltora 2>/dev/null || true)
case $status in
    un* | "") ;;
    *) fail "dpkg still knows tiltora after remove: '$status'" ;;
esac
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | while read -r file; do
    [ ! -e "$root$file" ] || fail "$file is still there"
done
listing > "$work/after.txt"
# New files that no package owns (caches of the packages that came as dependencies): none may
# be ours or name us.
# (dpkg knows some files by their names before /usr was merged: /lib/…, /bin/…)
cat "$root"/var/lib/dpkg/info/*.list | sed -E 's#^/(lib|lib64|bin|sbin)/#/usr/\1/#; s#^#.#' |
    sort -u > "$work/owned.txt"
comm -13 "$work/before.txt" "$work/after.txt" | comm -23 - "$work/owned.txt" > "$work/new.txt"
if grep -i tiltora "$work/new.txt"; then fail "left behind (above)"; fi
while read -r file; do
    if [ -f "$root/$file" ] && grep -qi tiltora "$root/$file"; then
        fail "$file still names the program"
    fi
done < "$work/new.txt"
if grep -q -i tiltora "$mime_cache"; then fail "the desktop database still names the program"; fi
if in_root find / -xdev \( -path /home -o -path /tmp -o -path /proc \) -prune -o \
        -iname '*tiltora*' -print | grep .; then
    fail "left behind (above)"
fi
echo "  nothing of the program is left ($(grep -c . "$work/new.txt") new files of other packages)"

echo "The Debian package passed."
