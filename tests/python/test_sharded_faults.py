"""vorn_ray.ShardedIndex's adds and saves under faults: a shard that dies or
fails while applying its part of an add or writing its save, Ctrl-C in the
driver during an add. The index keeps all or nothing of an add, a failed
save keeps the last one, and recover() restarts dead shards from it."""
import copy
import json
import os
import signal

import numpy as np
import pytest

import vorn
from test_sharded import (DIM, K, assert_same, assert_same_arrays, custom_ids_for, kill_actor, make_template,
                          rows, sharded_index, vorn_ray)

__all__ = ["rows", "sharded_index", "vorn_ray"]  # fixtures shared with test_sharded.py


def failing_shards(monkeypatch, ray, flag):
    """Makes the shard actors started from now on fail while the file `flag`
    exists. It holds {shard: [call, how]}: in that call (add, add_parts,
    take_back or save) the shard's process exits ("exit", as on a crashed
    node) or the call raises MemoryError ("raise"), before the call changes
    anything; "add-applied" does so after its add applied."""
    from vorn_ray import _sharded

    class Failing(_sharded.Shard):
        def _fail(self, call):
            if not os.path.exists(flag):
                return
            with open(flag) as f:
                plan = json.load(f).get(str(self.shard))
            if plan is not None and plan[0] == call:
                if plan[1] == "exit":
                    os._exit(1)
                raise MemoryError(f"shard {self.shard} is out of memory")

        def add(self, ids, rows):
            self._fail("add")
            added = super().add(ids, rows)
            self._fail("add-applied")  # its answer is lost after the add applied
            return added

        def add_parts(self, parts):
            self._fail("add_parts")
            return super().add_parts(parts)

        def take_back(self, first, count):
            self._fail("take_back")
            return super().take_back(first, count)

        def save(self, path):
            self._fail("save")
            return super().save(path)

    monkeypatch.setattr(_sharded, "_RemoteShard", ray.remote(Failing))


