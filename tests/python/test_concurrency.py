"""Sharing indexes between Python threads. Shown by ordering and by what each
call observed, never by durations (the lock chains' own ordering proofs are
the C++ tests of the lock chains)."""
import sys
import threading
import types

import numpy as np
import pytest

import vorn
from support import JOIN_TIMEOUT, run_threads


def test_add_issued_during_batch_queries_is_seen_by_neither(monkeypatch, rng):
    # One engine thread per call, so the two queries run side by side on their
    # own Python threads with the interpreter lock released.
    vorn.set_num_threads(1)
    dim = 32
    stored = rng.standard_normal((20000, dim)).astype(np.float32)
    queries = rng.standard_normal((1500, dim)).astype(np.float32)
    index = vorn.FlatIndex(dim)
    index.add(stored)
    before = index.batch_query(queries, 3)

    # The added batch is the queries themselves: a query that saw all or any
    # part of it would report one of them at distance 0.
    events, results = [], {}
    record_lock = threading.Lock()

    def record(event):
        with record_lock:
            events.append(event)

    # A query's progress bar is opened by the engine once the call holds the
    # index's shared lock; the stand-in bar reports that and then holds the
    # query there until the add has been issued, so the add is issued while
    # both queries are known to be inside, whatever the scheduling.
    inside = {"a": threading.Event(), "b": threading.Event()}
    go = threading.Event()

    class HoldingBar:
        def __init__(self, total, desc, unit):
            inside[threading.current_thread().name].set()
            assert go.wait(60)

        def update(self, n):
            pass

        def close(self):
            pass

    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=HoldingBar))

    def query():
        with vorn.progress():
            results[threading.current_thread().name] = index.batch_query(queries, 3)
        record(threading.current_thread().name)

    def add():
        index.add(queries)
        record("add done")

    threads = [threading.Thread(target=query, name=name) for name in ("a", "b")]
    for t in threads:
        t.start()
    for name in ("a", "b"):
        assert inside[name].wait(60)
    record("add issued")
    adder = threading.Thread(target=add)
    adder.start()
    go.set()
    for t in threads + [adder]:
        t.join()

    # The add was issued while both queries were still running ...
    assert events.index("add issued") < min(events.index("a"), events.index("b"))
    # ... yet neither saw any of it: it waited for both.
    for name in ("a", "b"):
        np.testing.assert_array_equal(results[name][0], before[0])
        np.testing.assert_array_equal(results[name][1], before[1])
    # Afterwards the whole batch is there.
    ids, dist = index.batch_query(queries, 1)
    np.testing.assert_array_equal(ids[:, 0], np.arange(20000, 21500))
    assert (dist == 0).all()
    assert index.size() == 21500


def test_add_amid_looping_queries_gets_its_turn(rng):
    # Three threads query back to back, so at almost every moment some query
    # holds the lock. Each reader stops once it sees the add done, or after a
    # budget of rounds that readers-first locking exhausts before the add
    # ever gets in. The add must not wait for the budget to run out.
    vorn.set_num_threads(1)
    dim, rounds = 32, 300
    index = vorn.FlatIndex(dim)
    index.add(rng.standard_normal((50000, dim)).astype(np.float32))
    queries = rng.standard_normal((16, dim)).astype(np.float32)
    added = threading.Event()
    started = threading.Barrier(4)
    stopped_by_add = []

    def reader():
        started.wait()
        for _ in range(rounds):
            if added.is_set():
                stopped_by_add.append(True)
                return
            index.batch_query(queries, 10)
        stopped_by_add.append(added.is_set())

    def writer():
        started.wait()
        index.batch_query(queries, 10)  # the readers are under way by now
        index.add(queries[:1])
        added.set()

    run_threads(reader, reader, reader, writer)
    assert stopped_by_add == [True, True, True]
    assert index.size() == 50001


def test_concurrent_batch_queries_agree(rng):
    data = rng.standard_normal((3000, 16)).astype(np.float32)
    index = vorn.FlatIndex(16)
    index.add(data)
    expected = index.batch_query(data[:200], 5)
    results = []

    def query():
        for _ in range(5):
            results.append(index.batch_query(data[:200], 5))

    run_threads(*[query] * 4)
    assert len(results) == 20
    for ids, dist in results:
        np.testing.assert_array_equal(ids, expected[0])
        np.testing.assert_array_equal(dist, expected[1])


