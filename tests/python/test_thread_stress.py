"""Many Python threads on one index: a writer adds and removes, others query,
batch-query, ask the size, save, and (IVF) change nprobe, for a bounded
number of iterations each. Nothing may crash or deadlock, and everything a
thread observes must fit some serial order of the writer's operations:

- a call that started after the writer completed j operations and ended
  before it started its (j'+1)-th sees one of the states j .. j';
- sizes, query ids and saved files are checked against those states: only ids
  ever added appear, a batch is never seen half added, a saved file loads and
  holds exactly the live vectors of one such state.

Readers wait (without holding any lock) for the writer to get ahead, so their
calls spread over its whole run; nothing depends on timing."""
import threading

import numpy as np
import pytest

import vorn
from support import run_threads

DIM = 8
BATCH = 6          # rows per add and ids per remove, so sizes move in steps of 6
WRITER_OPS = 60    # alternating add / remove
READS = 40         # calls per reader thread


class Plan:
    """The writer's operations and the live ids of every state they pass
    through: states[j] is the live set after the first j operations."""

    def __init__(self, initial_ids, custom_ids, seed):
        rng = np.random.default_rng(seed)
        self.custom_ids = custom_ids
        self.slot_of = {i: s for s, i in enumerate(initial_ids)}  # id -> slot
        self.ops = []
        live = list(initial_ids)
        next_id = 10_000 if custom_ids else len(initial_ids)
        self.states = [frozenset(live)]
        for n in range(WRITER_OPS):
            if n % 2 == 0:
                ids = list(range(next_id, next_id + BATCH))
                next_id += BATCH
                for i in ids:
                    self.slot_of[i] = len(self.slot_of)
                self.ops.append(("add", rng.standard_normal((BATCH, DIM)).astype(np.float32), ids))
                live += ids
            else:
                # Every other live id, oldest first, so removals hit both the
                # initial vectors and ones the writer added.
                ids = live[::2][:BATCH]
                self.ops.append(("remove", None, ids))
                live = [i for i in live if i not in ids]
            self.states.append(frozenset(live))
        self.ever_added = frozenset(self.slot_of)

    def slot_states(self):
        """The same states as sets of slots: what a wrapped base reports."""
        return [frozenset(self.slot_of[i] for i in s) for s in self.states]


class Progress:
    """Counts of the writer's operations started and completed."""

    def __init__(self):
        self.cond = threading.Condition()
        self.started = 0
        self.done = 0

    def wait_for(self, n):
        with self.cond:
            self.cond.wait_for(lambda: self.done >= n)

    def window(self, call):
        """Runs call(); returns (result, first, last): the states it may have seen."""
        with self.cond:
            first = self.done
        result = call()
        with self.cond:
            last = self.started
        return result, first, last


def fits(states, first, last, pred):
    return any(pred(states[j]) for j in range(first, min(last, len(states) - 1) + 1))


