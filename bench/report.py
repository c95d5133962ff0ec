"""Collects the figures of every repetition and prints them as one markdown table: a
row per (load, metric), a column per target, "median (min–max)" in each cell, for the
main figures of each load the ratios to nginx and to the upstream alone, and a last column
with the proxy's ratio to the best peer."""

import statistics

from loads import HIGHER
from peers import NGINX, PEERS, PROXY, UPSTREAM


def fmt(value, digits):
    return f"{value:,.{digits}f}"


def spread(values, digits, missing="failed"):
    """"median (min–max)" of the figures there are; missing when there are none."""
    values = [v for v in values if v is not None]
    if not values:
        return missing
    median = fmt(statistics.median(values), digits)
    if len(values) == 1:
        return median
    return f"{median} ({fmt(min(values), digits)}–{fmt(max(values), digits)})"


class Results:
    def __init__(self, loads, targets, extra_references=()):
        self.loads_ = loads
        self.targets_ = targets
        # Targets, beside nginx and the upstream alone, that the main figures are divided by.
        self.references_ = (NGINX, UPSTREAM, *extra_references)
        # (load key, metric key, target name) -> one figure (or None) per repetition
        self.figures_ = {}
        self.notes_ = []

    def add(self, load, target, outcome, repetition):
        for metric in load.metrics:
            self.figures_.setdefault((load.key, metric.key, target), []).append(
                outcome.values.get(metric.key))
        for note in outcome.notes:
            self.notes_.append(f"{load.title}, {target}, repetition {repetition}: {note}")

    def note(self, text):
        self.notes_.append(text)

    def ratios_(self, load, metric, target, reference):
        """The ratio in each repetition: the runs were interleaved, so figures of one
        repetition saw the same machine state."""
        mine = self.figures_.get((load.key, metric.key, target), [])
        theirs = self.figures_.get((load.key, metric.key, reference), [])
        return [a / b if a is not None and b else None for a, b in zip(mine, theirs)]

    def best_peer_(self, load, metric):
        """The peer with the best median figure, or None when no peer has one."""
        medians = {}
        for peer in PEERS:
            values = [v for v in self.figures_.get((load.key, metric.key, peer), [])
                      if v is not None]
            if values:
                medians[peer] = statistics.median(values)
        if not medians:
            return None
        pick = max if metric.better == HIGHER else min
        return pick(medians, key=medians.get)

    def versus_best_peer_(self, load, metric):
        """"1.08x (nginx)": the median over the repetitions of the proxy's figure divided
        by the best peer's; empty for figures without a better direction."""
        if metric.better is None:
            return ""
        best = self.best_peer_(load, metric)
        if best is None:
            return "–"
        ratios = [r for r in self.ratios_(load, metric, PROXY, best) if r is not None]
        if not ratios:
            return "–"
        return f"{statistics.median(ratios):.2f}x ({best})"

    def table(self):
        lines = ["| Load | Metric | " + " | ".join(self.targets_) + " | vs best peer |",
                 "|---|---|" + "---:|" * len(self.targets_) + "---|"]
        for load in self.loads_:
            title = load.title
            for metric in load.metrics:
                cells = [spread(self.figures_.get((load.key, metric.key, t), []), metric.digits)
                         for t in self.targets_]
                cells.append(self.versus_best_peer_(load, metric))
                lines.append(f"| {title} | {metric.label} | " + " | ".join(cells) + " |")
                title = ""
                if not metric.main:
                    continue
                for reference in self.references_:
                    cells = [spread(self.ratios_(load, metric, t, reference), 2, "–")
                             for t in self.targets_]
                    lines.append(f"| | {metric.label} ÷ {reference} | " + " | ".join(cells)
                                 + " | |")
        return "\n".join(lines)

    def notes(self):
        return list(self.notes_)