@pytest.mark.parametrize("kind, call, kill, plan, error", [
    # The shard is dead before the call: refused before anything is sent.
    ("flat", "add", 1, {}, "^shard 1 of 3 unavailable \\(actor died\\); call recover\\(\\) to restart from the last save$"),
    ("flat", "add_dataset", 1, {}, "^shard 1 of 3 unavailable"),
    # It dies (or fails) while the others apply their parts: they take them back.
    ("flat", "add", None, {1: ["add", "exit"]}, "Nothing of the add remains: shards 0, 2 took their parts back$"),
    ("refine", "add", None, {1: ["add", "raise"]}, "^shard 1 is out of memory$"),
    ("flat-custom", "add", None, {1: ["add", "exit"]}, "Nothing of the add remains: shards 0, 2 took"),
    ("flat", "add_dataset", None, {1: ["add_parts", "exit"]}, "Nothing of the add remains: shards 0, 2 took"),
    ("flat-custom", "add_dataset", None, {1: ["add_parts", "exit"]}, "Nothing of the add remains: shards 0, 2"),
    # Shard 2 dies before it takes its part back: the error names its ids.
    ("flat", "add", None, {1: ["add", "exit"], 2: ["take_back", "exit"]},
     "^shards 1, 2 of 3 unavailable \\(actor died\\); call recover\\(\\) to restart from the last save. The add "
     "was taken back on shard 0 but not on shard 2, now stopped; until recover\\(\\) restarts it from the last save "
     "\\(without this add\\), these ids may remain: shard 2: ids 302, 305, 308, 311, 314, 317, 320, 323, 326, 329$"),
    # A shard whose answer is lost after it applied its part takes it back too.
    ("flat", "add", None, {1: ["add-applied", "raise"]}, "^shard 1 is out of memory$"),
    # Shard 2 cannot take its part back but lives on: it is stopped, and dead
    # once the error is raised (recover() right after restarts it).
    ("flat", "add", None, {1: ["add", "exit"], 2: ["take_back", "raise"]},
     "^shards 1, 2 of 3 unavailable .* taken back on shard 0 but not on shard 2, now stopped;"),
])
def test_add_is_all_or_nothing(vorn_ray, sharded_index, ray_instance, rows, tmp_path, monkeypatch,
                               kind, call, kill, plan, error):
    """A shard that is dead, dies or fails during an add leaves the index
    with exactly what it held before (after recover()), the same next
    sequential id, and a save that loads back: the shards that had applied
    their part took it back without a trace."""
    data, queries, training = rows
    flag = tmp_path / "fail.json"
    failing_shards(monkeypatch, ray_instance, flag)
    if call == "add_dataset":
        ray_instance.data.DataContext.get_current().execution_options.preserve_order = True
    template = make_template(kind, training)
    ids = custom_ids_for(400) if template.custom_ids else None

    def batch(lo, hi):
        return data[lo:hi], None if ids is None else ids[lo:hi]

    def add(index, lo, hi, how="add"):
        rows_, ids_ = batch(lo, hi)
        if how == "add":
            return index.add(rows_, ids=ids_)
        items = [{"vec": rows_[i]} if ids_ is None else {"vec": rows_[i], "key": int(ids_[i])} for i in range(len(rows_))]
        ds = ray_instance.data.from_items(items, override_num_blocks=3)
        return index.add_dataset(ds, column="vec", id_column=None if ids_ is None else "key")

    sharded = sharded_index(template, 3)
    one = copy.deepcopy(template)
    for index in (sharded, one):
        add(index, 0, 300)
        index.remove((np.arange(300) if ids is None else ids[:300])[::7])
    sharded.save(tmp_path / "saved")
    # A view made (and used) before the failed add, allowing some of its ids.
    every = np.arange(400) if ids is None else ids
    allow = np.concatenate([every[:300:5], every[300:315]])
    view = sharded.filtered(allow=allow)
    view.batch_query(queries, K)
    if kill is not None:
        kill_actor(ray_instance, sharded.shards[kill])
    flag.write_text(json.dumps({str(s): p for s, p in plan.items()}))
    with pytest.raises((vorn_ray.ShardUnavailableError, MemoryError), match=error) as info:
        add(sharded, 300, 330, call)
    flag.unlink()
    if "unavailable" in error:
        assert info.value.shards == sorted(({kill} | set(plan)) - {None})
    sharded.recover()
    assert_same(sharded, one, queries)
    # The next add gets the ids the failed one would have had.
    for index in (sharded, one):
        add(index, 300, 350)
    assert_same(sharded, one, queries)
    assert_same_arrays(view.batch_query(queries, K), one.filtered(allow=allow).batch_query(queries, K))
    # What the shards recorded of the taken-back adds is saved and loaded.
    sharded.save(tmp_path / "after")
    sharded.close()
    loaded = sharded_index.load(tmp_path / "after")
    assert_same(loaded, one, queries)
    for index in (loaded, one):
        add(index, 350, 400)
    assert_same(loaded, one, queries)


def interrupt_after(monkeypatch, ray, method, calls):
    """Ctrl-C (a real SIGINT to this process) right after the driver
    submits its calls number `calls` (a set, from 1) to the shards' `method`."""
    from ray.actor import ActorMethod
    submit = ActorMethod.remote
    seen = []

    def remote(self, *args, **kwargs):
        ref = submit(self, *args, **kwargs)
        if self._method_name == method:
            seen.append(1)
            if len(seen) in calls:
                os.kill(os.getpid(), signal.SIGINT)
        return ref

    monkeypatch.setattr(ActorMethod, "remote", remote)


