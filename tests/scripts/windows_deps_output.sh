#!/usr/bin/env bash
# tools/windows-deps.sh writes the Crypto++ folder alone on standard output, however loudly the
# steps it runs talk there: stand-ins for dpkg, apt-get, sudo, dpkg-source and make print to
# standard output and install nothing. Once with the build from the source package, once with
# the cache already made.
#   windows_deps_output.sh <tools/windows-deps.sh>
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/halvaron-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

standin() {
    printf '#!/usr/bin/env bash\necho "%s $*"\n%s\n' "$1" "${2:-}" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
# No i386 architecture yet, no package installed: every step that installs runs.
standin dpkg
standin dpkg-query 'exit 1'
standin sudo 'exec "$@"'
standin apt-get '[ "$1 $2" = "source --download-only" ] && touch libcrypto++_1.dsc; exit 0'
standin dpkg-source 'mkdir -p source && touch source/cryptlib.h'
standin make 'touch "$2/libcrypto++.a"'

failed=0
for case in "source package" "cache"; do
    cache="$work/cache"
    PATH="$work/bin:$PATH" HALVARON_CRYPTOPP_CACHE="$cache" TMPDIR="$work" \
        "$script" >"$work/stdout" 2>"$work/stderr"
    printf '%s\n' "$cache" >"$work/expected"
    if ! cmp -s "$work/stdout" "$work/expected" || [ ! -f "$cache/lib/libcryptopp.a" ]; then
        echo "with the $case: standard output was:"
        cat "$work/stdout"
        failed=1
    fi
done
exit $failed
