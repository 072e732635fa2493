# Helpers for the install tests (sourced). A test ends with status 0 when it
# passed, 1 when it failed and 77 when it was skipped (CTest's SKIP_RETURN_CODE).

failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

skip() {
    echo "SKIP: $*"
    exit 77
}

# Ends the test with the verdict of the checks so far.
finish() {
    if [ "$failures" -gt 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "passed"
    exit 0
}

# The options a usage text names: every --long and -x token that stands at
# the start of a line, after a blank, a comma, a bracket or a bar.
help_options() {
    grep -oE '(^|[[:space:],[(|])(--[a-z][a-z0-9-]*|-[a-zA-Z])' | sed -E 's/^[[:space:],[(|]//' | sort -u
}

# A manual page as plain text, on lines long enough that no option name is
# broken or hyphenated.
render_plain() {
    groff -man -Tutf8 -rLL=300n -rHY=0 "$1" 2>/dev/null | sed 's/.\x08//g'
}

# True when the word $1 stands in the text on standard input as a word of its
# own (not inside a longer option such as --type for -t).
has_word() {
    grep -qE -- "(^|[^[:alnum:]_-])$(printf '%s' "$1" | sed 's/[.[\*^$]/\\&/g')([^[:alnum:]_-]|\$)"
}

# Sets scratch to a new folder that is removed when the test ends, with
# whatever processes cleanup_pids names stopped first, and the commands
# cleanup_commands names run (each a function of the test's).
cleanup_pids=()
cleanup_commands=()
make_scratch() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install-test.XXXXXX")
    trap '[ ${#cleanup_pids[@]} -gt 0 ] && kill "${cleanup_pids[@]}" 2>/dev/null; wait 2>/dev/null
          for c in "${cleanup_commands[@]}"; do "$c"; done; rm -rf "$scratch"' EXIT
}

# The version of the package $1 that dpkg has installed on this machine;
# empty when it is not (or only its configuration files are).
installed_version() {
    dpkg-query -W -f='${db:Status-Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^installed //p'
}

# The package version CMake gave CPack in the build folder $1: the one
# version that every program's --version must print too.
package_version() {
    sed -nE 's/^set\(CPACK_PACKAGE_VERSION "([^"]+)"\)$/\1/p' "$1/CPackConfig.cmake" | grep .
}

# Starts the board simulator $1 (further arguments are its own) with its
# link at $scratch/link, and waits, bounded, for the device line it prints
# first. Its pid goes to cleanup_pids.
start_sim() {
    local sim=$1 i
    shift
    "$sim" --no-pace --quiet --link "$scratch/link" "$@" >"$scratch/sim.out" 2>"$scratch/sim.err" &
    cleanup_pids+=($!)
    for ((i = 0; i < 200; i++)); do
        [ -s "$scratch/sim.out" ] && [ -L "$scratch/link" ] && return 0
        kill -0 $! 2>/dev/null || break
        sleep 0.05
    done
    fail "the simulator did not come up: $(cat "$scratch/sim.err")"
    return 1
}

# Checks that the program $1 prints the version $2 for --version, once its
# --help lists the option; before that, that --help works.
check_version() {
    local binary=$1 version=$2 help out
    help=$("$binary" --help </dev/null) || { fail "$binary --help failed"; return; }
    if help_options <<<"$help" | grep -qx -- --version; then
        out=$("$binary" --version </dev/null) || fail "$binary --version failed"
        has_word "$version" <<<"$out" || fail "$binary --version prints \"$out\", not the version $version"
    else
        echo "note: $(basename "$binary") has no --version yet; its --help works"
    fi
}

