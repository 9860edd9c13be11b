"""The one table a bench run prints: each figure of ours beside its baselines from the same run, with the ratio, and
the targets it is held to, reached or not."""


class Table:
    def __init__(self):
        self.rows = []

    def row(self, what, unit, ours, baselines, target=None, missing="failed"):
        """ours and each value: a number, None when there is none, or a text shown as it is ("failed");
        baselines: [(name, value)]; target: (text, reached: True, False or None when it cannot be judged[, why: shown
        after the verdict]), or a list of them and None, the i-th shown on the row's i-th line; missing: what a
        baseline without a value says."""
        targets = target if isinstance(target, list) else [target]
        self.rows.append((what, unit, ours, baselines, targets, missing))

    @staticmethod
    def number(value):
        if value is None:
            return "-"
        if isinstance(value, str):
            return value
        # Three significant digits would print 999.7 as "1e+03".
        return f"{value:.0f}" if abs(value) >= 999.5 else f"{value:.3g}"

    @staticmethod
    def verdict(target):
        if not target:
            return ""
        text, reached = target[:2]
        why = f" ({target[2]})" if len(target) > 2 and target[2] else ""
        return f"{text}: {'reached' if reached else 'missed' if reached is not None else 'not judged'}{why}"

    @staticmethod
    def ratio(ours, value):
        if isinstance(ours, str) or isinstance(value, str) or ours is None or not value:
            return None
        return ours / value

    def print(self):
        head = ("measurement", "unit", "velmod", "baseline", "value", "velmod/baseline", "target")
        lines = []
        for what, unit, ours, baselines, targets, missing in self.rows:
            pairs = baselines or [("", None)]
            pairs = pairs + [("", None)] * (len(targets) - len(pairs))
            for i, (name, value) in enumerate(pairs):
                ratio = self.ratio(ours, value)
                shown = self.number(value) if value is not None else (missing if name else "")
                lines.append((what if i == 0 else "", unit if i == 0 else "", self.number(ours) if i == 0 else "",
                              name, shown, f"{ratio:.3f}" if ratio is not None else "-" if name else "",
                              self.verdict(targets[i]) if i < len(targets) else ""))
        widths = [max(len(line[i]) for line in [head] + lines) for i in range(len(head))]
        for line in [head] + lines:
            cells = [line[0].ljust(widths[0]), line[1].ljust(widths[1]), line[2].rjust(widths[2]),
                     "  " + line[3].ljust(widths[3]), line[4].rjust(widths[4]), line[5].rjust(widths[5]),
                     line[6].ljust(widths[6])]
            print("  ".join(cells).rstrip())