@pytest.mark.parametrize("kind, call, where", [
    ("flat", "add", "sending"),  # after shard 0 was sent its part, before shard 1
    ("flat-custom", "add", "sending"),
    ("flat", "add_dataset", "sending"),
    ("flat", "add", "waited"),  # just after every shard answered
    ("flat", "add", "twice"),  # and again while the add is taken back: the shards are stopped
])
def test_interrupted_add_is_all_or_nothing(vorn_ray, sharded_index, ray_instance, rows, tmp_path, monkeypatch,
                                          kind, call, where):
    """Ctrl-C in the driver during an add leaves the index (after recover())
    with exactly what it held before; the next add gets the same ids."""
    from vorn_ray import _faults
    data, queries, training = rows
    if call == "add_dataset":
        ray_instance.data.DataContext.get_current().execution_options.preserve_order = True
    template = make_template(kind, training)
    ids = custom_ids_for(400) if template.custom_ids else None

    def add(index, lo, hi, how="add"):
        rows_, ids_ = data[lo:hi], None if ids is None else ids[lo:hi]
        if how == "add":
            return index.add(rows_, ids=ids_)
        return index.add_dataset(ray_instance.data.from_numpy([rows_[:15], rows_[15:]]))

    sharded = sharded_index(template, 3)
    one = copy.deepcopy(template)
    for index in (sharded, one):
        add(index, 0, 300)
    sharded.save(tmp_path / "saved")
    with monkeypatch.context() as patch:
        method = "add_parts" if call == "add_dataset" else "add"
        if where == "sending":
            interrupt_after(patch, ray_instance, method, {1})
        elif where == "twice":
            interrupt_after(patch, ray_instance, method, {1})
            interrupt_after(patch, ray_instance, "take_back", {1})
        else:
            wait = _faults.outcomes

            def waited(*args, **kwargs):
                out = wait(*args, **kwargs)
                os.kill(os.getpid(), signal.SIGINT)
                return out

            patch.setattr(_faults, "outcomes", waited)
        with pytest.raises(KeyboardInterrupt):
            add(sharded, 300, 330, call)
    assert sharded.recover() == ([0] if where == "twice" else [])  # only shard 0 had been sent its part
    assert_same(sharded, one, queries)
    for index in (sharded, one):
        add(index, 300, 350)
    assert_same(sharded, one, queries)


@pytest.mark.parametrize("how", ["raise", "exit"])
def test_failed_save_keeps_the_last_save(vorn_ray, sharded_index, ray_instance, rows, tmp_path, monkeypatch, how):
    """A shard failing its save over the last save: the error waits for the
    other shards, the directory still holds that last save (load() works),
    and recover() restarts any shard from it."""
    data, queries, _ = rows
    flag = tmp_path / "fail.json"
    failing_shards(monkeypatch, ray_instance, flag)
    sharded = sharded_index(vorn.FlatIndex(DIM), 3)
    sharded.add(data[:300])
    directory = tmp_path / "saved"
    sharded.save(directory)
    listing = sorted(os.listdir(directory))
    sharded.add(data[300:330])
    flag.write_text(json.dumps({"1": ["save", how]}))
    with pytest.raises((MemoryError, vorn_ray.ShardUnavailableError), match="^shard 1 (is out of memory|of 3 unav)"):
        sharded.save(directory)
    flag.unlink()
    assert sorted(os.listdir(directory)) == listing
    saved = vorn.FlatIndex(DIM)
    saved.add(data[:300])
    loaded = sharded_index.load(directory)
    assert_same(loaded, saved, queries)
    loaded.close()
    for s in (0, 2):
        kill_actor(ray_instance, sharded.shards[s])
    assert sharded.recover() == ([0, 1, 2] if how == "exit" else [0, 2])
    one = vorn.FlatIndex(DIM)
    one.add(data[:330])
    one.remove([i for i in range(300, 330) if how == "exit" or i % 3 != 1])
    assert_same(sharded, one, queries)
    sharded.save(directory)
    sharded.add(data[330:360])
    one.add(data[330:360])
    assert_same(sharded, one, queries)
