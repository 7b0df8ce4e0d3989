"""Encoding and decoding against libnice's parser, this build and the
earlier one."""

from ..suites import median, ns_per_iteration, run_suite


def collect(run):
    """{"ours": records, "before": the earlier build's records}."""
    exe = run.suite("codec_suite")
    data = {"ours": {}, "before": {}}
    if exe:
        data["ours"] = run_suite(run, exe, run.smoke_args, 300)
        if run.before and run.before.codec_suite:
            data["before"] = run_suite(run, run.before.codec_suite, run.smoke_args, 300, tag="-before")
    return data


def codec_rounds(rec, key, who):
    """ns of each round ("Codec/key/who/n"), or the one figure of a suite
    without rounds."""
    if "Codec/%s/%s" % (key, who) in rec:
        return [ns_per_iteration(rec["Codec/%s/%s" % (key, who)])]
    found = sorted((int(k.rsplit("/", 1)[1]), ns_per_iteration(v)) for k, v in rec.items()
                   if k.startswith("Codec/%s/%s/" % (key, who)) and k.rsplit("/", 1)[1].isdigit())
    return [v for _, v in found]


def codec_figure(rec, key, who="Ours"):
    """The fastest round of ours and of libnice (the machine's noise only
    ever adds), their ratio, and the median of the rounds' own ratios."""
    ours = [v for v in codec_rounds(rec, key, who) if v is not None]
    nice = [v for v in codec_rounds(rec, key, "Nice") if v is not None]
    if not ours or not nice:
        return (min(ours) if ours else None), (min(nice) if nice else None), None, None
    ratios = [o / n for o, n in zip(ours, nice)]
    return min(ours), min(nice), min(ours) / min(nice), median(ratios)


def rows(run, t, data):
    rec, before_rec = data["ours"], data["before"]
    goals = {"DecodeResponse": 0.7, "DecodeError": 1.0, "EncodeRequest": 0.7}
    for figure, key in [("decode Binding Response (56 B) + mapped address", "DecodeResponse"),
                        ("decode Binding Error Response, 11-char phrase", "DecodeError"),
                        ("encode Binding Request", "EncodeRequest")]:
        ours, nice, ratio, spread = codec_figure(rec, key)
        goal = goals[key]
        rounds = len(codec_rounds(rec, key, "Ours"))
        note = ("ref: libnice parser; fastest of %d alternating rounds each; median of the rounds' "
                "ratios %s" % (rounds, "—" if spread is None else "%.3g" % spread)
                if ours is not None else "codec not built")
        old, _, old_ratio, _ = codec_figure(before_rec, key)
        if old_ratio is not None:
            note += "; before: %.3g × libnice" % old_ratio
            run.compare("Codec: %s, × libnice" % figure, "ratio", old_ratio, ratio)
        t.add("Codec: " + figure, ours, nice, "ns", "≤ %.3g × libnice" % goal,
              lambda o, r, q, g=goal: q is not None and q <= g, ratio=ratio, note=note)
    block = min([v for v in codec_rounds(rec, "EncodeRequest", "HeapBlock") if v is not None], default=None)
    nice = min([v for v in codec_rounds(rec, "EncodeRequest", "Nice") if v is not None], default=None)
    if block is not None:
        t.add("Codec: the request's one heap block alone", block, nice, "ns",
              note="allocate + copy + free of 20 bytes: the share of the encode that its "
                   "one output allocation fixes; libnice writes into the caller's buffer")