def test_concurrent_adds_and_removes_lose_nothing(rng):
    dim, per_thread, batches = 8, 10, 40
    index = vorn.FlatIndex(dim, custom_ids=True)
    rows = {t: rng.standard_normal((batches * per_thread, dim)).astype(np.float32) for t in range(4)}

    def writer(t):
        def run():
            for b in range(batches):
                ids = np.arange(b * per_thread, (b + 1) * per_thread) + t * 100_000
                index.add(rows[t][b * per_thread:(b + 1) * per_thread], ids=ids)
                assert index.remove([ids[0]]) == 1
                index.query(rows[t][0], 3)
        return run

    run_threads(*[writer(t) for t in range(4)])
    assert index.size() == 4 * batches * (per_thread - 1)
    for t in range(4):
        for i in (1, 57, batches * per_thread - 1):
            ids, dist = index.query(rows[t][i], 1)
            assert (ids[0], dist[0]) == (t * 100_000 + i, 0.0)


def test_failed_calls_release_their_locks(rng):
    data = rng.standard_normal((50, 4)).astype(np.float32)
    index = vorn.FlatIndex(4, custom_ids=True)
    index.add(data[:5], ids=range(5))

    def failing():
        for _ in range(200):
            with pytest.raises(ValueError, match="ids must be >= 0"):
                index.add(data[:2], ids=[100, -1])            # engine error, locks held
            with pytest.raises(ValueError, match="already in the index"):
                index.add(data[:1], ids=[3])
            with pytest.raises(RuntimeError, match="cannot open"):
                index.save("/nonexistent-dir/x.vorn")        # engine error under the shared lock

    def reading():
        for _ in range(200):
            assert index.batch_query(data[:3], 2)[0].shape == (3, 2)
            assert index.size() == 5

    run_threads(failing, failing, reading)
    index.add(data[5:6], ids=[5])  # an exclusive lock is still obtainable
    assert index.size() == 6


def test_wrapper_and_base_used_from_different_threads(rng):
    dim = 8
    data = rng.standard_normal((1000, dim)).astype(np.float32)
    base = vorn.IVFIndex(dim, 100, 5)
    base.train(data, max_iters=3, seed=1)
    refine = vorn.RefineIndex(base, 4)
    refine.add(data[:500])

    def query_wrapper():
        for _ in range(100):
            assert refine.batch_query(data[:8], 3)[0].shape == (8, 3)

    def configure_base():
        for i in range(200):
            base.nprobe = 1 + i % 100
            assert base.query(data[0], 2)[0].shape[0] <= 2

    def change_wrapper():
        for i in range(200):
            refine.k_factor = 1 + i % 7
            refine.add(data[500 + i:501 + i])
            with pytest.raises(ValueError, match="cannot add on the base"):
                base.add(data[:1])

    run_threads(query_wrapper, configure_base, change_wrapper)
    assert refine.size() == base.size() == 700


def test_dim_does_not_wait_for_an_exclusive_call(rng, step_hook):
    # train() holds the exclusive lock while it runs the step hook, which waits
    # there until dim() has been called from another thread: a dim() that took
    # the index lock could not return before the hook gives up.
    training = rng.standard_normal((2000, 32)).astype(np.float32)
    index = vorn.IVFIndex(32, 100)
    inside, dims_done = threading.Event(), threading.Event()
    waited = []

    def hook(stage, done, total):
        if not inside.is_set():
            inside.set()
            waited.append(dims_done.wait(timeout=JOIN_TIMEOUT / 10))

    def read_dims():
        assert inside.wait(timeout=JOIN_TIMEOUT)
        dims.extend(index.dim() for _ in range(100))
        dims_done.set()

    dims = []
    step_hook(hook)
    reader = threading.Thread(target=read_dims)
    reader.start()
    index.train(training, max_iters=2, seed=1)
    reader.join(timeout=JOIN_TIMEOUT)
    assert dims == [32] * 100
    assert waited == [True], "dim() waited for the exclusive call"
    index.add(training[:3])  # trained
    assert index.size() == 3
