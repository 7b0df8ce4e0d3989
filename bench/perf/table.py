"""The table every figure adds its rows to: figure, unit, ours, reference,
ratio, goal, met, note; as text and as Markdown."""


class Table:
    def __init__(self, judged):
        self.rows = []
        self.judged = judged

    def add(self, figure, ours, reference, unit, goal=None, check=None, ratio=None, note=""):
        if ratio is None and ours is not None and reference not in (None, 0):
            ratio = ours / reference
        met = None
        if self.judged and check is not None and ours is not None:
            met = bool(check(ours, reference, ratio))
        self.rows.append({"figure": figure, "unit": unit, "ours": ours, "reference": reference,
                          "ratio": ratio, "goal": goal or "", "met": met, "note": note})

    @staticmethod
    def fmt(v):
        if v is None:
            return "—"
        if isinstance(v, str):
            return v
        if abs(v) >= 100:
            return "%.0f" % v
        if abs(v) >= 10:
            return "%.1f" % v
        return "%.3g" % v

    def cells(self, row):
        met = {True: "yes", False: "NO", None: "—"}[row["met"]]
        ratio = "—" if row["ratio"] is None else "%.3g" % row["ratio"]
        return [row["figure"], row["unit"], self.fmt(row["ours"]), self.fmt(row["reference"]),
                ratio, row["goal"] or "—", met, row["note"]]

    def text(self):
        head = ["figure", "unit", "ours", "reference", "ratio", "goal", "met", "note"]
        lines = [head] + [self.cells(r) for r in self.rows]
        widths = [max(len(l[i]) for l in lines) for i in range(len(head))]
        return "\n".join("  ".join(c.ljust(w) for c, w in zip(l, widths)).rstrip() for l in lines)

    def markdown(self):
        head = ["figure", "unit", "ours", "reference", "ratio", "goal", "met", "note"]
        out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
        for r in self.rows:
            out.append("| " + " | ".join(c.replace("|", "\\|") for c in self.cells(r)) + " |")
        return "\n".join(out)
