#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent and
# quiet: apt-get update runs only when something is missing.
set -euo pipefail

QZ_PACKAGES=(
  build-essential cmake pkg-config
  libboost1.81-dev libgrpc++-dev libabsl-dev libprotobuf-dev protobuf-compiler
  libspdlog-dev libfmt-dev nlohmann-json3-dev libcli11-dev libpq-dev libgoogle-perftools-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15 postgresql-server-dev-15
  python3 python3-grpcio python3-protobuf python3-h2
  binutils
  libssl-dev openssl
  spin
  sudo procps iproute2
)

missing=()
for p in "${QZ_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The server package's post-install must not start a cluster we do not use.
  mkdir -p /etc/postgresql-common/createcluster.d
  echo 'create_main_cluster = false' > /etc/postgresql-common/createcluster.d/qz-no-main.conf
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
