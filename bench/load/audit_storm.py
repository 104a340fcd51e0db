#!/usr/bin/python3
"""Audit load test: the agent against Debian's auditd under the same storm.

Spawns a static no-op program (built by the script: one exit system call,
so that the spawner, not the program, limits the rate) at fixed rates
with the agent's built-in audit rules and measures, per rate and in the
same run:
  - the agent's CPU time (user+system, /proc/<pid>/stat), system calls and
    context switches (perf stat over all its threads), threads, its peak
    RSS (VmHWM), kernel lost records (audit status "lost" before/after),
    the agent's own drop log lines, and the events the local intake
    received;
  - the same storm under Debian's auditd (started by hand with a private
    configuration writing raw records to a temporary file, the same rules
    loaded with auditctl -R), with the same figures;
  - the agent's idle RSS and CPU over --idle-seconds before the storms.
With --compare-build DIR, a second agent build (for instance the one
before a change) runs the same storms in the same run, before auditd.

Run as root on a machine with no other audit daemon and no audit rules
loaded. Holds the machine-wide audit lock for its whole run and leaves the
kernel's audit settings and rules as it found them. Not run by CI.

  bench/load/audit_storm.py [--rates 100,300,1000] [--seconds 30]
                            [--idle-seconds 300] [--build-dir DIR] [--no-build]
                            [--compare-build DIR] [--skip-auditd] [--keep DIR]
"""

import argparse
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCK_PATH = "/run/lock/endpoint-agent-audit.lock"
RULES = os.path.join(ROOT, "src/libaudit/rule/builtin_rules.txt")
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Log lines in which the agent reports what it dropped or lost.
DROP_PATTERNS = ("Dropping events because audit messages queue is full", "events have been lost")


def log(msg):
    print("audit_storm: " + msg, file=sys.stderr, flush=True)


def die(msg):
    log(msg)
    sys.exit(1)


NOOP_C = """
/* One exit system call: no dynamic loader, no libc start-up. */
void _start(void) {
  __asm__ volatile("mov $60, %eax\\n\\txor %edi, %edi\\n\\tsyscall");
  for (;;) {
  }
}
"""


def build_noop(work):
    """Builds the static no-op program the storms spawn."""
    src, exe = os.path.join(work, "noop.c"), os.path.join(work, "noop")
    with open(src, "w") as f:
        f.write(NOOP_C)
    subprocess.run(["cc", "-O2", "-static", "-nostdlib", "-fno-stack-protector", "-o", exe, src], check=True)
    if subprocess.run([exe]).returncode != 0:
        die("the no-op program does not exit with status 0")
    return exe


