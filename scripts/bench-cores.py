#!/usr/bin/python3
"""One run of tiltora-cli on C cores against C/2 two-core copies of it, as a user could split
the work by hand, all measured in one interleaved run.

For each C (2, 4, 8 and all cores, all rounded down to an even number) and each mix (no photo
turned, a third turned), on 12-megapixel JPEGs with the full-size stand-in model:

  one run   tiltora-cli FOLDER pinned to cores 0..C-1 with taskset, with its own choice of
            threads, as a user starts it;
  copies    the same photos split into C/2 folders, one tiltora-cli --threads 2 on each, pinned to
            cores 2k, 2k+1, all started together; the time is until the last one ends.

Both start as processes do, session creation included. It prints the median wall times, the
ratio of the medians, the range of the per-round ratios, the spread of the copies' own times
within each round (how quiet the machine was: in a quiet spell the copies end together) and the
peak resident memory (one run; the copies' sum). Then the steady cost of one more photo for one
run at each C: a long run minus a short run of upright photos, over the difference in photos. The
load average is printed before and after every round. Every run's tallies are checked.

The model that decides is the stand-in with the steerable test model grafted on (as in
scripts/bench-run.sh): the whole stand-in network runs, while bright bands painted on the photos
give the answer.

Usage: scripts/bench-cores.py [--build DIR] [--rounds R] [--cores "2 4 8 all"]
                              [--per-core N] [--mixes "none third"]
Environment: TILTORA_BENCH_DATA  photos and models (default ~/.cache/tiltora-bench); the source
             photos come from scripts/bench-engine.sh (run it once first).
Needs Debian's python3-torch and python3-torchvision (the stand-in model), python3-onnx,
python3-pil, python3-numpy and util-linux (taskset). Prints figures only; asserts nothing.
"""
import argparse
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL_NAME = "orientation_model_v2_0.9882.onnx"


def sh(*args, **kw):
    subprocess.run(args, check=True, **kw)


