"""Resident memory of a target's whole process tree (nginx: master and workers), read
from /proc."""

import os

PAGE = os.sysconf("SC_PAGE_SIZE")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (the first is the state, field
    3); None when the process has ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The command name may hold spaces and parentheses; the fields after it do not.
    return stat[stat.rindex(b")") + 2:].split()


def parent_of(pid):
    fields = stat_fields(pid)
    return int(fields[1]) if fields is not None else None


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, ()))
    return tree


def rss_bytes(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm", "rb") as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass  # a process that ended between listing and reading holds nothing
    return total


def tree_rss(root):
    return rss_bytes(process_tree(root))