class PerfStat:
    """System calls and context switches of a process (all its threads,
    those started meanwhile included) while it runs, by perf stat."""

    def __init__(self, pid, work):
        self.out = tempfile.NamedTemporaryFile(prefix="perf.", dir=work, delete=False).name
        self.proc = None
        if shutil.which("perf"):
            self.proc = subprocess.Popen(["perf", "stat", "-x", ",", "-o", self.out, "-e",
                                          "raw_syscalls:sys_enter,context-switches", "-p", str(pid)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            time.sleep(0.3)  # attached before the storm starts

    def stop(self):
        counts = {}
        if self.proc is None:
            return counts
        # perf stat prints its counts on SIGINT, which a background start
        # ignores: it is put back for perf by the preexec function.
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        with open(self.out) as f:
            for line in f:
                cells = line.strip().split(",")
                if len(cells) >= 3 and re.fullmatch(r"\d+", cells[0]):
                    counts[cells[2]] = int(cells[0])
        return {"syscalls": counts.get("raw_syscalls:sys_enter"), "cswitch": counts.get("context-switches")}


def audit_status():
    out = subprocess.run(["auditctl", "-s"], check=True, capture_output=True, text=True).stdout
    st = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and re.fullmatch(r"-?\d+", parts[1]):
            st[parts[0]] = int(parts[1])
    return st


def audit_rules():
    out = subprocess.run(["auditctl", "-l"], check=True, capture_output=True, text=True).stdout
    return [l for l in out.splitlines() if l.strip() and l.strip() != "No rules"]


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def cpu_seconds(pid):
    """User + system CPU seconds of a process (its threads included)."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # Fields 14 and 15 of stat(5); the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def machine_forks():
    """Processes created on the whole machine since boot (/proc/stat)."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("processes "):
                return int(line.split()[1])
    return 0


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


ANSI = re.compile(r"\x1b\[[0-9;]*m")
COUNT = re.compile(r"\bcount=(\d+)")


def count_drops(path):
    """Sum of the "count" fields of the agent's drop and loss log lines.

    The agent logs these at most once per period with the count since its
    last line, so a tail of drops after the last line is not in the sum."""
    n = 0
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if any(p in line for p in DROP_PATTERNS):
                    m = COUNT.search(ANSI.sub("", line))
                    n += int(m.group(1)) if m else 1
    except FileNotFoundError:
        pass
    return n


def wait_for(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def wait_stable(path, quiet=3.0, timeout=120.0):
    """Waits until the file's line count stops growing for `quiet` seconds."""
    last, since = count_lines(path), time.monotonic()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        time.sleep(0.5)
        n = count_lines(path)
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def storm(spawner, program, rate, seconds, pid):
    """Runs one storm; also samples the daemon's thread count meanwhile."""
    proc = subprocess.Popen([spawner, str(rate), str(seconds), program], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    threads = 0
    while proc.poll() is None:
        threads = max(threads, status_kb(pid, "Threads"))
        time.sleep(0.25)
    stdout, stderr = proc.communicate()
    m = dict(kv.split("=", 1) for kv in stdout.split())
    if proc.returncode != 0:
        log("spawner: " + stdout.strip() + " " + stderr.strip())
    return int(m.get("started", 0)), float(m.get("rate", 0)), float(m.get("late_max_ms", 0)), threads


def restore_status(saved):
    """Sets back the settings a run may have changed (never locks, never panics)."""
    now = audit_status()
    cmds = []
    if now.get("enabled") != saved["enabled"] and saved["enabled"] in (0, 1) and now.get("enabled") != 2:
        cmds.append(["-e", str(saved["enabled"])])
    if now.get("failure") != saved["failure"] and saved["failure"] in (0, 1):
        cmds.append(["-f", str(saved["failure"])])
    if now.get("backlog_limit") != saved["backlog_limit"]:
        cmds.append(["-b", str(saved["backlog_limit"])])
    if now.get("rate_limit") != saved["rate_limit"]:
        cmds.append(["-r", str(saved["rate_limit"])])
    if "backlog_wait_time" in saved and now.get("backlog_wait_time") != saved["backlog_wait_time"]:
        cmds.append(["--backlog_wait_time", str(saved["backlog_wait_time"])])
    for c in cmds:
        subprocess.run(["auditctl"] + c, capture_output=True)


def run_agent_phase(args, work, spawner, program, build_dir, label, rows, idle):
    run_dir = os.path.join(work, label)
    events = os.path.join(run_dir, "events.jsonl")
    os.makedirs(run_dir, exist_ok=True)
    cmd = [os.path.join(ROOT, "scripts/run-agent.sh"), "--no-deps", "--no-build", "--no-lock",
           "--build-dir", build_dir, "--run-dir", run_dir, "FlushInterval=1s"]
    with open(events, "wb") as out, open(os.path.join(run_dir, "run-agent.err"), "wb") as err:
        runner = subprocess.Popen(cmd, stdout=out, stderr=err, start_new_session=True)
    pid_file = os.path.join(run_dir, "agent.pid")
    agent_log = os.path.join(run_dir, "agent.log")
    try:
        if not wait_for(lambda: os.path.exists(pid_file) and open(pid_file).read().strip(), 30):
            die("the agent did not start; see " + run_dir)
        pid = int(open(pid_file).read())
        if not wait_for(lambda: audit_status().get("pid") == pid, 60):
            log("the agent did not register as the audit daemon within 60 s; measuring anyway")
        time.sleep(3)  # start-up work (rules, first batches) out of the idle figure
        if args.idle_seconds > 0:
            c0 = cpu_seconds(pid)
            time.sleep(args.idle_seconds)
            c1 = cpu_seconds(pid)
            idle.setdefault(label, {})["cpu_pct"] = 100.0 * (c1 - c0) / args.idle_seconds
            idle[label]["rss_kb"] = status_kb(pid, "VmRSS")
            idle[label]["anon_kb"] = status_kb(pid, "RssAnon")
        for rate in args.rates:
            wait_stable(events, quiet=2.0, timeout=30)
            perf = PerfStat(pid, work)
            lost0, c0 = audit_status().get("lost", 0), cpu_seconds(pid)
            ev0, dr0 = count_lines(events), count_drops(agent_log)
            f0 = machine_forks()
            started, achieved, late, threads = storm(spawner, program, rate, args.seconds, pid)
            ev1 = wait_stable(events)
            c1, lost1 = cpu_seconds(pid), audit_status().get("lost", 0)
            counts = perf.stop()
            rows.setdefault(rate, {})[label] = {
                "forks": machine_forks() - f0,
                "started": started, "achieved": achieved, "late_ms": late,
                "cpu": c1 - c0, "hwm_kb": status_kb(pid, "VmHWM"), "threads": threads,
                "lost": lost1 - lost0, "drops": count_drops(agent_log) - dr0,
                "events": ev1 - ev0, **counts,
            }
            log("%s rate %d: %s" % (label, rate, rows[rate][label]))
    finally:
        if runner.poll() is None:
            # SIGTERM: a script started in the background has SIGINT
            # ignored, and run-agent.sh cannot trap an ignored signal.
            os.kill(runner.pid, signal.SIGTERM)
            try:
                runner.wait(timeout=90)
            except subprocess.TimeoutExpired:
                log("run-agent.sh did not stop; killing its process group")
                os.killpg(runner.pid, signal.SIGKILL)
                runner.wait()
        # The agent runs in a process group of its own: stop it by its PID
        # if it outlived its script, so it leaves no registration behind.
        try:
            agent_pid = int(open(os.path.join(run_dir, "agent.pid")).read())
        except (OSError, ValueError):
            agent_pid = 0
        if agent_pid and alive(agent_pid):
            log("the agent (pid %d) outlived run-agent.sh; stopping it" % agent_pid)
            os.kill(agent_pid, signal.SIGTERM)
            if not wait_for(lambda: not alive(agent_pid), 60):
                os.kill(agent_pid, signal.SIGKILL)
    return run_dir


def run_auditd_phase(args, work, spawner, program, rows):
    d = os.path.join(work, "auditd")
    os.makedirs(os.path.join(d, "plugins.d"), exist_ok=True)
    raw = os.path.join(d, "audit.log")
    with open(os.path.join(d, "auditd.conf"), "w") as f:
        f.write("\n".join([
            "local_events = yes", "write_logs = yes", "log_file = " + raw, "log_format = RAW",
            "log_group = root", "priority_boost = 4", "flush = INCREMENTAL_ASYNC", "freq = 50",
            "num_logs = 5", "name_format = NONE", "max_log_file = 0", "max_log_file_action = IGNORE",
            "space_left = 2", "space_left_action = IGNORE", "admin_space_left = 1",
            "admin_space_left_action = IGNORE", "disk_full_action = IGNORE", "disk_error_action = IGNORE",
            "use_libwrap = no", "tcp_listen_queue = 5", "tcp_max_per_addr = 1", "tcp_client_max_idle = 0",
            "transport = TCP", "distribute_network = no", "q_depth = 2000", "overflow_action = IGNORE",
            "max_restarts = 10", "plugin_dir = " + os.path.join(d, "plugins.d"), "end_of_event_timeout = 2",
            "",
        ]))
    os.chmod(os.path.join(d, "auditd.conf"), 0o640)
    # auditd is one process: the shell below execs it, so its PID is the
    # daemon's. A private mount namespace with its own /run: auditd's pid file and
    # state stay out of the host's /run. The initial PID namespace is kept
    # (the kernel takes a registration from there only).
    inner = "mount -t tmpfs auditd-run /run && exec /usr/sbin/auditd -n -c " + d
    daemon = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", inner],
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "auditd.err"), "wb"),
                              start_new_session=True)
    loaded = False
    try:
        if not wait_for(lambda: audit_status().get("pid") == daemon.pid, 30):
            die("auditd did not register; see " + os.path.join(d, "auditd.err"))
        res = subprocess.run(["auditctl", "-R", RULES], capture_output=True, text=True)
        loaded = True
        if res.returncode != 0:
            log("auditctl -R reported: " + (res.stderr.strip().splitlines() or [""])[-1])
        time.sleep(2)
        for rate in args.rates:
            perf = PerfStat(daemon.pid, work)
            lost0, c0 = audit_status().get("lost", 0), cpu_seconds(daemon.pid)
            f0 = machine_forks()
            started, achieved, late, threads = storm(spawner, program, rate, args.seconds, daemon.pid)
            records = wait_stable(raw, quiet=2.0, timeout=60)
            c1, lost1 = cpu_seconds(daemon.pid), audit_status().get("lost", 0)
            counts = perf.stop()
            rows.setdefault(rate, {})["auditd"] = {
                "forks": machine_forks() - f0,
                "started": started, "achieved": achieved, "late_ms": late,
                "cpu": c1 - c0, "lost": lost1 - lost0, "threads": threads,
                "hwm_kb": status_kb(daemon.pid, "VmHWM"), "drops": 0, "events": records, **counts,
            }
            log("auditd rate %d: %s" % (rate, rows[rate]["auditd"]))
    finally:
        if daemon.poll() is None:
            daemon.send_signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                daemon.wait()
        if loaded:
            # The machine had no rules before the run (checked at start).
            subprocess.run(["auditctl", "-D"], capture_output=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rates", default="100,300,1000", help="spawns per second, comma-separated")
    p.add_argument("--seconds", type=float, default=30, help="length of each storm")
    p.add_argument("--idle-seconds", type=float, default=300, help="idle measurement before the storms (0: none)")
    p.add_argument("--build-dir", default=os.path.join(ROOT, "build/release"))
    p.add_argument("--no-build", action="store_true", help="use the binaries already built")
    p.add_argument("--compare-build", metavar="DIR",
                   help="a second agent build (agent and local-intake built) run on the same storms")
    p.add_argument("--skip-auditd", action="store_true", help="measure the agent only")
    p.add_argument("--keep", metavar="DIR", help="keep the run's files (logs, events, raw records) in DIR")
    args = p.parse_args()
    args.rates = [int(r) for r in args.rates.split(",") if r]
    args.build_dir = os.path.abspath(args.build_dir)
    if args.compare_build:
        args.compare_build = os.path.abspath(args.compare_build)
    if os.geteuid() != 0:
        die("must run as root")
    for tool in ("auditctl", "unshare", "flock"):
        if not shutil.which(tool):
            die(tool + " is missing (scripts/install-deps.sh installs it)")

    if not args.no_build:
        if not os.path.exists(os.path.join(args.build_dir, "CMakeCache.txt")):
            subprocess.run(["cmake", "-S", ROOT, "-B", args.build_dir, "-G", "Ninja"], check=True,
                           stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", args.build_dir, "--target", "agent", "local-intake", "spawn_rate"],
                       check=True, stdout=subprocess.DEVNULL)
    spawner = os.path.join(args.build_dir, "bench/load/spawn_rate")
    if not os.access(spawner, os.X_OK):
        die(spawner + " is missing (build with benchmarks on, or drop --no-build)")

    # Kernel audit state is global to the machine: one user at a time.
    os.makedirs(os.path.dirname(LOCK_PATH), exist_ok=True)
    lock = open(LOCK_PATH, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        log("waiting for the audit lock " + LOCK_PATH)
        fcntl.flock(lock, fcntl.LOCK_EX)
    os.set_inheritable(lock.fileno(), False)
    # Name the holder for whoever waits next.
    lock.truncate(0)
    lock.write("pid %d: %s" % (os.getpid(), " ".join(sys.argv)))
    lock.flush()

    saved = audit_status()
    if saved.get("pid", 0) != 0 and alive(saved["pid"]):
        die("another audit daemon (pid %d) is registered; stop it first" % saved["pid"])
    if saved.get("enabled") == 2:
        die("the kernel audit configuration is locked (enabled 2)")
    if audit_rules():
        die("audit rules are loaded already; this run would replace them, so it refuses")

    load = os.getloadavg()
    work = args.keep or tempfile.mkdtemp(prefix="audit-storm.")
    os.makedirs(work, exist_ok=True)
    rows, idle = {}, {}
    labels = ["agent"] + (["compare"] if args.compare_build else [])
    try:
        program = build_noop(work)
        run_agent_phase(args, work, spawner, program, args.build_dir, "agent", rows, idle)
        restore_status(saved)
        if args.compare_build:
            run_agent_phase(args, work, spawner, program, args.compare_build, "compare", rows, idle)
            restore_status(saved)
        if not args.skip_auditd:
            labels.append("auditd")
            run_auditd_phase(args, work, spawner, program, rows)
    finally:
        restore_status(saved)
        if audit_rules() and not args.skip_auditd:
            log("rules are still loaded after the run: " + "; ".join(audit_rules()[:3]))
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    load_end = os.getloadavg()

    print("load average at start %.2f %.2f %.2f, at end %.2f %.2f %.2f (%d CPUs)"
          % (load + load_end + (os.cpu_count(),)))
    for label, v in idle.items():
        print("%s idle over %.0f s: CPU %.3f%%, RSS %.1f MiB (anonymous %.1f MiB)"
              % (label, args.idle_seconds, v["cpu_pct"], v["rss_kb"] / 1024, v["anon_kb"] / 1024))
    if args.compare_build:
        print("agent = %s, compare = %s" % (args.build_dir, args.compare_build))
    # Both daemons see every execution on the machine, not only the
    # storm's: figures per execution are over all processes created
    # meanwhile ("machine forks", /proc/stat).
    hdr = ("rate/s", "daemon", "spawned", "achieved/s", "machine forks", "CPU s", "CPU us/exec", "x auditd",
           "syscalls/exec", "cswitch/exec", "threads", "peak RSS MiB", "kernel lost", "agent drops",
           "events received")
    print(" | ".join(hdr))

    def per(r, key):
        return "%.1f" % (r[key] / max(r["forks"], 1)) if r.get(key) is not None else "-"

    for rate in args.rates:
        base = rows.get(rate, {}).get("auditd")
        for label in labels:
            r = rows.get(rate, {}).get(label)
            if not r:
                print(" | ".join([str(rate), label] + ["-"] * (len(hdr) - 2)))
                continue
            us = 1e6 * r["cpu"] / max(r["forks"], 1)
            ratio = "-"
            if base and base["cpu"] > 0:
                ratio = "%.2f" % (us / (1e6 * base["cpu"] / max(base["forks"], 1)))
            print(" | ".join([str(rate), label, str(r["started"]), "%.0f" % r["achieved"], str(r["forks"]),
                              "%.2f" % r["cpu"], "%.0f" % us, ratio, per(r, "syscalls"), per(r, "cswitch"),
                              str(r["threads"]), "%.1f" % (r["hwm_kb"] / 1024), str(r["lost"]), str(r["drops"]),
                              str(r["events"])]))


if __name__ == "__main__":
    main()