def build_cli(build):
    sh("cmake", "-S", TOP, "-B", build, "-G", "Ninja",
       "-DONNXRUNTIME_ROOT=" + os.path.join(TOP, ".deps", "onnxruntime"),
       "-DCMAKE_BUILD_TYPE=Release", "-DTILTORA_BUILD_UI=OFF", "-DTILTORA_BUILD_TESTS=OFF",
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", build, "--target", "tiltora-cli", stdout=subprocess.DEVNULL)
    return os.path.join(build, "tools", "tiltora-cli")


def steered_model(build, data):
    """The stand-in with the steerable head, made once (the same file scripts/bench-run.sh uses)."""
    steered = os.path.join(data, "standin-steered.onnx")
    if os.path.exists(steered):
        return steered
    standin = os.path.join(build, "standin.onnx")
    if not os.path.exists(standin):
        sh("/usr/bin/python3", os.path.join(TOP, "bench", "make_standin_model.py"), standin)
    import numpy as np
    import onnx
    from onnx import compose, helper, numpy_helper
    sys.path.insert(0, os.path.join(TOP, "tests", "fixtures"))
    from make_models import steerable_graph
    base = onnx.load(standin)
    nodes, inputs, outputs, inits = steerable_graph()
    steer = helper.make_model(helper.make_graph(nodes, "steer", inputs, outputs, initializer=inits),
                              opset_imports=base.opset_import)
    steer = compose.add_prefix(steer, "steer_")
    input_name = base.graph.input[0].name
    for node in steer.graph.node:
        node.input[:] = [input_name if n == "steer_pixels" else n for n in node.input]
    logits = base.graph.output[0].name
    extra = [numpy_helper.from_array(np.array(10.0, dtype=np.float32), "bench_gain"),
             numpy_helper.from_array(np.array(1e-9, dtype=np.float32), "bench_small")]
    tail = [helper.make_node("Mul", ["steer_scores", "bench_gain"], ["bench_steer"]),
            helper.make_node("Mul", [logits, "bench_small"], ["bench_base"]),
            helper.make_node("Add", ["bench_steer", "bench_base"], ["scores"])]
    graph = helper.make_graph(
        list(base.graph.node) + list(steer.graph.node) + tail, "steered", list(base.graph.input),
        [helper.make_tensor_value_info("scores", onnx.TensorProto.FLOAT, [1, 4])],
        initializer=list(base.graph.initializer) + list(steer.graph.initializer) + extra)
    model = helper.make_model(graph, opset_imports=base.opset_import)
    model.ir_version = base.ir_version
    onnx.save(model, steered + ".part")
    os.replace(steered + ".part", steered)
    return steered


def banded_photos(data, sources, count, turned_every):
    """count photos; every turned_every-th wants a quarter turn (0: none)."""
    folder = os.path.join(data, "cores-%s-%d" % (turned_every, count))
    if os.path.isdir(folder) and len(os.listdir(folder)) == count:
        return folder
    from PIL import Image, ImageDraw
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        im = Image.open(sources[i % len(sources)]).convert("RGB")
        w, h = im.size
        draw = ImageDraw.Draw(im)
        if turned_every and i % turned_every == 0:
            draw.rectangle([0, 0, int(w * 0.3), h], fill=(255, 255, 255))  # wants a quarter turn
        else:
            draw.rectangle([0, 0, w, int(h * 0.25)], fill=(255, 255, 255))  # upright
        im.save(os.path.join(folder, "photo%04d.jpg" % i), quality=90, subsampling=2)
    return folder


def cpu_list(first, count):
    return "%d-%d" % (first, first + count - 1) if count > 1 else str(first)


class Runner:
    def __init__(self, cli, model, work):
        self.cli = cli
        self.work = work
        self.env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "appdata"))
        models = os.path.join(work, "appdata", "Brennick", "Tiltora", "models")
        os.makedirs(models, exist_ok=True)
        link = os.path.join(models, MODEL_NAME)
        if not os.path.exists(link):
            os.symlink(model, link)

    def fresh(self, folders):
        """Fresh copies of folders (runs change their photos), flushed to disk."""
        copies = []
        for k, folder in enumerate(folders):
            copy = os.path.join(self.work, "photos%d" % k)
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(folder, copy)
            copies.append(copy)
        os.sync()
        return copies

    def start(self, folder, cpus, threads):
        args = ["taskset", "-c", cpus, self.cli, folder]
        if threads:
            args += ["--threads", str(threads)]
        return subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)

    def together(self, jobs):
        """jobs: (folder, cpus, threads, photos, rotated). Starts them together; returns the wall
        time until the last ends, each one's time and the peak memory (kB) of each."""
        start = time.perf_counter()
        procs = {}
        for folder, cpus, threads, photos, rotated in jobs:
            proc = self.start(folder, cpus, threads)
            procs[proc.pid] = (proc, photos, rotated)
        times, peaks, ended = [], [], {}
        # Each one's own time, in the order they end (their output is a few lines: it waits
        # in the pipe).
        while len(ended) < len(procs):
            pid, status, usage = os.wait4(-1, 0)
            if pid not in procs:
                continue
            times.append(time.perf_counter() - start)
            peaks.append(usage.ru_maxrss)
            ended[pid] = os.waitstatus_to_exitcode(status)
        for pid, (proc, photos, rotated) in procs.items():
            out = proc.stdout.read()
            proc.stdout.close()
            proc.returncode = ended[pid]
            want = "%d photos checked. %d rotated." % (photos, rotated)
            if ended[pid] != 0 or want not in out:
                sys.exit("unexpected outcome (wanted %r):\n%s" % (want, out))
        return max(times), times, peaks


