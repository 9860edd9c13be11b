#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine: installs what is missing, builds, then runs the proxy or the tests.
#   scripts/velmod.sh run  [proxy options...]   build and run the proxy in the console (conf/velmod-proxy.xml unless
#                                               --conf names another configuration)
#   scripts/velmod.sh test                      build and run every test
#   scripts/velmod.sh test-sanitized            the same in an AddressSanitizer+UBSan build
#   scripts/velmod.sh test-thread-sanitized     the same in a ThreadSanitizer build
#   scripts/velmod.sh bench                     build the benchmarks and print their table (by hand, never in CI)
set -euo pipefail
cd "$(dirname "$0")/.."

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

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  apt_install "${missing[@]}"
}

# The bench compares against HAProxy and nginx; without one, its rows say "not installed" and the rest still runs.
install_bench_servers() {
  local name
  for name in haproxy nginx; do
    command -v "$name" >/dev/null || [ -x "/usr/sbin/$name" ] && continue
    apt_install "$name" || echo "bench: $name could not be installed" >&2
  done
}

build() { # build dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
  cmake --build "$dir" -j "$(nproc)"
}

run_tests() { # build dir
  ctest --test-dir "$1" --output-on-failure -j "$(nproc)" --timeout 300
}

mode=${1:-test}
[ $# -gt 0 ] && shift
install_packages
case "$mode" in
  run)
    build build
    # The shipped configuration unless the caller names one (--cfg is the older name of --conf).
    conf=(--conf="$PWD/conf/velmod-proxy.xml")
    for arg in "$@"; do
      case "$arg" in --conf* | --cfg*) conf=() ;; esac
    done
    exec ./build/proxy/velmod-proxy --use-console-log "${conf[@]}" "$@" ;;
  test)
    build build
    run_tests build ;;
  test-sanitized)
    build build-sanitized -DVELMOD_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-sanitized ;;
  test-thread-sanitized)
    build build-tsan -DVELMOD_TSAN=ON
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_tests build-tsan ;;
  bench)
    install_bench_servers
    build build-bench -DCMAKE_BUILD_TYPE=Release -DVELMOD_BENCH=ON -DVELMOD_TESTS=OFF
    # The driver stops everything it starts, on any exit.
    exec python3 scripts/bench.py build-bench ;;
  *)
    echo "usage: $0 run|test|test-sanitized|test-thread-sanitized|bench" >&2; exit 2 ;;
esac
