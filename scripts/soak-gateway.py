#!/usr/bin/python3
"""Soak test of gpib-gateway: a dozen pyvisa-py clients doing locked queries,
block reads, loopback runs and serial polls for minutes, while other clients
are killed at random moments; nothing may be lost or garbled for the
survivors, and the gateway's memory (RSS) must stay flat.

Usage: scripts/soak-gateway.py [--seconds N] [--clients N] [--victims N] [--gateway PATH]
Exit 0 when it held, 1 when it did not, 77 when pyvisa-py is missing. Every
process it starts it stops by its id."""
import argparse
import json
import os
import random
import re
import select
import signal
import subprocess
import sys
import time

IDN = "GUSIM,MESSAGE INSTRUMENT,0,1.0\n"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def block_answer(n):
    digits = str(n)
    return b"#%d%s" % (len(digits), digits.encode()) + bytes(i & 0xFF for i in range(n)) + b"\n"


def worker(portmap, seed, seconds):
    """One client: a random mix of the four kinds of work; prints its counts as JSON."""
    import pyvisa
    from pyvisa import constants
    from pyvisa.errors import VisaIOError
    from pyvisa_py.protocols import rpc

    rpc.PMAP_PORT = portmap
    rnd = random.Random(seed)
    rm = pyvisa.ResourceManager("@py")

    def open_dev(name):
        inst = rm.open_resource("TCPIP0::127.0.0.1::%s::INSTR" % name)
        inst.timeout = 10000
        inst.read_termination = None
        inst.write_termination = "\n"
        return inst

    gen, loop, dmm = open_dev("gpib0,12"), open_dev("gpib0,13"), open_dev("gpib0,9")
    counts = {"query": 0, "block": 0, "block_bytes": 0, "loopback": 0, "loopback_bytes": 0, "stb": 0,
              "lock_retries": 0}
    errors = []

    def locked(inst, work):
        # pyvisa-py asks without waitlock: a held lock fails at once; try again.
        until = time.monotonic() + 30
        while True:
            try:
                inst.lock_excl()
                break
            except VisaIOError as e:
                if e.error_code != constants.StatusCode.error_resource_locked or time.monotonic() > until:
                    raise
                counts["lock_retries"] += 1
                time.sleep(rnd.uniform(0.001, 0.01))
        try:
            return work()
        finally:
            inst.unlock()

    def query():
        got = locked(gen, lambda: gen.query("*IDN?"))
        if got != IDN:
            errors.append("query answered %r" % got[:60])
        counts["query"] += 1

    def block():
        n = rnd.randrange(1, 300000)

        def run():
            gen.write("BLOCK? %d" % n)
            return gen.read_raw()
        got = locked(gen, run)
        if got != block_answer(n):
            errors.append("BLOCK? %d answered %d bytes, %r..." % (n, len(got), got[:20]))
        counts["block"] += 1
        counts["block_bytes"] += n

    def loopback():
        n = rnd.randrange(1, 20000)
        data = bytes(rnd.randrange(256) for _ in range(n)).replace(b"SEND", b"SENT")

        def run():
            # A client killed inside its run leaves the instrument receiving:
            # a run starts from a cleared instrument, as a VISA session does.
            loop.clear()
            loop.write("RECEIVE")
            loop.write_raw(data)
            loop.write_raw(b"\nSEND\n")
            return loop.read_raw()
        got = locked(loop, run)
        if got != data + b"\n":
            errors.append("loopback of %d bytes came back as %d bytes" % (n, len(got)))
        counts["loopback"] += 1
        counts["loopback_bytes"] += n

    def stb():
        s = dmm.read_stb()
        if not 0 <= s < 256:
            errors.append("status byte %r" % s)
        counts["stb"] += 1

    work = [query, block, loopback, stb]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and len(errors) < 20:
        op = rnd.choice(work)
        try:
            op()
        except Exception as e:  # every failure of a survivor is a finding
            errors.append("%s: %r" % (op.__name__, e))
    for inst in (gen, loop, dmm):
        inst.close()
    rm.close()
    print(json.dumps({"seed": seed, "counts": counts, "errors": errors}), flush=True)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def start_gateway(path):
    gw = subprocess.Popen([path, "--listen", "127.0.0.1", "--portmap-port", "any", "--board", "0=k:lab"],
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        r, _, _ = select.select([gw.stdout], [], [], 0.5)
        if r:
            chunk = os.read(gw.stdout.fileno(), 4096)
            if not chunk:
                break
            out += chunk
            m = re.search(rb"portmap=(\d+)", out)
            if m:
                return gw, int(m.group(1))
    stop(gw)
    sys.exit("gpib-gateway printed no ready line: %r" % out)


def stop(proc, sig=signal.SIGTERM):
    """Stops one process by its id; its exit code."""
    if proc.poll() is None:
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)
    return proc.returncode


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=180, help="how long the survivors work (default 180)")
    ap.add_argument("--clients", type=int, default=12, help="clients that must survive (default 12)")
    ap.add_argument("--victims", type=int, default=4, help="clients alive at once that get killed (default 4)")
    ap.add_argument("--gateway", default=os.path.join(ROOT, "build", "gateway", "gpib-gateway"))
    ap.add_argument("--worker", nargs=3, type=int, metavar=("PORTMAP", "SEED", "SECONDS"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(*args.worker)
    try:
        import pyvisa  # noqa: F401
        import pyvisa_py  # noqa: F401
    except ImportError as e:
        print("skipped: %s (Debian: python3-pyvisa, python3-pyvisa-py)" % e)
        return 77

    gw, portmap = start_gateway(args.gateway)
    me = [sys.executable, os.path.abspath(__file__), "--worker", str(portmap)]
    rnd = random.Random(1)
    survivors, victims, killed = [], [], 0
    rss = []
    t0 = time.monotonic()
    try:
        for k in range(args.clients):
            survivors.append(subprocess.Popen(me + [str(k + 1), str(args.seconds)], stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        seed = 1000
        next_sample = t0
        while time.monotonic() - t0 < args.seconds:
            now = time.monotonic()
            # Each victim dies at a random moment of its work, by SIGKILL.
            for v in list(victims):
                proc, die_at = v
                if now >= die_at:
                    stop(proc, signal.SIGKILL)
                    victims.remove(v)
                    killed += 1
            while len(victims) < args.victims:
                seed += 1
                proc = subprocess.Popen(me + [str(seed), str(args.seconds)], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                victims.append((proc, now + rnd.uniform(0.3, 4.0)))
            if now >= next_sample:
                rss.append((now - t0, rss_kib(gw.pid)))
                next_sample += 1.0
            if gw.poll() is not None:
                break
            time.sleep(0.05)
        for proc, _ in victims:
            stop(proc, signal.SIGKILL)
            killed += 1
        victims = []
        results = []
        for proc in survivors:
            try:
                out, err = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                stop(proc, signal.SIGKILL)
                out, err = proc.communicate()
            try:
                results.append(json.loads(out.decode().strip().splitlines()[-1]))
            except (ValueError, IndexError):
                results.append({"counts": {}, "errors": ["no result (exit %s): %s" % (
                    proc.returncode, err.decode("utf-8", "replace")[-400:])]})
        alive = gw.poll() is None
        rss.append((time.monotonic() - t0, rss_kib(gw.pid) if alive else 0))
    finally:
        for proc, _ in victims:
            stop(proc, signal.SIGKILL)
        for proc in survivors:
            stop(proc, signal.SIGKILL)
        rc = stop(gw)

    totals = {}
    errors = []
    for r in results:
        for key, n in r["counts"].items():
            totals[key] = totals.get(key, 0) + n
        errors += ["client %s: %s" % (r.get("seed"), e) for e in r["errors"]]
    # Flat: after the first fifth (warm-up), the last fifth's median is within
    # 16 MiB and 25 % of the second fifth's.
    kib = [v for _, v in rss]
    fifth = max(1, len(kib) // 5)
    early = sorted(kib[fifth:2 * fifth] or kib)[len(kib[fifth:2 * fifth] or kib) // 2]
    late = sorted(kib[-fifth:])[len(kib[-fifth:]) // 2]
    flat = late - early <= max(16384, early // 4)
    print("soak: %d s, %d survivors, %d clients killed at random moments" % (args.seconds, args.clients, killed))
    print("soak: survivors did %(query)d locked queries, %(block)d block reads (%(block_bytes)d bytes), "
          "%(loopback)d loopback runs (%(loopback_bytes)d bytes), %(stb)d serial polls; "
          "%(lock_retries)d lock retries" % {k: totals.get(k, 0) for k in
                                              ("query", "block", "block_bytes", "loopback", "loopback_bytes",
                                               "stb", "lock_retries")})
    print("soak: gateway RSS %d KiB after warm-up, %d KiB at the end, %d KiB at most; %s" %
          (early, late, max(kib), "flat" if flat else "GROWING"))
    print("soak: gateway exit code %s on SIGTERM" % rc)
    for e in errors[:40]:
        print("soak: LOST OR GARBLED: " + e)
    ok = not errors and flat and rc == 0 and alive
    print("soak: %s" % ("held" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
