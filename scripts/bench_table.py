"""The one table a bench run prints: each figure of ours beside its baselines from the same run, with the ratio, and
the target it is held to, reached or not."""


class Table:
    def __init__(self):
        self.rows = []

    def row(self, what, unit, ours, baselines, target=None, missing="failed"):
        """baselines: [(name, value)]; target: (text, reached: True, False or None when it cannot be judged);
        missing: what a baseline without a value says."""
        self.rows.append((what, unit, ours, baselines, target, missing))

    @staticmethod
    def number(value):
        if value is None:
            return "-"
        return f"{value:.0f}" if abs(value) >= 1000 else f"{value:.3g}"

    @staticmethod
    def verdict(target):
        if not target:
            return ""
        text, reached = target
        return f"{text}: {'reached' if reached else 'missed' if reached is not None else 'not judged'}"

    def print(self):
        head = ("measurement", "unit", "velmod", "baseline", "value", "velmod/baseline", "target")
        lines = []
        for what, unit, ours, baselines, target, missing in self.rows:
            for i, (name, value) in enumerate(baselines or [("", None)]):
                ratio = ours / value if ours is not None and value else None
                shown = self.number(value) if value is not None else (missing if name else "")
                lines.append((what if i == 0 else "", unit if i == 0 else "", self.number(ours) if i == 0 else "",
                              name, shown, f"{ratio:.3f}" if ratio is not None else "-" if name else "",
                              self.verdict(target) if i == 0 else ""))
        widths = [max(len(line[i]) for line in [head] + lines) for i in range(len(head))]
        for line in [head] + lines:
            cells = [line[0].ljust(widths[0]), line[1].ljust(widths[1]), line[2].rjust(widths[2]),
                     "  " + line[3].ljust(widths[3]), line[4].rjust(widths[4]), line[5].rjust(widths[5]),
                     line[6].ljust(widths[6])]
            print("  ".join(cells).rstrip())
