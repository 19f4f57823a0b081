#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (wordnet-base: the data scripts/wordnet.sh turns into the WordNet corpus).
# Idempotent: when everything is present it only asks dpkg-query once and
# returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache mold pkg-config
  libgrpc++-dev libabsl-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsnappy-dev libzstd-dev liblz4-dev zlib1g-dev libxxhash-dev
  libssl-dev libicu-dev libcurl4-openssl-dev libpugixml-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  wordnet-base
)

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

if ((${#missing[@]} == 0)); then
  exit 0
fi

todo=("${missing[@]}")
echo "deps: installing ${todo[*]}" >&2
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${todo[@]}" >/dev/null
