"""vorn.progress(): progress of long train, add and batch_query calls (tqdm or
plain lines), per thread; and Ctrl-C (SIGINT) stopping those calls, with or
without it, leaving the index as it was."""
import contextlib
import ctypes
import functools
import io
import os
import re
import signal
import sys
import threading
import types

import numpy as np
import pytest

import vorn
from support import DIM, run_threads, trained_ivf


class FakeBar:
    """Stands in for tqdm.tqdm and records what the bars were told."""

    bars = []

    def __init__(self, total, desc, unit):
        self.total, self.desc, self.unit = total, desc, unit
        self.n = 0
        self.closed = False
        FakeBar.bars.append(self)

    def update(self, n):
        self.n += n

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.bars = []
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    return FakeBar


@pytest.fixture
def no_tqdm(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm raises ImportError


def long_calls(rng, metric="l2"):
    """(name, index, call) for each long call of each kind: the call runs one
    train, add or batch_query on a fresh index of that metric."""
    data = rng.standard_normal((400, DIM)).astype(np.float32)
    queries = rng.standard_normal((300, DIM)).astype(np.float32)
    flat = vorn.FlatIndex(DIM, metric=metric)
    flat.add(data)
    ivfpq = trained_ivf(data, nprobe=4, pq=(4, 16), metric=metric)
    ivfpq.add(data)
    refine = vorn.RefineIndex(trained_ivf(data, nprobe=4, metric=metric))
    refine.add(data)
    untrained = vorn.IVFIndex(DIM, 100, metric=metric)
    untrained.enable_pq(4, 16)
    graph = vorn.HNSWIndex(DIM, M=4, ef_construction=16, metric=metric)
    graph.add(data)
    return [
        ("flat add", flat, lambda: flat.add(queries)),
        ("ivfpq add", ivfpq, lambda: ivfpq.add(queries)),
        ("refine add", refine, lambda: refine.add(queries)),
        ("hnsw add", graph, lambda: graph.add(queries)),
        ("hnsw batch_query", graph, lambda: graph.batch_query(queries, 5)),
        ("flat batch_query", flat, lambda: flat.batch_query(queries, 5)),
        ("ivfpq batch_query", ivfpq, lambda: ivfpq.batch_query(queries, 5)),
        ("refine batch_query", refine, lambda: refine.batch_query(queries, 5)),
        ("ivfpq train", untrained, lambda: untrained.train(data, max_iters=6, seed=3)),
    ]


STAGES = {
    "flat add": [("vorn add", " rows", 300)],
    "ivfpq add": [("vorn assign", " rows", 300), ("vorn encode", " rows", 300), ("vorn add", " rows", 300)],
    "refine add": [("vorn copy", " rows", 300), ("vorn assign", " rows", 300), ("vorn add", " rows", 300)],
    "hnsw add": [("vorn graph", " rows", 300)],
    "hnsw batch_query": [("vorn query", " queries", 300)],
    "flat batch_query": [("vorn query", " queries", 300)],
    "ivfpq batch_query": [("vorn query", " queries", 300)],
    "refine batch_query": [("vorn query", " queries", 300), ("vorn re-rank", " queries", 300)],
    "ivfpq train": [("vorn k-means", " iterations", 6), ("vorn PQ k-means", " iterations", 24)],
}


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_bars_count_each_stage_to_its_end(fake_tqdm, rng, metric):
    for name, _, call in long_calls(rng, metric):
        fake_tqdm.bars = []
        with vorn.progress():
            call()
        shown = [(b.desc, b.unit, b.total) for b in fake_tqdm.bars]
        assert shown == STAGES[name], name
        for bar in fake_tqdm.bars:
            assert bar.n == bar.total and bar.closed, (name, bar.desc)


def test_real_tqdm_draws_each_stage_to_its_end(rng):
    # The installed tqdm itself (not a stand-in), drawing into a buffer: it
    # takes sys.stderr when a bar is made, so the bars land in `drawn`.
    tqdm = pytest.importorskip("tqdm", reason="tqdm is installed by the test set-up")
    data = rng.standard_normal((250, DIM)).astype(np.float32)
    index = vorn.FlatIndex(DIM)
    drawn = io.StringIO()
    with contextlib.redirect_stderr(drawn), vorn.progress():
        index.add(data)
        index.batch_query(data[:40], 3)
    # tqdm redraws a bar in place with carriage returns; the last state of
    # each bar is what a terminal shows.
    finals = [part.split("\r")[-1] for part in drawn.getvalue().split("\n") if part.strip()]
    assert len(finals) == 2, drawn.getvalue()
    assert re.match(r"vorn add: 100%\|.*\| 250/250 ", finals[0]), finals[0]
    assert re.match(r"vorn query: 100%\|.*\| 40/40 ", finals[1]), finals[1]
    assert not tqdm.tqdm._instances  # every bar was closed


def test_plain_lines_without_tqdm(no_tqdm, rng, capsys):
    data = rng.standard_normal((250, DIM)).astype(np.float32)
    index = vorn.FlatIndex(DIM)
    with vorn.progress():
        index.add(data)
        index.batch_query(data[:40], 3)
    lines = capsys.readouterr().err.splitlines()
    # Each stage's last line is always written.
    assert "vorn add: 250/250 rows" in lines
    assert "vorn query: 40/40 queries" in lines
    assert all(line.startswith("vorn ") for line in lines), lines


def test_plain_lines_start_and_end_every_stage(no_tqdm, rng, capsys):
    data = rng.standard_normal((400, DIM)).astype(np.float32)
    ivf = vorn.IVFIndex(DIM, 100)
    ivf.enable_pq(4, 16)
    refine = vorn.RefineIndex(trained_ivf(data))
    with vorn.progress():
        ivf.train(data, max_iters=3, seed=1)
        ivf.add(data[:250])
        refine.add(data[:250])
    lines = [re.fullmatch(r"vorn (.+): (\d+)/(\d+) (\w+)", line) for line in capsys.readouterr().err.splitlines()]
    assert all(lines)
    # Every stage's first and last line, in order (lines in between may come).
    ends = [(m[1], int(m[2]), int(m[3]), m[4]) for m in lines if m[2] in ("0", m[3])]
    stages = [("k-means", 3, "iterations"), ("PQ k-means", 12, "iterations"),
              ("assign", 250, "rows"), ("encode", 250, "rows"), ("add", 250, "rows"),
              ("copy", 250, "rows"), ("assign", 250, "rows"), ("add", 250, "rows")]
    assert ends == [(stage, done, total, unit) for stage, total, unit in stages for done in (0, total)]


def test_nothing_shown_outside_the_context(no_tqdm, rng, capsys):
    data = rng.standard_normal((250, DIM)).astype(np.float32)
    index = vorn.FlatIndex(DIM)
    with vorn.progress() as shown:
        with shown:  # nests
            pass
        index.add(data)
    index.add(data)
    index.batch_query(data, 3)
    assert capsys.readouterr().err.splitlines() == ["vorn add: 0/250 rows", "vorn add: 250/250 rows"]


def test_progress_is_per_thread(no_tqdm, rng, capsys):
    data = rng.standard_normal((250, DIM)).astype(np.float32)
    index = vorn.FlatIndex(DIM)
    inside = threading.Event()
    done = threading.Event()

    def watched_elsewhere():
        with vorn.progress():
            inside.set()
            done.wait(60)

    def unwatched_here():
        inside.wait(60)
        try:
            index.add(data)  # another thread's context does not apply here
        finally:
            done.set()

    run_threads(watched_elsewhere, unwatched_here)
    assert capsys.readouterr().err == ""
    with vorn.progress():
        run_threads(lambda: index.batch_query(data, 3))  # nor this one's there
    assert capsys.readouterr().err == ""
    assert index.size() == 250


def answers(index, queries):
    ids, dists = index.batch_query(queries, 5)
    return ids.tolist(), dists.tolist()


def state(index, queries):
    """What a stopped call must leave as it was."""
    try:
        return index.size(), answers(index, queries)
    except RuntimeError as e:  # untrained
        return index.size(), str(e)


@pytest.fixture
def sigint_default():
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


class InterruptingBar(FakeBar):
    """A bar whose first update is a Ctrl-C (SIGINT to this process)."""

    def update(self, n):
        super().update(n)
        signal.raise_signal(signal.SIGINT)


def test_ctrl_c_during_a_shown_call_leaves_the_index(monkeypatch, rng, sigint_default):
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=InterruptingBar))
    probe = rng.standard_normal((20, DIM)).astype(np.float32)
    for name, index, call in long_calls(rng):
        before = state(index, probe)
        with pytest.raises(KeyboardInterrupt):
            with vorn.progress():
                call()
        assert state(index, probe) == before, name
    # Stopped training can be run again.
    data = rng.standard_normal((400, DIM)).astype(np.float32)
    ivf = vorn.IVFIndex(DIM, 100)
    with pytest.raises(KeyboardInterrupt):
        with vorn.progress():
            ivf.train(data, seed=1)
    ivf.train(data, seed=1)
    ivf.add(data)
    assert ivf.size() == 400


