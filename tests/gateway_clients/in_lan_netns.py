"""Runs a command inside a private network and mount namespace when root,
where port 111, broadcast, multicast and daemons touch nothing of the host;
otherwise runs it plainly, and the tests that need the namespace skip."""
import os
import shutil
import subprocess
import sys

# lo up, with a broadcast address (liblxi skips interfaces without one),
# multicast for mDNS, and /run private for the daemons' sockets.
SETUP = ("ip link set lo up && ip addr add 127.0.0.2/8 brd 127.255.255.255 dev lo && "
         "ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
         "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon /run/rpcbind && exec \"$@\"")


def why_not():
    if os.geteuid() != 0:
        return "not root: a private network namespace (unshare -n) needs root"
    for tool in ("unshare", "ip", "mount"):
        if shutil.which(tool) is None:
            return "%s is not installed" % tool
    probe = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", SETUP, "sh", "true"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        return "cannot make a private namespace here: %s" % probe.stderr.decode("utf-8", "replace").strip()
    return None


def main():
    cmd = sys.argv[1:]
    env = dict(os.environ)
    why = why_not()
    if why:
        env["GU_NETNS_MISSING"] = why
        os.execvpe(cmd[0], cmd, env)
    env["GU_NETNS"] = "1"
    os.execvpe("unshare", ["unshare", "-n", "-m", "--propagation", "private", "sh", "-c", SETUP, "sh"] + cmd, env)


if __name__ == "__main__":
    main()
