# Sourced by scripts/setup and scripts/test: the interpreter to build and test
# with (ORVANE_PYTHON, default Debian's /usr/bin/python3) and its build folder.
ORVANE_PYTHON="${ORVANE_PYTHON:-/usr/bin/python3}"
orvane_supported="CPython 3.11, 3.12 or 3.13"
# Written so any interpreter can run it, old or not CPython.
orvane_id=$("$ORVANE_PYTHON" -c 'import sys, platform; sys.stdout.write("%s %d %d" % (platform.python_implementation(), sys.version_info[0], sys.version_info[1]))' 2>/dev/null) || {
  echo "orvane: cannot run the interpreter $ORVANE_PYTHON (ORVANE_PYTHON); supported: $orvane_supported" >&2
  exit 2
}
read -r orvane_impl orvane_major orvane_minor <<<"$orvane_id"
if [ "$orvane_impl" != CPython ] || [ "$orvane_major" -ne 3 ] || [ "$orvane_minor" -lt 11 ] || [ "$orvane_minor" -gt 13 ]; then
  echo "orvane: $ORVANE_PYTHON is $orvane_impl $orvane_major.$orvane_minor; supported: $orvane_supported" >&2
  exit 2
fi
if [ "$(readlink -f "$ORVANE_PYTHON")" = "$(readlink -f /usr/bin/python3)" ]; then
  orvane_build="${ORVANE_BUILD_DIR:-build/main}"
else
  orvane_build="${ORVANE_BUILD_DIR:-build/cp3$orvane_minor}"
  # Debian's pure-Python packages (pytest, yaml, ...) for another interpreter;
  # its compiled ones are tagged for 3.11 and stay unseen.
  export PYTHONPATH="${PYTHONPATH:+$PYTHONPATH:}/usr/lib/python3/dist-packages"
fi
