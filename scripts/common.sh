# Shell helpers the set-up and build scripts share. Source it: . "$top/scripts/common.sh"

# Installs the Debian packages that are missing (as root), or prints the apt-get line to run and
# stops (as any other user).
ensure_packages() { # package...
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "These Debian packages are missing. Install them as root, then run this again:" >&2
        echo "    sudo apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing Debian packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

run_logged() { # log-file command...: keeps the build's chatter out of the way unless it fails
    local log=$1
    shift
    if ! "$@" >> "$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "Failed: $* (whole log: $log)" >&2
        exit 1
    fi
}

# Debian 12's source packages through a deb-src entry for bookworm only, in a file of its own:
# the system's binary sources stay as they are.
src_list=/etc/apt/sources.list.d/tiltora-bookworm-src.sources
sources_ready=false
ensure_deb_src() {
    $sources_ready && return 0
    if [ ! -f "$src_list" ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "Source packages need a deb-src entry for bookworm; run this once as root." >&2
            exit 1
        fi
        local uri
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
        [ -n "$uri" ] || uri=http://deb.debian.org/debian
        cat > "$src_list" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
        apt-get update -qq
    elif [ -z "$(apt-cache showsrc zlib 2>/dev/null)" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq
    fi
    sources_ready=true
}