def stress(index, plan, tmp_path, *, exact, base=None, ivf=None):
    """Runs the writer and the readers; `exact`: a query with k at least the
    live count returns every live id (Flat, or IVF probing every list)."""
    progress = Progress()
    states = plan.states
    queries = np.random.default_rng(5).standard_normal((4, DIM)).astype(np.float32)
    k_all = len(plan.ever_added)

    def writer():
        for kind, rows, ids in plan.ops:
            with progress.cond:
                progress.started += 1
            if kind == "add":
                index.add(rows, ids=ids if plan.custom_ids else None)
            else:
                assert index.remove(ids) == len(ids)
            with progress.cond:
                progress.done += 1
                progress.cond.notify_all()

    def reads(check, offset):
        def reader():
            for i in range(READS):
                progress.wait_for((i * WRITER_OPS + offset) // READS)
                check(i)
        return reader

    def check_size(_):
        size, first, last = progress.window(index.size)
        assert fits(states, first, last, lambda s: len(s) == size), (size, first, last)

    def check_query(_):
        (ids, dist), first, last = progress.window(lambda: index.query(queries[0], k_all))
        got = set(ids.tolist())
        assert len(got) == len(ids) and got <= plan.ever_added
        pred = (lambda s: got == s) if exact else (lambda s: got <= s)
        assert fits(states, first, last, pred), (sorted(got), first, last)

    def check_batch(_):
        (ids, dist), first, last = progress.window(lambda: index.batch_query(queries, k_all))
        rows = [set(r[r >= 0].tolist()) for r in ids]
        assert np.all(np.isinf(dist[ids < 0]))
        # One lock covers the whole batch: every row sees the same state.
        pred = (lambda s: all(r == s for r in rows)) if exact else (lambda s: all(r <= s for r in rows))
        assert fits(states, first, last, pred), (first, last)

    def check_save(i):
        path = tmp_path / f"save_{i}.vorn"  # one path per save: no two saves share a temporary name
        _, first, last = progress.window(lambda: index.save(path))
        loaded = vorn.load(path)
        size = loaded.size()
        assert fits(states, first, last, lambda s: len(s) == size)
        # Probing every list, a query for `size` neighbours lists every live id.
        ivf_part = loaded.base if isinstance(loaded, vorn.RefineIndex) else loaded
        if isinstance(ivf_part, vorn.IVFIndex):
            ivf_part.nprobe = 100
        ids, _ = loaded.query(queries[1], size)
        assert fits(states, first, last, lambda s: set(ids.tolist()) == s)
        path.unlink()

    def check_base(_):
        # Straight to the wrapped base, as `RefineIndex.base` allows: its ids
        # are the wrapper's slots.
        (ids, _), first, last = progress.window(lambda: base.batch_query(queries, k_all))
        slot_states = plan.slot_states()
        rows = [set(r[r >= 0].tolist()) for r in ids]
        assert fits(slot_states, first, last, lambda s: all(r <= s for r in rows))
        size, first, last = progress.window(base.size)
        assert fits(slot_states, first, last, lambda s: len(s) == size)

    def toggle_nprobe(i):
        # Exclusive on the IVF index (through the wrapper's base when wrapped),
        # between readers of the same index.
        ivf.nprobe = 100 if i % 2 else 7
        assert ivf.nprobe in (7, 100)

    checks = [check_size, check_query, check_batch, check_batch, check_save]
    if base is not None:
        checks.append(check_base)
    if ivf is not None:
        checks.append(toggle_nprobe)
    run_threads(writer, *[reads(check, offset) for offset, check in enumerate(checks)])

    assert set(index.query(queries[0], k_all)[0].tolist()) <= states[-1]
    assert index.size() == len(states[-1])


@pytest.fixture(autouse=True)
def two_engine_threads():
    # Batch calls also fan out over engine workers inside each Python thread.
    vorn.set_num_threads(2)


def rows(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def test_flat_index(tmp_path):
    initial = list(range(500, 530))
    index = vorn.FlatIndex(DIM, custom_ids=True)
    index.add(rows(len(initial), 1), ids=initial)
    stress(index, Plan(initial, True, 2), tmp_path, exact=True)


def test_ivf_pq_index(tmp_path):
    index = vorn.IVFIndex(DIM, 100, 7)
    index.enable_pq(4, 16)
    index.train(rows(400, 3), max_iters=4, seed=3)
    index.add(rows(30, 4))
    stress(index, Plan(list(range(30)), False, 5), tmp_path, exact=False, ivf=index)


def test_refine_index_over_ivf_pq(tmp_path):
    base = vorn.IVFIndex(DIM, 100, 7)
    base.enable_pq(4, 16)
    base.train(rows(400, 6), max_iters=4, seed=6)
    refine = vorn.RefineIndex(base, 3, custom_ids=True)
    initial = list(range(900, 930))
    refine.add(rows(len(initial), 7), ids=initial)
    stress(refine, Plan(initial, True, 8), tmp_path, exact=False, base=refine.base, ivf=refine.base)