@pytest.mark.parametrize("call", ["train", "add", "hnsw add", "batch_query"])
def test_ctrl_c_without_progress(call, rng, sigint_default, step_hook):
    # Work that runs for many seconds unless stopped. SIGINT is raised from
    # inside the call, at its first step, through the step hook; no progress
    # context is active, so only the main thread's signal check can stop it.
    dim = 64
    data = rng.standard_normal((20_000, dim)).astype(np.float32)
    if call == "train":
        index = vorn.IVFIndex(dim, 200)
        work = lambda: index.train(data, max_iters=1_000_000, seed=1)  # noqa: E731
    elif call == "add":
        index = vorn.IVFIndex(dim, 100)
        index.enable_pq(32)
        index.train(data[:5000], max_iters=2, seed=1)
        rows = np.tile(data, (25, 1))  # 500k rows of 32-byte codes to encode
        work = lambda: index.add(rows)  # noqa: E731
    elif call == "hnsw add":
        index = vorn.HNSWIndex(dim)
        index.add(data[:3000])
        rows = np.tile(data, (10, 1))  # 200k rows to link into the graph
        work = lambda: index.add(rows)  # noqa: E731
    else:
        index = vorn.FlatIndex(dim)
        index.add(data)
        queries = np.tile(data, (10, 1))  # 200k queries over 20k rows
        work = lambda: index.batch_query(queries, 10)  # noqa: E731
    probe = data[:20]
    before = state(index, probe)
    steps = []

    def interrupt(stage, done, total):
        steps.append((stage, done, total))
        if len(steps) == 1:
            signal.raise_signal(signal.SIGINT)

    step_hook(interrupt)
    with pytest.raises(KeyboardInterrupt):
        work()
    step_hook(None)
    assert len(steps) == 1, steps  # stopped at the step that saw the signal
    assert state(index, probe) == before


