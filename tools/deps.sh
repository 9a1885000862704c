# Sourced by every script of tools/: makes sure the Debian packages of the build are there (as
# root it installs what is missing; otherwise it prints the exact line to run and stops), and
# sets what the scripts share:
#   orvo_jobs      ORVO_JOBS, or the number of cores: the builds' and the test runs' jobs.
#   orvo_werror    ORVO_WARNINGS_AS_ERRORS (ON or OFF, default OFF), for every configure.
orvo_jobs=${ORVO_JOBS:-$(nproc)}
orvo_werror=${ORVO_WARNINGS_AS_ERRORS:-OFF}
orvo_packages=(cmake ninja-build g++ git pkg-config libgtest-dev libgmock-dev libfmt-dev
               libexpected-dev nlohmann-json3-dev libbenchmark-dev)

orvo_require_packages() {
  local missing=() p
  for p in "${orvo_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
}