def fmt_range(values, digits=2):
    return "%.*f-%.*f" % (digits, min(values), digits, max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build-run-bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cores", default="2 4 8 all")
    parser.add_argument("--per-core", type=int, default=9, help="photos per core in a long run")
    parser.add_argument("--mixes", default="none third")
    args = parser.parse_args()

    data = os.environ.get("TILTORA_BENCH_DATA",
                          os.path.join(os.environ.get("XDG_CACHE_HOME",
                                                      os.path.expanduser("~/.cache")),
                                       "tiltora-bench"))
    sources = sorted(glob.glob(os.path.join(data, "jpeg-12mp", "*.jpg")))
    if not sources:
        sys.exit("No source photos in %s: run scripts/bench-engine.sh once first."
                 % os.path.join(data, "jpeg-12mp"))
    cli = build_cli(args.build)
    model = steered_model(args.build, data)
    usable = len(os.sched_getaffinity(0))
    cores = []
    for c in args.cores.split():
        c = usable if c == "all" else int(c)
        c -= c % 2
        if 2 <= c <= usable and c not in cores:
            cores.append(c)
    mixes = {"none": 0, "third": 3}
    mixes = {m: mixes[m] for m in args.mixes.split()}

    # Photos: a long folder per core count and mix, split into one folder per copy; a short
    # folder of upright photos for the steady cost.
    plan = {}
    for c in cores:
        copies = c // 2
        count = args.per_core * c
        count -= count % (3 * copies)  # each copy gets whole thirds
        short = 2 * c
        for mix, every in mixes.items():
            whole = banded_photos(data, sources, count, every)
            rotated = count // every if every else 0
            parts = []
            names = sorted(os.listdir(whole))
            per = count // copies
            for k in range(copies):
                part = os.path.join(data, "cores-%s-%d-part%d-of-%d" % (every, count, k, copies))
                if not (os.path.isdir(part) and len(os.listdir(part)) == per):
                    shutil.rmtree(part, ignore_errors=True)
                    os.makedirs(part)
                    for name in names[k * per:(k + 1) * per]:
                        os.link(os.path.join(whole, name), os.path.join(part, name))
                part_rotated = sum(1 for i in range(k * per, (k + 1) * per)
                                   if every and i % every == 0)
                parts.append((part, part_rotated, per))
            plan[(c, mix)] = (whole, count, rotated, parts)
        plan[(c, "short")] = (banded_photos(data, sources, short, 0), short, 0, [])

    work = tempfile.mkdtemp(prefix="bench-cores-")
    runner = Runner(cli, model, work)
    one = {}       # (c, mix) -> [seconds]
    split = {}     # (c, mix) -> [seconds]
    spread = {}    # (c, mix) -> [(fastest copy, slowest copy)]
    peak_one = {}  # (c, mix) -> [kB]
    peak_split = {}
    loads = []
    try:
        for r in range(args.rounds):
            before = os.getloadavg()
            for c in cores:
                for mix in list(mixes) + ["short"]:
                    whole, count, rotated, parts = plan[(c, mix)]
                    ways = ["one", "copies"] if mix != "short" else ["one"]
                    if r % 2:
                        ways.reverse()
                    for way in ways:
                        if way == "one":
                            (folder,) = runner.fresh([whole])
                            wall, _, peaks = runner.together(
                                [(folder, cpu_list(0, c), 0, count, rotated)])
                            one.setdefault((c, mix), []).append(wall)
                            peak_one.setdefault((c, mix), []).append(peaks[0])
                        else:
                            folders = runner.fresh([p for p, _, _ in parts])
                            jobs = [(f, cpu_list(2 * k, 2), 2, n, rot)
                                    for k, (f, (_, rot, n)) in enumerate(zip(folders, parts))]
                            wall, times, peaks = runner.together(jobs)
                            split.setdefault((c, mix), []).append(wall)
                            spread.setdefault((c, mix), []).append((min(times), max(times)))
                            peak_split.setdefault((c, mix), []).append(sum(peaks))
            after = os.getloadavg()
            loads.append((before, after))
            print("round %d: load average %.1f %.1f %.1f before, %.1f %.1f %.1f after"
                  % ((r + 1,) + before + after), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print("%d usable cores; medians of %d rounds; times in s, memory in MB" % (usable, args.rounds))
    print("| cores | mix | photos | one run | copies | one / copies | per round | copies' spread"
          " (fastest-slowest copy, median round) | peak one run | peak copies (sum) |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for c in cores:
        for mix in mixes:
            key = (c, mix)
            ratios = [a / b for a, b in zip(one[key], split[key])]
            lo = statistics.median(s[0] for s in spread[key])
            hi = statistics.median(s[1] for s in spread[key])
            print("| %d | %s | %d | %.2f | %.2f | %.3f | %s | %.2f-%.2f | %.0f | %.0f |"
                  % (c, "none turned" if mix == "none" else "a third turned", plan[key][1],
                     statistics.median(one[key]), statistics.median(split[key]),
                     statistics.median(one[key]) / statistics.median(split[key]),
                     fmt_range(ratios), lo, hi, statistics.median(peak_one[key]) / 1024,
                     statistics.median(peak_split[key]) / 1024))
    if "none" in mixes:
        print()
        print("Steady cost of one more upright photo, one run (long minus short, over the"
              " difference in photos)")
        print("| cores | ms per photo | per round | × cores (core-ms per photo) |")
        print("|---|---|---|---|")
        for c in cores:
            longs, shorts = one[(c, "none")], one[(c, "short")]
            extra = plan[(c, "none")][1] - plan[(c, "short")][1]
            per_round = [(a - b) / extra * 1000 for a, b in zip(longs, shorts)]
            steady = (statistics.median(longs) - statistics.median(shorts)) / extra * 1000
            print("| %d | %.1f | %s | %.0f |" % (c, steady, fmt_range(per_round, 1), steady * c))
    print()
    print("load averages (1, 5, 15 min) per round, before / after:")
    for r, (before, after) in enumerate(loads):
        print("  round %d: %.1f %.1f %.1f / %.1f %.1f %.1f" % ((r + 1,) + before + after))


if __name__ == "__main__":
    main()
