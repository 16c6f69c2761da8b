#!/usr/bin/env bash
# LINKING-WINDOWS.txt works as written: every command in it ("MSVC:", "MinGW:", "Linux:" lines)
# runs as it stands, the loader.cpp it shows compiles without a warning, and each game it builds
# (game.cpp: tests/package/game.cpp) plays a session under Wine against the local service that
# its own lines build and start, with its Halvaron.conf. Its CMake lines are those of
# tests/package/CMakeLists.txt, which package_game.sh builds; its lines for the local service
# are the README's.
#   linking_notes.sh <source tree> <work folder>
# The notes are the package's: HALVARON_TEST_PACKAGE, the ZIP as tools/test-windows.sh makes it.
set -euo pipefail
source_dir=$1
work=$2
if [ -z "${HALVARON_TEST_PACKAGE:-}" ]; then
    echo "linking notes skipped: HALVARON_TEST_PACKAGE not set"
    exit 0
fi
rm -rf "$work"
mkdir -p "$work/package" "$work/bin"
package="$work/package"
(cd "$package" && cmake -E tar xf "$HALVARON_TEST_PACKAGE")
notes="$package/LINKING-WINDOWS.txt"

fail() {
    echo "$*"
    exit 1
}
lines() {
    sed -n "s/^  $1: *//p" "$notes"
}
mapfile -t msvc < <(lines MSVC)
mapfile -t mingw < <(lines MinGW)
mapfile -t linux < <(lines Linux)
conf=$(lines Halvaron.conf)
# The program under "Loading at run time", indented by four blanks.
awk '/^Loading at run time/ { inside = 1; next }
     inside && /^    / { sub(/^    /, ""); print; next }
     inside && /^$/ { print; next }
     inside { exit }' "$notes" >"$package/loader.cpp"
[ ${#msvc[@]} -ge 1 ] && [ ${#mingw[@]} -ge 2 ] && [ ${#linux[@]} -eq 3 ] && [ -n "$conf" ] \
    && grep -q GetProcAddress "$package/loader.cpp" \
    || fail "the notes lack their MSVC, MinGW, Linux, Halvaron.conf lines or loader.cpp"
for line in "find_package(halvaron_client CONFIG REQUIRED)" \
    "target_link_libraries(game PRIVATE halvaron::client)"; do
    grep -qxF "  $line" "$notes" || fail "the notes lack: $line"
    grep -qxF "$line" "$source_dir/tests/package/CMakeLists.txt" || fail "the package game lacks: $line"
done
# The README gives the same commands for the local service.
for line in "${linux[0]}" "${linux[1]}"; do
    grep -qxF "    $line" "$source_dir/README.md" || fail "the README lacks: $line"
done
cp "$source_dir/tests/package/game.cpp" "$package/"

# Microsoft's cl as clang's cl driver plays it here. No Windows SDK: no C runtime, the program
# starts at GameStart and reaches kernel32 through an import library made from a .def.
clang_cl=$(command -v clang-cl || command -v clang-cl-14)
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)
"$dlltool" -m i386 -k -d "$source_dir/tests/package/kernel32.def" -l "$work/kernel32.lib"
cat >"$work/bin/cl" <<STANDIN
#!/usr/bin/env bash
args=()
for arg in "\$@"; do args+=("\${arg//\\\\//}"); done
exec "$clang_cl" --target=i686-pc-windows-msvc -fuse-ld=lld /GS- /GR- /EHs-c- \\
    -imsvc "$source_dir/tests/abi/freestanding" "\${args[@]}" \\
    /link /safeseh /nodefaultlib /entry:GameStart /subsystem:console "$work/kernel32.lib"
STANDIN
chmod +x "$work/bin/cl"

# The builds, each in the package's folder; the programs they make, kept as msvc-N.exe and
# mingw-N.exe.
programs=()
keep() {
    mv "$package/$2" "$work/$1-${#programs[@]}.exe"
    programs+=("$1-${#programs[@]}.exe")
}
for line in "${msvc[@]}"; do
    read -r -a words <<<"$line"  # as cmd.exe splits it: the backslashes stay
    (cd "$package" && PATH="$work/bin:$PATH" "${words[@]}") || fail "failed: $line"
    keep msvc game.exe
done
for line in "${mingw[@]}"; do
    (cd "$package" && bash -c "$line -Wcast-function-type -Werror") || fail "failed: $line"
    output=a.exe
    [[ $line =~ -o\ ([^ ]+) ]] && output=${BASH_REMATCH[1]}
    keep mingw "$output"
done

# The local service as the notes build and start it, in the source tree.
(cd "$source_dir" && bash -c "${linux[0]}") >"$work/service-build.log" 2>&1 \
    || { cat "$work/service-build.log"; fail "failed: ${linux[0]}"; }
(cd "$source_dir" && exec bash -c "exec ${linux[1]}") >"$work/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q listening "$work/service.log" && break
    kill -0 $service 2>/dev/null || { cat "$work/service.log"; fail "failed: ${linux[1]}"; }
    sleep 0.1
done

# Each program as the game, beside the DLL, with the notes' Halvaron.conf.
failed=0
for program in "${programs[@]}"; do
    game="$work/game-${program%.exe}"
    mkdir "$game"
    cp "$work/$program" "$game/game.exe"
    cp "$package/bin/halvaron_client.dll" "$game/"
    printf '%s\n' "$conf" >"$game/Halvaron.conf"
    code=0
    (cd "$game" && timeout 120 bash -c "${linux[2]}") >"$game/output.txt" 2>&1 || code=$?
    if [ "$code" -ne 0 ]; then
        echo "$program, run as '${linux[2]}', ended with $code:"
        cat "$game/output.txt"
        failed=1
    fi
done
exit $failed