# ---- Ctrl-C at any point of a change ------------------------------------------
#
# A call that raises KeyboardInterrupt has changed nothing; one that returns
# has made its whole change. SIGINT is sent from inside the call, from the
# progress bar's methods, which the call runs at its step boundaries.


def changes(rng, metric="l2"):
    """(name, make, change): make() builds a fresh index of that metric as it
    is before the change (the same one every time), change(index) makes the
    change."""
    data = rng.standard_normal((400, DIM)).astype(np.float32)
    more = rng.standard_normal((300, DIM)).astype(np.float32)
    ids = np.arange(1000, 1300)

    def holding(index, custom_ids=False, removed=False):
        index.add(data, ids=np.arange(400) if custom_ids else None)
        if removed:
            index.remove(np.arange(0, 400, 3))
        return index

    def untrained(pq):
        index = vorn.IVFIndex(DIM, 100, metric=metric)
        if pq:
            index.enable_pq(4, 16)
        return index

    def add(index):
        index.add(more)

    def add_ids(index):
        index.add(more, ids=ids)

    def compact(index):
        index.compact()

    def train(index):
        index.train(data, max_iters=3, seed=5)

    def flat(**kwargs):
        return vorn.FlatIndex(DIM, metric=metric, **kwargs)

    def ivf(**kwargs):
        return trained_ivf(data, nprobe=4, metric=metric, **kwargs)

    def graph(**kwargs):
        # One worker thread: the same rows give the same graph every time.
        vorn.set_num_threads(1)
        return vorn.HNSWIndex(DIM, M=4, ef_construction=16, metric=metric, **kwargs)

    return [
        ("flat add", lambda: holding(flat()), add),
        ("flat add ids", lambda: holding(flat(custom_ids=True), True), add_ids),
        ("ivf add", lambda: holding(ivf()), add),
        ("ivfpq add ids", lambda: holding(ivf(pq=(4, 16), custom_ids=True), True), add_ids),
        ("refine add", lambda: holding(vorn.RefineIndex(ivf())), add),
        ("refine flat add ids", lambda: holding(vorn.RefineIndex(flat(), custom_ids=True), True), add_ids),
        ("ivf train", lambda: untrained(False), train),
        ("ivfpq train", lambda: untrained(True), train),
        ("flat compact", lambda: holding(flat(), removed=True), compact),
        ("ivfpq compact", lambda: holding(ivf(pq=(4, 16)), removed=True), compact),
        ("refine compact", lambda: holding(vorn.RefineIndex(ivf()), removed=True), compact),
        ("hnsw add", lambda: holding(graph()), add),
        ("hnsw add ids", lambda: holding(graph(custom_ids=True), True), add_ids),
        ("hnsw compact", lambda: holding(graph(), removed=True), compact),
        ("refine hnsw add", lambda: holding(vorn.RefineIndex(graph())), add),
    ]


