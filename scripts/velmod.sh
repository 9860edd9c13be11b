#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine: installs what is missing, builds, then runs the proxy or the tests.
#   scripts/velmod.sh run  [proxy options...]   build the program only and run it in the console from the current
#                                               directory (conf/velmod-proxy.xml unless --conf names another
#                                               configuration; relative paths are taken from the current directory)
#   scripts/velmod.sh test                      build and run every test
#   scripts/velmod.sh test-sanitized            the same in an AddressSanitizer+UBSan build
#   scripts/velmod.sh test-thread-sanitized     the same in a ThreadSanitizer build
#   scripts/velmod.sh bench [ROW...]            build the benchmarks and print their table (by hand, never in CI);
#                                               ROW picks rows: relay slow idle commands pipelined delivery crowd
#                                               startup soak micro cache merge cache-stall hostile-bodies
#                                               downloads-in-a-row link-rss framed-bulk (all when none is named);
#                                               stopped parked tiny left-behind slow-end: parts of slow alone;
#                                               holders-rss upload-ranges upload-ranges-inorder upload-two-lists
#                                               ended-link silent-server departed: parts of hostile-bodies alone;
#                                               downloads: downloads-in-a-row and ended-link together. With
#                                               VELMOD_BENCH_BASE_PROXY=<an older build's velmod-proxy> the rows
#                                               idle, commands, pipelined, hostile-bodies, downloads-in-a-row,
#                                               link-rss and framed-bulk run it beside this build;
#                                               VELMOD_BENCH_IDLE_PAIRS=1000,5000,9000 measures the idle rows at each
#                                               of those pair counts (10000 when unset)
#   scripts/velmod.sh fuzz SECONDS              build the fuzz targets with clang and run each for SECONDS
# With VELMOD_BUSY_LOOPS=N the test commands run N busy loops beside the tests (N=$(nproc) is a busy shared host).
set -euo pipefail
# Paths the caller gives to "run" are relative to where they stand; the build itself runs in the repository.
caller_dir=$PWD
cd "$(dirname "$0")/.."
repo_dir=$PWD

packages=(g++ cmake ninja-build pkg-config python3 gzip
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-program-options-dev libboost-iostreams-dev libboost-date-time-dev
  zlib1g-dev libxml2-dev libgtest-dev libgmock-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_updated=false

apt_install() { # packages...
  if ! $apt_updated; then
    $sudo apt-get update
    apt_updated=true
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$@"
}

# Installs those of the given packages that are missing.
install_missing() { # packages...
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  apt_install "${missing[@]}"
}

install_packages() {
  install_missing "${packages[@]}"
}

# The bench compares against HAProxy and nginx; without one, its rows say "not installed" and the rest still runs.
install_bench_servers() {
  local name
  for name in haproxy nginx; do
    command -v "$name" >/dev/null || [ -x "/usr/sbin/$name" ] && continue
    apt_install "$name" || echo "bench: $name could not be installed" >&2
  done
}

# libFuzzer and the sanitizer runtimes come with Debian's clang; llvm-symbolizer (in PATH through the llvm package)
# names the frames of a report.
fuzz_packages=(clang-14 libclang-rt-14-dev llvm)

# Every target of build-fuzz/fuzz/targets.txt for the given seconds, on its seed corpus in the repository and its
# dictionary. New inputs go to build-fuzz/corpus/<target>, findings to build-fuzz/artifacts/; the run fails when any
# target found one. The sanitizer options are built into the targets.
run_fuzz() { # seconds
  local seconds=$1 failed=()
  mkdir -p build-fuzz/artifacts
  while read -r target; do
    [ -n "$target" ] || continue
    local corpus=build-fuzz/corpus/$target seeds=() dict=()
    mkdir -p "$corpus"
    [ -d "fuzz/corpus/$target" ] && seeds=("fuzz/corpus/$target")
    [ -f "fuzz/dict/$target.dict" ] && dict=(-dict="fuzz/dict/$target.dict")
    echo "fuzz: $target for $seconds s"
    if ! "build-fuzz/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="build-fuzz/artifacts/$target-" "$corpus" "${seeds[@]}" </dev/null; then
      failed+=("$target")
    fi
  done < build-fuzz/fuzz/targets.txt
  if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz: findings in ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
    return 1
  fi
  echo "fuzz: no findings"
}

configure() { # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

build() { # build dir, extra cmake args...
  configure "$@"
  cmake --build "$1" -j "$(nproc)"
}

# Busy loops that load every CPU beside the tests, so a test that only passes on an idle machine shows itself.
busy_pids=()
start_busy_loops() { # count
  local i
  for ((i = 0; i < $1; i++)); do
    (while :; do :; done) &
    busy_pids+=($!)
  done
  # Stopped or interrupted, the loops go too: they would load the machine for nothing.
  trap stop_busy_loops EXIT
  trap 'stop_busy_loops; exit 143' TERM
  trap 'stop_busy_loops; exit 130' INT
}

stop_busy_loops() {
  [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true
  busy_pids=()
}

run_tests() { # build dir
  local loops=${VELMOD_BUSY_LOOPS:-0}
  if ! [[ $loops =~ ^[0-9]+$ ]]; then
    echo "VELMOD_BUSY_LOOPS must be a whole number" >&2; exit 2
  fi
  [ "$loops" -eq 0 ] || start_busy_loops "$loops"
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --timeout 300 || status=$?
  stop_busy_loops
  return $status
}

mode=${1:-test}
[ $# -gt 0 ] && shift
install_packages
case "$mode" in
  run)
    # The program alone: the tests are not needed to run it.
    configure build
    cmake --build build -j "$(nproc)" --target velmod-proxy
    # The shipped configuration unless the caller names one (--cfg is the older name of --conf).
    conf=(--conf="$repo_dir/conf/velmod-proxy.xml")
    for arg in "$@"; do
      case "$arg" in --conf* | --cfg*) conf=() ;; esac
    done
    # From the caller's directory, so that the paths they gave, and a relative cache-root, mean what they meant.
    cd "$caller_dir"
    exec "$repo_dir/build/proxy/velmod-proxy" --use-console-log "${conf[@]}" "$@" ;;
  test)
    build build
    run_tests build ;;
  test-sanitized)
    build build-sanitized -DVELMOD_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-sanitized ;;
  test-thread-sanitized)
    build build-tsan -DVELMOD_TSAN=ON
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan ;;
  fuzz)
    if [ $# -ne 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: $0 fuzz SECONDS" >&2; exit 2
    fi
    install_missing "${fuzz_packages[@]}"
    # A build directory of its own: the normal build keeps g++.
    build build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DVELMOD_FUZZ=ON -DVELMOD_TESTS=OFF
    run_fuzz "$1" ;;
  bench)
    install_bench_servers
    build build-bench -DCMAKE_BUILD_TYPE=Release -DVELMOD_BENCH=ON -DVELMOD_TESTS=OFF
    # The driver stops everything it starts, on any exit.
    exec python3 scripts/bench.py build-bench "$@" ;;
  *)
    echo "usage: $0 run|test|test-sanitized|test-thread-sanitized|bench|fuzz SECONDS" >&2; exit 2 ;;
esac
