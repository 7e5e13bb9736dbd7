# Runs a command in a private network namespace whose only link is loopback
# (as root), so a test may bind port 111 whatever the host runs; exit 77, a
# skip for ctest, where no such namespace can be made.
if ! unshare -n true 2>/dev/null; then
  echo "skipped: no private network namespace here (unshare -n needs root)"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "skipped: no ip command to bring loopback up (Debian: iproute2)"
  exit 77
fi
exec unshare -n sh -c 'ip link set lo up && GPIB_NETNS=1 exec "$@"' sh "$@"
