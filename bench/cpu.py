"""CPU time of a target's whole process tree (nginx: master and workers; h2o: its server
process and its helpers): user plus system time of every thread, from the utime and stime
fields of /proc/PID/stat."""

import os

from rss import process_tree, stat_fields

TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system time of pid, all its threads (ended ones too); None once it ended."""
    fields = stat_fields(pid)
    if fields is None:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS_PER_SECOND  # utime, stime


def tree_cpu_seconds(root):
    times = {}
    for pid in process_tree(root):
        seconds = cpu_seconds(pid)
        if seconds is not None:
            times[pid] = seconds
    return times


class CpuUse:
    """The CPU time a target's process tree spends from construction to seconds(). A
    process that starts meanwhile counts from zero; one that ends meanwhile is not counted
    (the targets keep theirs for the whole run)."""

    def __init__(self, root):
        self.root_ = root
        self.before_ = tree_cpu_seconds(root)

    def seconds(self):
        after = tree_cpu_seconds(self.root_)
        return sum(t - self.before_.get(pid, 0.0) for pid, t in after.items())