def full_state(index, probe):
    """state() plus which of the ids ever used are live."""
    return state(index, probe), index.contains(np.arange(1300)).tolist()


class CountingBar(FakeBar):
    """A bar that counts every call made to a bar (creation, update, close)
    over all the bars of a call, and at call number `at` sends SIGINT."""

    at = -1
    calls = 0

    def __init__(self, total, desc, unit):
        super().__init__(total, desc, unit)
        self.tick()

    def update(self, n):
        super().update(n)
        self.tick()

    def close(self):
        super().close()
        self.tick()

    @classmethod
    def tick(cls):
        cls.calls += 1
        if cls.calls - 1 == cls.at:
            signal.raise_signal(signal.SIGINT)


class ClosingBar(FakeBar):
    """A bar whose close, for bar number `at` of a call, is the C library's
    raise(SIGINT) itself: unlike signal.raise_signal and os.kill, it returns
    with the handler still pending (no Python code runs after it), as when
    Ctrl-C comes while the call runs outside Python; it is up to the call to
    look for it."""

    at = -1
    send_sigint = functools.partial(getattr(ctypes.CDLL(None), "raise"), signal.SIGINT)

    def __init__(self, total, desc, unit):
        super().__init__(total, desc, unit)
        if len(FakeBar.bars) - 1 == ClosingBar.at:
            self.close = ClosingBar.send_sigint


def interrupted(make, change, probe, bar, at):
    """Runs the change under progress() with `bar` for tqdm, SIGINT at `at`.
    Either the call returned and the change is made, or it raised
    KeyboardInterrupt and the index is as it was; returns which."""
    index = make()
    before = full_state(index, probe)
    bar.at, bar.calls, FakeBar.bars = at, 0, []
    try:
        with vorn.progress():
            change(index)
    except KeyboardInterrupt:
        assert full_state(index, probe) == before
        return "stopped"
    return full_state(index, probe)


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
@pytest.mark.parametrize("bar", [CountingBar, ClosingBar])
def test_ctrl_c_at_any_step_of_a_change(bar, metric, monkeypatch, rng, sigint_default):
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=bar))
    probe = rng.standard_normal((20, DIM)).astype(np.float32)
    for name, make, change in changes(rng, metric):
        changed = interrupted(make, change, probe, bar, -1)
        points = CountingBar.calls if bar is CountingBar else len(FakeBar.bars)
        assert points > 0, name
        for at in range(points):
            outcome = interrupted(make, change, probe, bar, at)
            assert outcome in ("stopped", changed), (name, at, points)

