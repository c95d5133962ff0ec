"""Every process the harness starts: each in its own process group, listed in a file so
that the wrapper script can stop what is left if the harness itself is killed, and stopped
by group id (never by name) when the harness ends."""

import os
import signal
import subprocess
import sys
import time


class Processes:
    def __init__(self, groups_file):
        self.groups_file_ = groups_file
        self.running_ = {}  # pid (== process group id) -> (Popen, stop signal)
        self.write_groups_()

    def start(self, argv, log_path, env=None, stop_signal=signal.SIGTERM):
        """Starts a long-lived process (a target) with its output in log_path."""
        with open(log_path, "ab") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    env=env, start_new_session=True)
        self.running_[proc.pid] = (proc, stop_signal)
        self.write_groups_()
        return proc

    def run(self, argv, timeout, env=None):
        """Runs a bounded command (a load generator) and returns (exit status, stdout,
        stderr); a command still running after timeout seconds is killed and reported
        with status None."""
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, start_new_session=True)
        self.running_[proc.pid] = (proc, signal.SIGKILL)
        self.write_groups_()
        # On an interruption the command stays listed, so that stop_all() kills it.
        try:
            out, err = proc.communicate(timeout=timeout)
            status = proc.returncode
        except subprocess.TimeoutExpired:
            self.kill_group_(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            status = None
        self.forget_(proc.pid)
        return status, out.decode(errors="replace"), err.decode(errors="replace")

    def spawn(self, argv, stdout_path):
        """Starts a bounded command whose progress the caller watches (see wait)."""
        with open(stdout_path, "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
        self.running_[proc.pid] = (proc, signal.SIGKILL)
        self.write_groups_()
        return proc

    def reap(self, proc, deadline):
        """Waits for a spawned command until the monotonic deadline; kills it after."""
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            status = proc.returncode
        except subprocess.TimeoutExpired:
            self.kill_group_(proc.pid, signal.SIGKILL)
            proc.wait()
            status = None
        self.forget_(proc.pid)
        return status

    def stop(self, proc, grace=5.0):
        entry = self.running_.get(proc.pid)
        if entry is None:
            return
        self.kill_group_(proc.pid, entry[1])
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.kill_group_(proc.pid, signal.SIGKILL)
            proc.wait()
        # Workers of a target may outlive its main process for a moment.
        self.kill_group_(proc.pid, signal.SIGKILL)
        self.forget_(proc.pid)

    def stop_all(self):
        for proc, _ in list(self.running_.values()):
            self.stop(proc)

    def kill_group_(self, pgid, sig):
        try:
            os.killpg(pgid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def forget_(self, pid):
        self.running_.pop(pid, None)
        self.write_groups_()

    def write_groups_(self):
        tmp = self.groups_file_ + ".new"
        with open(tmp, "w") as f:
            f.writelines(f"{pid}\n" for pid in self.running_)
        os.replace(tmp, self.groups_file_)


def run_harness(name, work_dir, run, progress):
    """Runs run(processes) and stops every process it started, however it ends: returns what
    run returns, 130 on an interruption (SIGINT, SIGTERM), 1 on a failure, with its message."""

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    processes = Processes(os.path.join(work_dir, "groups"))
    try:
        return run(processes)
    except KeyboardInterrupt:
        progress("interrupted")
        return 130
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"{name}: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        # A second interruption must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        processes.stop_all()