# Checks an installed tree under the folder $1 (bin/, share/...) that
# should hold the programs $3... of version $2.
check_installed_tree() {
    local root=$1 version=$2 p out status
    shift 2
    local doc=$root/share/doc/vorn-cam
    for p in "$@"; do
        [ -x "$root/bin/$p" ] || fail "bin/$p is missing or not executable"
        [ -f "$root/share/man/man1/$p.1.gz" ] || fail "share/man/man1/$p.1.gz is missing"
        [ -f "$root/share/bash-completion/completions/$p" ] || fail "no completion for $p"
    done
    for p in vorn_cam_serve; do
        [ -e "$root/bin/$p" ] || [ ! -e "$root/share/man/man1/$p.1.gz" ] ||
            fail "the page of $p is installed without the program"
    done

    # The programs run from there.
    out=$("$root/bin/vorn_cam_serial" </dev/null)
    status=$?
    [ $status -eq 1 ] || fail "vorn_cam_serial without arguments ended with $status, not 1"
    grep -qF 'Usage :  vorn_cam_serial <video|snap> <type> [port]' <<<"$out" ||
        fail "vorn_cam_serial printed no usage text: $out"
    for p in vorn_board_sim vorn_cam_grab vorn_cam_serve; do
        [ -x "$root/bin/$p" ] && check_version "$root/bin/$p" "$version"
    done
    if [ -x "$root/bin/vorn_cam_grab" ] && start_sim "$root/bin/vorn_board_sim"; then
        out=$(cd "$scratch" && "$root/bin/vorn_cam_grab" -t gray8 -o frame-%d.png "$scratch/link" 2>&1)
        status=$?
        [ $status -eq 0 ] || fail "the installed vorn_cam_grab against the installed simulator ended with $status: $out"
        [ "$(head -c 4 "$scratch/frame-1.png" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
            fail "the installed vorn_cam_grab wrote no PNG frame"
        kill "${cleanup_pids[-1]}" 2>/dev/null
    fi

    # man finds the pages where they were put, and renders them cleanly.
    for p in "$@"; do
        out=$(MANPATH=$root/share/man man -w "$p" 2>&1)
        [ "$out" = "$root/share/man/man1/$p.1.gz" ] || fail "man -w $p with MANPATH=$root/share/man: $out"
        out=$(MANWIDTH=80 man --warnings -l "$root/share/man/man1/$p.1.gz" 2>&1 >/dev/null)
        [ -z "$out" ] || fail "man warns about the installed page of $p: $out"
    done

    # Each completion file, sourced as bash-completion sources it, completes
    # its program.
    for p in "$@"; do
        out=$(bash -c 'source "$1" && complete -p "$2"' _ "$root/share/bash-completion/completions/$p" "$p" 2>&1)
        grep -q -- "-F _vorn" <<<"$out" || fail "the installed completion file of $p does not complete it: $out"
    done

    for f in README.md protocol.md grab.md sim.md LICENSE copyright changelog.gz \
             examples/99-vorn-cam.rules examples/grab_one.py; do
        [ -s "$doc/$f" ] || fail "share/doc/vorn-cam/$f is missing"
    done
    [ -x "$doc/examples/grab_one.py" ] || fail "the example grab_one.py is not executable"
    if [ -x "$root/bin/vorn_cam_serve" ]; then
        [ -s "$doc/examples/vorn-cam-serve@.service" ] || fail "the server's systemd unit is not installed"
    fi
    check_udev_rule "$doc/examples/99-vorn-cam.rules"
    check_doc_links "$doc"
    check_copyright "$doc/copyright" "$doc/LICENSE"
    check_changelog "$doc/changelog.gz" "$version"
}

# Checks that every local link of every Markdown file under the folder $1
# ([text](target), ![alt](target), [name]: target) names a file that is there.
check_doc_links() {
    local dir=$1 md target n=0
    while IFS= read -r -d '' md; do
        while IFS= read -r target; do
            target=${target%%#*}
            [ -z "$target" ] && continue
            [[ $target =~ ^[a-z][a-z0-9+.-]*: ]] && continue  # https:, mailto:
            n=$((n + 1))
            [ -e "$(dirname "$md")/$target" ] || fail "${md#"$dir"/} links to $target, which is not installed"
        done < <(grep -oE '\]\([^)[:space:]]+\)' "$md" | sed -E 's/^\]\((.*)\)$/\1/'
                 grep -oE '^ {0,3}\[[^]]+\]: *[^[:space:]]+' "$md" | sed -E 's/^[^]]*\]: *//')
    done < <(find "$dir" -name '*.md' -print0)
    [ $n -ge 5 ] || fail "found only $n local links in the documentation under $dir"
}

# Checks a copyright file laid out in the fields of Debian's copyright
# format: every Files paragraph with its Copyright and License, every licence
# named there with its text (in the paragraph or a License paragraph of its
# own), and the project's licence text the same as the LICENSE file $2's.
check_copyright() {
    local file=$1 license=$2 out
    [ "$(head -1 "$file" | cut -d: -f1)" = "Upstream-Name" ] ||
        fail "$file does not start with the Upstream-Name field"
    out=$(awk '
        function flush() {
            if (files != "" && (copyright == "" || lic == "")) print "a Files paragraph (" files ") lacks Copyright or License"
            if (lic != "") { if (text) has[lic] = 1; else used[lic] = 1 }
            files = copyright = lic = ""; text = 0; field = ""
        }
        /^[ \t]*$/ { flush(); next }
        /^[ \t]/ { if (field == "License") text = 1; next }
        /^[A-Za-z-]+:/ {
            field = substr($0, 1, index($0, ":") - 1); value = substr($0, index($0, ":") + 1); gsub(/^ +| +$/, "", value)
            if (field == "Files") files = value
            else if (field == "Copyright") copyright = value
            else if (field == "License") lic = value
            next
        }
        { print "line " NR " is no field and no continuation: " $0 }
        END { flush(); for (l in used) if (!(l in has)) print "the licence " l " has no text"; if (length(has) == 0) print "no licence text" }
    ' "$file")
    [ -z "$out" ] || fail "$file: $out"
    # The Expat paragraph's text, with its "." lines, against LICENSE from its
    # permission notice on.
    diff <(awk '/^License: Expat$/ { on = 1; next } on && /^[^ ]/ { on = 0 } on' "$file" | sed 's/^ //; s/^\.$//') \
         <(sed -n '/^Permission is hereby granted/,$p' "$license") >/dev/null ||
        fail "the Expat licence text of $file is not the one of LICENSE"
    grep -qE "^Copyright:.*Vorn-CAM PC software team" "$file" || fail "$file names no copyright of the project"
}

# Checks a changelog.gz of Debian's format: compressed as Debian wants it
# (gzip -9n: no file name, no time stamp), read by dpkg-parsechangelog
# without a warning, its latest entry for the package vorn-cam at version $2.
check_changelog() {
    local file=$1 version=$2 plain out
    [ "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' ')" = 0000000000 ] ||
        fail "$file holds a file name or a time stamp (not gzip -9n)"
    command -v dpkg-parsechangelog >/dev/null || { echo "note: no dpkg-parsechangelog; $file is not parsed"; return; }
    plain=$(mktemp "${TMPDIR:-/tmp}/vorn-changelog.XXXXXX")
    gzip -dc "$file" >"$plain" || fail "$file does not decompress"
    out=$(dpkg-parsechangelog -l "$plain" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "dpkg-parsechangelog warns about $file: $out"
    [ "$(dpkg-parsechangelog -l "$plain" -S Source 2>/dev/null)" = vorn-cam ] || fail "$file is not the changelog of vorn-cam"
    out=$(dpkg-parsechangelog -l "$plain" -S Version 2>/dev/null)
    [ "$out" = "$version" ] || fail "the latest entry of $file is for $out, not the package's version $version"
    rm -f "$plain"
}

# Checks the server's systemd unit $1 as installed beside the program $2:
# its ExecStart runs that program on the instance's port with --reconnect,
# every path of a program it names (comments too) is that one, and the
# settings that keep it to its own user, the group of serial ports, its one
# device, Internet and netlink sockets, a bounded number of threads and
# memory, and running nothing but itself are there, without a private /dev
# that would hide the port.
check_unit_text() {
    local unit=$1 program=$2 setting path
    grep -qE "^ExecStart=$program --reconnect .*/dev/%I$" "$unit" ||
        fail "$unit: ExecStart does not run $program --reconnect on /dev/%I: $(grep '^ExecStart=' "$unit")"
    for path in $(grep -oE '/[^[:space:]=]*/bin(/[^[:space:]]*)?' "$unit" | sed -E 's/[.,;:)]+$//'); do
        [[ $path == "$(dirname "$program")" || $path == "$program" ]] ||
            fail "$unit names $path, but the program is $program"
    done
    for setting in DynamicUser=yes SupplementaryGroups=dialout DevicePolicy=closed "DeviceAllow=/dev/%I rw" \
                   Restart=on-failure ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes \
                   "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK" NoExecPaths=/; do
        grep -qxF "$setting" "$unit" || fail "$unit lacks $setting"
    done
    grep -qE '^TasksMax=[0-9]+$' "$unit" || fail "$unit bounds no threads (TasksMax=)"
    grep -qE '^MemoryMax=[0-9]+[KMG]$' "$unit" || fail "$unit bounds no memory (MemoryMax=)"
    grep -qE "^ExecPaths=(.* )?$program( |$)" "$unit" || fail "$unit: ExecPaths= does not name $program"
    ! grep -qE '^PrivateDevices=(yes|true|on|1)' "$unit" || fail "$unit has a private /dev, without the serial port"
}

# Checks the syntax of a udev rules file: every rule a list of KEY op "value"
# pairs of keys udev knows, and the rule for the adapter's link in it.
check_udev_rule() {
    local file=$1 line pair n=0
    local key='(ACTION|SUBSYSTEMS?|KERNELS?|DRIVERS?|ATTRS?\{[A-Za-z0-9_]+\}|ENV\{[A-Za-z0-9_]+\}|SYMLINK|GROUP|OWNER|MODE|TAG)'
    while IFS= read -r line; do
        [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
        n=$((n + 1))
        local rest=$line
        while [ -n "$rest" ]; do
            if [[ $rest =~ ^$key(==|!=|=|\+=|:=)\"[^\"]*\"(,[[:space:]]*|[[:space:]]*$)(.*) ]]; then
                rest=${BASH_REMATCH[4]}
            else
                fail "$file: cannot read \"$rest\" in the rule \"$line\""
                break
            fi
        done
        [[ $line =~ SUBSYSTEM==\"tty\" && $line =~ ATTRS\{idVendor\}==\"[0-9a-f]{4}\" &&
           $line =~ ATTRS\{idProduct\}==\"[0-9a-f]{4}\" && $line =~ SYMLINK\+=\"vorncam\" &&
           $line =~ GROUP=\"dialout\" && $line =~ MODE=\"0660\" ]] ||
            fail "$file: the rule does not pick a tty by vendor and product id for /dev/vorncam, group dialout, mode 0660: $line"
    done <"$file"
    [ $n -eq 1 ] || fail "$file: $n rules, not one"
    if udevadm verify --help >/dev/null 2>&1; then
        udevadm verify "$file" >/dev/null || fail "udevadm verify rejects $file"
    fi
}

# Checks libvorncam installed under the folder $1 (/usr: as a package puts
# it, found by the tools and the loader without help; any other: found
# through PKG_CONFIG_PATH, CMAKE_PREFIX_PATH and LD_LIBRARY_PATH) at the
# version $2: the library under its soname, the header alone, the
# pkg-config file; then the program of the page $3 (taken from the page
# itself, with its pkg-config command and its CMakeLists.txt) built with
# pkg-config and with find_package(VornCam), each run against the
# simulator installed there: its frame.pgm must be, byte for byte, the file
# the vorn_cam_grab installed there saves of the same frame. $4, where
# given, is a build folder no installed file may name.
check_library_tree() {
    local prefix=$1 version=$2 page=$3 build=${4:-} pc pcdir libdir soname extra flags want out status lines
    local command_line sim system=0 env=()
    [ "$prefix" = /usr ] && system=1
    # The library under its soname, in the library folder the pkg-config file names.
    pc=$(find "$prefix/lib" "$prefix/share" -name vorn-cam.pc 2>/dev/null | head -1)
    [ -n "$pc" ] || { fail "no vorn-cam.pc is installed"; return; }
    pcdir=$(dirname "$pc")
    libdir=$(dirname "$pcdir")
    [ "$(readlink "$libdir/libvorncam.so")" = libvorncam.so.0 ] || fail "libvorncam.so is not a link to libvorncam.so.0"
    [ "$(readlink "$libdir/libvorncam.so.0")" = "libvorncam.so.$version" ] ||
        fail "libvorncam.so.0 is not a link to libvorncam.so.$version"
    soname=$(objdump -p "$libdir/libvorncam.so.$version" 2>/dev/null | awk '$1 == "SONAME" { print $2 }')
    [ "$soname" = libvorncam.so.0 ] || fail "the library's soname is \"$soname\", not libvorncam.so.0"
    [ -f "$prefix/include/vorncam/vorncam.h" ] || fail "include/vorncam/vorncam.h is not installed"
    # Only the public header: none of the driver's or the platform's (a
    # package's files are its test's to list).
    if [ $system -eq 0 ]; then
        extra=$(find "$prefix/include" -type f ! -path "*/vorncam/vorncam.h")
        [ -z "$extra" ] || fail "headers beside vorncam.h are installed: $extra"
    fi

    if [ $system -eq 0 ]; then
        export PKG_CONFIG_PATH=$pcdir
        env=(LD_LIBRARY_PATH="$libdir")
    fi
    [ "$(pkg-config --modversion vorn-cam)" = "$version" ] ||
        fail "pkg-config --modversion vorn-cam: $(pkg-config --modversion vorn-cam 2>&1), not $version"
    flags=$(pkg-config --cflags --libs vorn-cam 2>&1) || fail "pkg-config --cflags --libs vorn-cam: $flags"
    local wants=(-lvorncam)
    # The system's own folders are left out of a system install's flags.
    [ $system -eq 0 ] && wants+=("-I$prefix/include" "-L$libdir")
    for want in "${wants[@]}"; do
        has_word "$want" <<<"$flags" || fail "pkg-config --cflags --libs vorn-cam gives \"$flags\", without $want"
    done
    [ -n "$build" ] && grep -qF "$build" "$pc" && fail "vorn-cam.pc names the build folder: $(cat "$pc")"

    # The page's program, its build command and its CMakeLists.txt, as written there.
    mkdir -p "$scratch/src"
    markdown_block "$page" cpp "// save_frame.cpp" >"$scratch/src/save_frame.cpp"
    markdown_block "$page" cmake "cmake_minimum_required" >"$scratch/src/CMakeLists.txt"
    command_line=$(markdown_block "$page" sh "c++ ")
    [ -s "$scratch/src/save_frame.cpp" ] || fail "docs/library.md holds no save_frame.cpp"
    grep -q "find_package(VornCam" "$scratch/src/CMakeLists.txt" || fail "docs/library.md holds no CMakeLists.txt with find_package(VornCam)"
    grep -q "pkg-config --cflags --libs vorn-cam" <<<"$command_line" || fail "docs/library.md builds with no pkg-config: $command_line"
    lines=$(grep -c . "$scratch/src/save_frame.cpp")
    [ "$lines" -le 30 ] || fail "the page's program has $lines lines of code: no longer a short example"

    out=$(cd "$scratch/src" && bash -c "$command_line" 2>&1) || fail "the page's pkg-config build failed: $out"
    local prefix_path=()
    [ $system -eq 0 ] && prefix_path=(-DCMAKE_PREFIX_PATH="$prefix")
    out=$(cmake -S "$scratch/src" -B "$scratch/cmake" "${prefix_path[@]}" 2>&1 &&
          cmake --build "$scratch/cmake" 2>&1) || fail "the page's CMake build against find_package(VornCam) failed: $out"

    # The sanitizer's runtime, where the library is built with one.
    local preload=()
    [ -n "${VORN_TEST_PRELOAD:-}" ] && preload=(LD_PRELOAD="$VORN_TEST_PRELOAD")
    # Each program's frame against grab's of the same frame, each on a fresh simulator.
    sim=$prefix/bin/vorn_board_sim
    library_grab_frame() {
        start_sim "$sim" || return 1
        out=$(cd "$scratch" && "$prefix/bin/vorn_cam_grab" -q -t gray8 -n 3 -o grab-%d.pgm "$scratch/link" 2>&1) ||
            fail "the installed vorn_cam_grab failed: $out"
        kill "${cleanup_pids[-1]}" 2>/dev/null
        wait "${cleanup_pids[-1]}" 2>/dev/null
    }
    library_run_program() {  # name, program, environment...
        local name=$1 program=$2
        shift 2
        rm -rf "$scratch/run" && mkdir "$scratch/run"
        start_sim "$sim" || return
        out=$(cd "$scratch/run" && env "${preload[@]}" "$@" "$program" "$scratch/link" 2>&1)
        local status=$?
        kill "${cleanup_pids[-1]}" 2>/dev/null
        wait "${cleanup_pids[-1]}" 2>/dev/null
        [ $status -eq 0 ] || { fail "$name ended with $status: $out"; return; }
        cmp -s "$scratch/run/frame.pgm" "$scratch/grab-3.pgm" ||
            fail "$name's frame.pgm is not grab's frame 3 ($(head -c 16 "$scratch/run/frame.pgm" 2>/dev/null | od -An -c | head -1))"
    }
    library_grab_frame
    [ -s "$scratch/grab-3.pgm" ] || { fail "grab saved no frame 3"; return; }
    [ -x "$scratch/src/save_frame" ] && library_run_program "the pkg-config build" "$scratch/src/save_frame" "${env[@]}"
    [ -x "$scratch/cmake/save_frame" ] && library_run_program "the CMake build" "$scratch/cmake/save_frame"

    # A failure ends the program with grab's words and exit status.
    if [ -x "$scratch/cmake/save_frame" ]; then
        out=$(env "${preload[@]}" "$scratch/cmake/save_frame" "$scratch/no-such-port" 2>&1)
        status=$?
        [ $status -eq 2 ] || fail "save_frame on a missing port ended with $status, not 2 (no such device)"
        grep -qF "$scratch/no-such-port: no such device" <<<"$out" || fail "save_frame on a missing port said: $out"
    fi
}

# The first fenced block of the language $2 in the Markdown file $1 whose
# text starts with $3 (any, without it).
markdown_block() {
    awk -v lang="$2" -v head="${3:-}" '
        $0 == "```" lang { on = 1; text = ""; next }
        on && $0 == "```" { on = 0; if (index(text, head) == 1) { printf "%s", text; exit }; next }
        on { text = text $0 "\n" }' "$1"
}
