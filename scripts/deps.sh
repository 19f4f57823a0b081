#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (wordnet-base: the data scripts/wordnet.sh turns into the WordNet corpus).
# Idempotent: when everything is present it only asks dpkg-query once and
# returns.
#
# --moto (the tests' own needs) also installs clang-16, whose thread-safety
# analysis make test runs, and makes sure of moto_server, the S3 server of
# the tests, which Debian does not package: when it is neither on PATH nor under
# ~/.pyenv/shims or ~/.local/bin (where the tests look), it is installed with
# Debian's pipx into ~/.local/bin. Without access to PyPI that fails; the
# script says so in one line and succeeds, and the S3 tests then fail naming
# what is missing.
set -euo pipefail

moto=0
for arg in "$@"; do
  case "$arg" in
    --moto) moto=1 ;;
    *) echo "usage: scripts/deps.sh [--moto]" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libgrpc++-dev libabsl-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsnappy-dev libzstd-dev liblz4-dev zlib1g-dev libxxhash-dev
  libssl-dev libicu-dev libcurl4-openssl-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wordnet-base
)

if ((moto)); then packages+=(clang-16); fi

# One dpkg-query for all packages; it prints nothing for packages it has never
# heard of, so anything not listed as installed is missing.
declare -A installed=()
while read -r name status; do
  [[ "$status" == "installed" ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done

have_moto() {
  command -v moto_server >/dev/null 2>&1 || [[ -x "${PYENV_ROOT:-$HOME/.pyenv}/shims/moto_server" ]] ||
    [[ -x "$HOME/.pyenv/shims/moto_server" ]] || [[ -x "$HOME/.local/bin/moto_server" ]]
}
want_moto=0
if ((moto)) && ! have_moto; then
  want_moto=1
  command -v pipx >/dev/null 2>&1 || missing+=(pipx)
fi

if ((${#missing[@]} > 0)); then
  todo=("${missing[@]}")
  echo "deps: installing ${todo[*]}" >&2
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${todo[@]}" >/dev/null
fi

if ((want_moto)); then
  echo "deps: installing moto_server (pipx install 'moto[server]')" >&2
  if ! log=$(pipx install 'moto[server]' 2>&1) || ! have_moto; then
    echo "deps: moto_server could not be installed (pipx: $(tail -n 1 <<<"$log")); the S3 tests will fail until it is on PATH" >&2
  fi
fi
