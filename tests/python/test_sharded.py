"""vorn_ray.ShardedIndex on a local Ray instance: answers equal to one index
built from the same template and rows, input checks before any shard
changes, Ray Datasets, save/load with the manifest, dead shards and
recovery."""
import copy
import hashlib
import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import vorn

SHARD_OPTIONS = {"num_cpus": 0.25}  # three shards and Ray Data's tasks fit in 2 CPUs
DIM = 16
K = 10


@pytest.fixture(scope="module")
def vorn_ray(ray_instance):
    import vorn_ray
    return vorn_ray


@pytest.fixture
def sharded_index(vorn_ray):
    """vorn_ray.ShardedIndex (and .load) whose actors stop when the test ends,
    so the CPUs they hold are free for the next test."""
    made = []

    class Tracked:
        @staticmethod
        def __call__(template, num_shards, **kwargs):
            made.append(vorn_ray.ShardedIndex(template, num_shards, **{"actor_options": SHARD_OPTIONS, **kwargs}))
            return made[-1]

        @staticmethod
        def load(directory, **kwargs):
            made.append(vorn_ray.ShardedIndex.load(directory, **{"actor_options": SHARD_OPTIONS, **kwargs}))
            return made[-1]

    yield Tracked()
    for index in made:
        index.close()


def kill_actor(ray_instance, actor, deadline=60.0):
    """Kills an actor and returns once a call to it fails: ray.kill only asks
    for the kill, and a call made right after it may still be served."""
    import time
    ray_instance.kill(actor)
    stop = time.monotonic() + deadline
    while time.monotonic() < stop:
        try:
            ray_instance.get(actor.ping.remote(), timeout=5)
        except ray_instance.exceptions.RayActorError:
            return
        except ray_instance.exceptions.GetTimeoutError:
            continue
        time.sleep(0.05)
    raise AssertionError(f"actor still answers {deadline} s after ray.kill")


@pytest.fixture(scope="module")
def rows():
    """Rows, queries and a training sample; random normal data has no exact
    distance ties."""
    rng = np.random.default_rng(7)
    data = rng.standard_normal((700, DIM)).astype(np.float32)
    queries = rng.standard_normal((25, DIM)).astype(np.float32)
    training = rng.standard_normal((2000, DIM)).astype(np.float32)
    return data, queries, training


def make_template(kind, training):
    """A template of a kind; "@ip" or "@cosine" at the end picks its metric."""
    kind, _, metric = kind.partition("@")
    metric = metric or "l2"
    if kind == "flat":
        return vorn.FlatIndex(DIM, metric=metric)
    if kind == "flat-custom":
        return vorn.FlatIndex(DIM, custom_ids=True, metric=metric)
    ivf = vorn.IVFIndex(DIM, 100, nprobe=6, metric=metric)
    if kind in ("ivf-pq", "refine"):
        ivf.enable_pq(4, 16)
    elif kind == "refine-custom":
        ivf.enable_pq(8, 256)  # near-unique codes: no ties among approximate distances
    ivf.train(training, max_iters=5, seed=3)
    if kind == "refine":
        return vorn.RefineIndex(ivf, k_factor=3)
    if kind == "refine-custom":
        return vorn.RefineIndex(ivf, k_factor=2, custom_ids=True)
    return ivf


def custom_ids_for(n, offset=0):
    """Scattered caller ids, so routing by id mixes the shards."""
    return (np.arange(n, dtype=np.int64) * 7919 + offset) % 1_000_003


def assert_same(sharded, one, queries, k=K):
    got_ids, got_d = sharded.batch_query(queries, k)
    want_ids, want_d = one.batch_query(queries, k)
    np.testing.assert_array_equal(got_ids, want_ids)
    np.testing.assert_array_equal(got_d, want_d)
    for q in queries[:3]:
        g, w = sharded.query(q, k), one.query(q, k)
        np.testing.assert_array_equal(g[0], w[0])
        np.testing.assert_array_equal(g[1], w[1])
    assert sharded.size() == one.size()


def assert_same_filtered(sharded, one, queries, live, drop):
    """Filtered views answer as one index's views: allow (with deleted and
    unknown ids), deny, and one array of ids per query row."""
    n = len(queries)
    cases = [{"allow": np.concatenate([live[::4], drop[:3], [10**12, -1]])}, {"deny": live[::3]},
             {"allow": [live[i::n] for i in range(n)]}]
    for kwargs in cases:
        got, want = sharded.filtered(**kwargs), one.filtered(**kwargs)
        assert_same_arrays(got.batch_query(queries, K), want.batch_query(queries, K))
        if isinstance(kwargs.get("allow"), list):
            continue  # one array per row: query() takes a single row
        for q in queries[:2]:
            assert_same_arrays(got.query(q, K), want.query(q, K))


def assert_same_arrays(got, want):
    np.testing.assert_array_equal(got[0], want[0])
    np.testing.assert_array_equal(got[1], want[1])


@pytest.mark.parametrize("kind", ["flat", "flat-custom", "ivf-flat", "ivf-pq", "refine", "refine-custom",
                                  "flat@ip", "flat-custom@cosine", "ivf-pq@ip", "refine@cosine"])
def test_answers_equal_one_index(vorn_ray, sharded_index, rows, kind):
    data, queries, training = rows
    template = make_template(kind, training)
    ids = custom_ids_for(len(data)) if template.custom_ids else None
    drop = (ids if ids is not None else np.arange(len(data)))[::9]
    one = copy.deepcopy(template)
    one.add(data, ids=ids)
    one.remove(drop)
    live = np.setdiff1d(ids if ids is not None else np.arange(len(data)), drop)
    compacted = copy.deepcopy(one)
    compacted.compact()
    for num_shards in (1, 2, 3):
        sharded = sharded_index(template, num_shards)
        assert sharded.metric is template.metric
        half = len(data) // 2
        sharded.add(data[:half], ids=None if ids is None else ids[:half])
        sharded.add(data[half:], ids=None if ids is None else ids[half:])
        assert sharded.remove(drop) == len(drop)
        assert_same(sharded, one, queries)
        assert_same_filtered(sharded, one, queries, live, drop)
        # k beyond the live count: padded like one index.
        assert_same(sharded, one, queries[:2], k=one.size() + 5)
        # Stored vectors come back from the owning shards, in the order asked.
        asked = live[::-5]
        np.testing.assert_array_equal(sharded.get(asked), one.get(asked))
        with pytest.raises(ValueError, match=f"id {drop[1]} is not in the index"):
            sharded.get([asked[0], drop[1]])
        # Compaction on every shard keeps ids and answers.
        sharded.compact()
        assert_same(sharded, compacted, queries)
        assert_same_filtered(sharded, compacted, queries, live, drop)
        np.testing.assert_array_equal(sharded.get(asked), one.get(asked))
        sharded.close()


def merged(parts, k=K):
    """The k best of each row of the parts' (ids, distances), by (distance, id)."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    order = np.lexsort((ids, dists), axis=1)[:, :k]
    return np.take_along_axis(ids, order, axis=1), np.take_along_axis(dists, order, axis=1)


def test_hnsw_template(vorn_ray, sharded_index, rows, tmp_path):
    """Each shard links its own graph over its rows: the answers equal the
    merge of the same graphs built here (one thread, same rows in the same
    order, same seed: the same graph). A small graph (2M = 8 links,
    ef_search 6) so that queries walk it rather than scan the rows."""
    data, queries, _ = rows
    settings = {"M": 4, "ef_construction": 16, "seed": 2}
    template = vorn.HNSWIndex(DIM, **settings)
    template.ef_search = 6  # carried by the template's bytes
    vorn.set_num_threads(1)
    half = len(data) // 2
    drop = np.arange(0, len(data), 9)
    for num_shards in (2, 3):
        sharded = sharded_index(template, num_shards)
        sharded.add(data[:half])
        sharded.add(data[half:])
        sharded.remove(drop)
        graphs = []
        for s in range(num_shards):
            graph = vorn.HNSWIndex(DIM, custom_ids=True, **settings)
            graph.ef_search = 6
            for lo, hi in ((0, half), (half, len(data))):
                mine = np.arange(lo, hi)[np.arange(lo, hi) % num_shards == s]
                graph.add(data[mine], ids=mine)
            graph.remove(drop[drop % num_shards == s])
            graphs.append(graph)

        def expect(view=lambda g: g):
            return merged([view(g).batch_query(queries, K) for g in graphs])

        assert_same_arrays(sharded.batch_query(queries, K), expect())
        allow = np.arange(1, len(data), 2)
        assert_same_arrays(sharded.filtered(allow=allow).batch_query(queries, K),
                           expect(lambda g: g.filtered(allow=allow)))
        sharded.compact()
        for graph in graphs:
            graph.compact()
        assert_same_arrays(sharded.batch_query(queries, K), expect())
        directory = tmp_path / f"hnsw-{num_shards}"
        sharded.save(directory)
        assert json.loads((directory / vorn_ray.MANIFEST_NAME).read_text())["kind"] == "HNSWIndex"
        sharded.close()
        loaded = sharded_index.load(directory)
        assert_same_arrays(loaded.batch_query(queries, K), expect())
        loaded.close()


def test_template_and_query_errors(vorn_ray, sharded_index, rows):
    data, queries, training = rows
    filled = vorn.FlatIndex(DIM)
    filled.add(data[:1])
    untrained = vorn.IVFIndex(DIM, 100)
    for template, num_shards, error, match in [
        (filled, 2, ValueError, "^template must be an empty index$"),
        (untrained, 2, ValueError, "^template must be trained before it is sharded"),
        (vorn.RefineIndex(vorn.IVFIndex(DIM, 100)), 2, ValueError, "^template must be trained"),
        (vorn.FlatIndex(DIM), 0, ValueError, "^num_shards must be an integer >= 1$"),
        ("flat", 2, TypeError, "^template must be a vorn index$"),
    ]:
        with pytest.raises(error, match=match):
            sharded_index(template, num_shards)

    sharded = sharded_index(vorn.FlatIndex(DIM), 2)
    sharded.add(data[:20])
    with pytest.raises(ValueError, match="^query dimension does not match index dimension$"):
        sharded.batch_query(queries[:, :4], K)
    with pytest.raises(TypeError):
        sharded.batch_query(queries[0], K)
    with pytest.raises(TypeError):
        sharded.batch_query(queries, -1)
    ids, dists = sharded.batch_query(queries[:0], K)
    assert ids.shape == dists.shape == (0, K)
    for call, error, match in [
        (lambda: sharded.filtered(), ValueError, "exactly one of allow .* got neither"),
        (lambda: sharded.filtered(allow=[1], deny=[2]), ValueError, "got both"),
        (lambda: sharded.filtered(allow=[0.5]), TypeError, "^allow ids must be integers$"),
        (lambda: sharded.filtered(deny=np.zeros((1, 1, 1), dtype=np.int64)), TypeError, "one 1-D array of ids"),
        (lambda: sharded.filtered(allow=[[1], [2]]).batch_query(queries[:3], K), ValueError,
         "^allow holds 2 arrays of ids \\(one per query row\\) but the query has 3 rows$"),
        (lambda: sharded.filtered(allow=[1]).batch_query(queries[:, :4], K), ValueError, "query dimension"),
    ]:
        with pytest.raises(error, match=match):
            call()


def test_add_checks_everything_before_any_shard_changes(vorn_ray, sharded_index, rows):
    data, _, _ = rows
    sharded = sharded_index(vorn.FlatIndex(DIM, custom_ids=True), 3)
    sharded.add(data[:6], ids=[10, 11, 12, 13, 14, 15])
    new = [100, 101, 102]  # one per shard
    for rows_arg, ids_arg, error, message in [
        (data[:3, :4], new, ValueError, "vector dimension does not match index dimension"),
        (data[:3], None, ValueError, "ids are required: this index was created with custom ids"),
        (data[:3], new[:2], ValueError, "ids must have one entry per row of data"),
        (data[:3], [100, -4, 102], ValueError, "ids must be >= 0, got -4"),
        (data[:3], [100, 101, 100], ValueError, "duplicate id 100 in this batch"),
        # 14 lives on shard 2; shards 0 and 1 would take their rows.
        (data[:3], [102, 103, 14], ValueError, "id 14 is already in the index"),
        (data[:3], [1.0, 2.0, 3.0], TypeError, "ids must be integers"),
        (data[0], new[:1], TypeError, "data must be a 2-D array of vectors"),
    ]:
        with pytest.raises(error) as info:
            sharded.add(rows_arg, ids=ids_arg)
        assert str(info.value) == message
        assert sharded.size() == 6
        assert not sharded.contains([100, 101, 102, 103]).any()
    # A removed id may come back, as in one index.
    assert sharded.remove([14, 14, 999, -1]) == 1
    sharded.add(data[:1], ids=[14])
    assert sharded.contains([14, 10, 15, 16]).tolist() == [True, True, True, False]

    sequential = sharded_index(vorn.FlatIndex(DIM), 2)
    with pytest.raises(ValueError, match="^ids are not accepted: this index was created without custom ids$"):
        sequential.add(data[:2], ids=[0, 1])
    assert sequential.size() == 0


def test_ids_at_and_beyond_the_int64_limits(vorn_ray, sharded_index, rows):
    """Ids are parsed as vorn parses them: integers outside int64 are refused
    (never wrapped to negative ids), the limits themselves work."""
    data, _, _ = rows
    sharded = sharded_index(vorn.FlatIndex(DIM, custom_ids=True), 2)
    sharded.add(data[:2], ids=[10, 11])
    for ids in ([2**63], [-2**63 - 1], np.array([5, 2**63], np.uint64), [np.uint64(2**63)], [np.uint64(2**63), -1]):
        for call, message in [
            (lambda: sharded.add(data[2:2 + len(ids)], ids=ids), "ids must fit in a signed 64-bit integer"),
            (lambda: sharded.remove(ids), "ids must fit in a signed 64-bit integer"),
            (lambda: sharded.get(ids), "ids must fit in a signed 64-bit integer"),
            (lambda: sharded.contains(ids), "ids must fit in a signed 64-bit integer"),
            (lambda: sharded.filtered(allow=ids), "allow ids must fit in a signed 64-bit integer"),
            (lambda: sharded.filtered(deny=[[10], ids]), "deny ids must fit in a signed 64-bit integer"),
        ]:
            with pytest.raises(ValueError) as info:
                call()
            assert str(info.value) == message
    assert sharded.size() == 2
    with pytest.raises(TypeError, match="^allow ids must be integers$"):
        sharded.filtered(allow=[2**70, 0.5])

    top, bottom = 2**63 - 1, -2**63
    sharded.add(data[2:3], ids=np.array([top], np.uint64))
    assert sharded.contains([top, bottom, np.uint64(10), -1]).tolist() == [True, False, True, False]
    np.testing.assert_array_equal(sharded.get([top]), data[2:3])
    assert sharded.filtered(allow=[top]).query(data[0], 3)[0].tolist() == [top]
    assert sorted(sharded.filtered(deny=[bottom]).query(data[0], 3)[0].tolist()) == [10, 11, top]
    assert sharded.remove([bottom, top]) == 1
    with pytest.raises(ValueError, match="^id -9223372036854775808 is not in the index$"):
        sharded.get([bottom])


def test_add_dataset(vorn_ray, sharded_index, ray_instance, rows):
    data, queries, training = rows
    ctx = ray_instance.data.DataContext.get_current()
    ctx.execution_options.preserve_order = True  # sequential ids in row order
    blocks = [data[i:i + 100] for i in range(0, 500, 100)]

    template = make_template("refine", training)
    sharded = sharded_index(template, 3)
    sharded.add(data[500:550])
    assert sharded.add_dataset(ray_instance.data.from_numpy(blocks)) == 500
    one = copy.deepcopy(template)
    one.add(data[500:550])
    one.add(data[:500])
    assert_same(sharded, one, queries)
    sharded.close()  # Ray Data's own tasks need a whole free CPU beside the shards

    custom = sharded_index(vorn.FlatIndex(DIM, custom_ids=True), 2)
    ids = custom_ids_for(300, offset=5)
    items = [{"vec": data[i], "key": int(ids[i])} for i in range(300)]
    assert custom.add_dataset(ray_instance.data.from_items(items, override_num_blocks=4), column="vec", id_column="key") == 300
    one = vorn.FlatIndex(DIM, custom_ids=True)
    one.add(data[:300], ids=ids)
    assert_same(custom, one, queries)
    # Refused before any shard changes: a repeated id (also across blocks),
    # an id already present, a wrong width, missing ids or column.
    for bad, kwargs, message in [
        ([{"vec": data[0], "key": 1}, {"vec": data[1], "key": 1}], {}, "duplicate id 1 in this batch"),
        ([{"vec": data[0], "key": 2}, {"vec": data[1], "key": int(ids[3])}], {},
         f"id {int(ids[3])} is already in the index"),
        ([{"vec": data[0, :3], "key": 2}], {}, "vector dimension does not match index dimension"),
        ([{"vec": data[0], "key": 2}], {"id_column": None}, "ids are required: this index was created with custom ids"),
        ([{"v": data[0], "key": 2}], {"column": "v2"}, "the dataset has no column 'v2'"),
    ]:
        args = {"column": "vec", "id_column": "key", **kwargs}
        with pytest.raises(ValueError) as info:
            custom.add_dataset(ray_instance.data.from_items(bad, override_num_blocks=2), **args)
        assert str(info.value) == message
        assert custom.size() == 300


def test_save_load_and_manifest(vorn_ray, sharded_index, rows, tmp_path):
    data, queries, training = rows
    template = make_template("ivf-pq", training)
    template.precomputed_tables = False  # not in the file; the shards must follow the template
    sharded = sharded_index(template, 3)
    sharded.add(data[:400])
    sharded.remove([5, 6])
    directory = tmp_path / "index"
    sharded.save(directory)
    sharded.save(directory)  # saving over a previous save
    manifest = json.loads((directory / vorn_ray.MANIFEST_NAME).read_text())
    assert manifest["num_shards"] == 3 and manifest["next_id"] == 400 and manifest["kind"] == "IVFIndex"
    assert sorted(os.listdir(directory)) == sorted([vorn_ray.MANIFEST_NAME] + [e["file"] for e in manifest["shards"]])

    loaded = sharded_index.load(directory)
    one = copy.deepcopy(template)
    one.precomputed_tables = False
    one.add(data[:400])
    one.remove([5, 6])
    assert_same(loaded, one, queries)
    loaded.add(data[400:])  # ids continue from 400
    one.add(data[400:])
    assert_same(loaded, one, queries)

    def rewrite(change):
        broken = tmp_path / f"broken-{change.__name__}"
        broken.mkdir()
        for name in os.listdir(directory):
            (broken / name).write_bytes((directory / name).read_bytes())
        m = json.loads((broken / vorn_ray.MANIFEST_NAME).read_text())
        change(broken, m)
        (broken / vorn_ray.MANIFEST_NAME).write_text(json.dumps(m))
        return broken

    def missing_file(d, m):
        os.remove(d / m["shards"][1]["file"])

    def other_size(d, m):
        m["shards"][2]["size"] += 1

    def other_kind(d, m):
        m["kind"] = "FlatIndex"

    def fewer_shards(d, m):
        m["num_shards"] = 2

    def cut_file(d, m):
        f = d / m["shards"][0]["file"]
        f.write_bytes(f.read_bytes()[:-1])

    loaded.close()  # room for the actors of the loads below
    sharded.close()
    for change, match in [
        (missing_file, r"^shard 1 file .* named by the manifest is missing$"),
        (other_size, r"^shard 2 \(.*\) disagrees with the manifest: size is 132, the manifest says 133$"),
        (other_kind, r"^shard 0 \(.*\) disagrees with the manifest: kind is 'IVFIndex', the manifest says 'FlatIndex'$"),
        (fewer_shards, r"num_shards is 2 but 3 shard files are listed$"),
        (cut_file, r"^shard 0 file .* disagrees with the manifest: \d+ bytes, the manifest says \d+$"),
    ]:
        with pytest.raises(RuntimeError, match=match):
            sharded_index.load(rewrite(change))
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(RuntimeError, match="has no manifest.json: not a saved ShardedIndex"):
        sharded_index.load(empty)


def test_metric_is_saved_and_checked(vorn_ray, sharded_index, rows, tmp_path):
    """The manifest records the metric; load() checks it against every shard
    file, and a manifest from before metrics (no metric field) is L2. (Bad
    values of the field: test_manifest_is_checked_before_any_actor_starts.)"""
    data, queries, training = rows
    template = make_template("refine@cosine", training)
    sharded = sharded_index(template, 2)
    sharded.add(data[:300])
    directory = tmp_path / "cosine"
    sharded.save(directory)
    sharded.close()
    manifest = json.loads((directory / vorn_ray.MANIFEST_NAME).read_text())
    assert manifest["metric"] == "cosine"
    loaded = sharded_index.load(directory)
    assert loaded.metric is vorn.Metric.COSINE
    one = copy.deepcopy(template)
    one.add(data[:300])
    assert_same(loaded, one, queries)
    loaded.close()

    l2 = sharded_index(vorn.FlatIndex(DIM), 2)
    l2.add(data[:20])
    l2.save(tmp_path / "l2")
    l2.close()
    for source, change, message in [
        ("cosine", {"metric": "ip"}, r"^shard 0 \(.*\) disagrees with the manifest: metric is 'cosine', "
                                     r"the manifest says 'ip'$"),
        ("cosine", {"metric": None}, r"^shard 0 \(.*\) disagrees with the manifest: metric is 'cosine', "
                                     r"the manifest says 'l2'$"),
        ("l2", {"metric": None}, None),  # a manifest from before metrics
    ]:
        broken = tmp_path / f"broken-{source}"
        shutil.rmtree(broken, ignore_errors=True)
        shutil.copytree(tmp_path / source, broken)
        manifest = json.loads((broken / vorn_ray.MANIFEST_NAME).read_text())
        manifest.update(change)
        if change["metric"] is None:
            del manifest["metric"]
        (broken / vorn_ray.MANIFEST_NAME).write_text(json.dumps(manifest))
        if message is None:
            old = sharded_index.load(broken)
            assert old.metric is vorn.Metric.L2 and old.size() == 20
            old.close()
        else:
            with pytest.raises(RuntimeError, match=message):
                sharded_index.load(broken)


def test_dead_shard_is_named_then_recovered(vorn_ray, sharded_index, ray_instance, rows, tmp_path):
    data, queries, training = rows
    template = make_template("refine", training)
    sharded = sharded_index(template, 3)
    sharded.add(data[:300])
    kill_actor(ray_instance, sharded.shards[1])
    with pytest.raises(RuntimeError, match="^cannot recover shards \\[1\\]: this index was never saved"):
        sharded.recover()

    sharded = sharded_index(template, 3)
    sharded.add(data[:300])
    sharded.save(tmp_path / "saved")
    sharded.add(data[300:330])  # lost with shard 1's actor, except its ids stay spent
    kill_actor(ray_instance, sharded.shards[1])
    for call in (lambda: sharded.batch_query(queries, K), lambda: sharded.query(queries[0], K),
                 sharded.size, lambda: sharded.add(data[:3]), lambda: sharded.remove([1])):
        with pytest.raises(vorn_ray.ShardUnavailableError, match="^shard 1 of 3 unavailable") as info:
            call()
        assert info.value.shards == [1]
    assert sharded.recover() == [1]
    assert sharded.recover() == []

    # Shard 1 is back as saved: rows 300..329 that it owned are gone (their
    # ids stay spent); the refused add spent none.
    one = copy.deepcopy(template)
    one.add(data[:330])
    one.remove([i for i in range(300, 330) if i % 3 == 1])
    assert_same(sharded, one, queries)
    sharded.add(data[330:400])
    one.add(data[330:400])
    assert_same(sharded, one, queries)


def test_manifest_is_checked_before_any_actor_starts(vorn_ray, sharded_index, rows, tmp_path, monkeypatch):
    data, _, _ = rows
    sequential = sharded_index(vorn.FlatIndex(DIM), 3)
    sequential.add(data[:100])
    sequential.save(tmp_path / "seq")
    custom = sharded_index(vorn.FlatIndex(DIM, custom_ids=True), 2)
    custom.add(data[:10], ids=custom_ids_for(10))
    custom.save(tmp_path / "custom")
    sequential.close()
    custom.close()

    def no_actor(*args, **kwargs):
        raise AssertionError("an actor was started for a bad manifest")

    from vorn_ray import _sharded
    monkeypatch.setattr(_sharded, "_RemoteShard", type("NoActor", (), {"options": staticmethod(no_actor)}))

    def swap(m):
        m["shards"][0], m["shards"][1] = m["shards"][1], m["shards"][0]

    def outside(m):
        m["shards"][0]["file"] = "../other/" + m["shards"][0]["file"]

    def set_field(path, value):
        def change(m):
            *keys, last = path
            obj = m
            for key in keys:
                obj = obj[key]
            if value is KeyError:
                del obj[last]
            else:
                obj[last] = value
        return change

    for source, change, message in [
        ("seq", set_field(["next_id"], 40), "field 'next_id' is 40, but shard 0 was issued 34 ids "
                                            "\\(next_id gives it 14\\)$"),
        ("seq", set_field(["next_id"], 130), "field 'next_id' is 130, but shard 0 was issued 34 ids"),
        ("seq", swap, "field 'shards\\[0\\].file' must be 'shard-00000-of-00003.vorn' \\(shard 0 of 3\\), "
                      "got 'shard-00001-of-00003.vorn'$"),
        ("seq", outside, "field 'shards\\[0\\].file' must be a plain file name inside the directory, "
                         "got '../other/shard-00000-of-00003.vorn'$"),
        ("seq", set_field(["shards", 2, "bytes"], KeyError), "field 'shards\\[2\\].bytes' is missing$"),
        ("seq", set_field(["shards"], 7), "field 'shards' must be a list with one entry per shard, got 7$"),
        ("seq", set_field(["next_id"], "100"), "field 'next_id' must be an integer in \\[0, 9223372036854775807\\]"),
        ("seq", set_field(["next_id"], -1), "field 'next_id' must be an integer in"),
        ("seq", set_field(["dim"], True), "field 'dim' must be an integer in \\[1, "),
        ("seq", set_field(["kind"], "TreeIndex"), "field 'kind' must be one of FlatIndex, IVFIndex, RefineIndex"),
        ("seq", set_field(["k_factor"], 3), "field 'k_factor' must be null for a FlatIndex, got 3$"),
        ("seq", set_field(["custom_ids"], 1), "field 'custom_ids' must be true or false, got 1$"),
        ("seq", set_field(["metric"], "L2"), "field 'metric' must be one of l2, ip, cosine, got 'L2'$"),
        ("seq", set_field(["metric"], 0), "field 'metric' must be one of l2, ip, cosine, got 0$"),
        ("seq", set_field(["settings"], {"nprobe": 3}), "field 'settings.nprobe' is not a known setting"),
        ("seq", set_field(["shards", 1], "x"), "field 'shards\\[1\\]' must be an object, got 'x'$"),
        ("seq", set_field(["shards", 1, "size"], 34), "field 'shards\\[1\\].size' is 34, more than the 33 ids "
                                                      "issued to shard 1$"),
        ("seq", set_field(["shards", 1, "sha256"], "ab" * 16), "field 'shards\\[1\\].sha256' must be 64 lowercase"),
        ("seq", set_field(["shards", 1, "sha256"], KeyError), "field 'shards\\[1\\].sha256' is missing$"),
        ("seq", set_field(["shards", 1, "skipped"], [[40, 2]]), "field 'shards\\[1\\].skipped\\[0\\]\\[0\\]' must be "
                                                                "an integer in \\[0, 33\\], got 40$"),
        ("seq", set_field(["shards", 1, "skipped"], [[3, 2], [3, 1]]), "field 'shards\\[1\\].skipped\\[1\\]\\[0\\]'"),
        ("seq", set_field(["shards", 1, "skipped"], [[3, 0]]), "field 'shards\\[1\\].skipped\\[0\\]\\[1\\]'"),
        ("seq", set_field(["format_version"], 3), "unsupported manifest format version 3$"),
        ("seq", set_field(["next_id"], KeyError), "is not a ShardedIndex manifest: field 'next_id' is missing$"),
        ("custom", set_field(["next_id"], 5), "field 'next_id' must be 0 for an index with custom ids, got 5$"),
        ("custom", set_field(["shards", 0, "issued"], 5), "field 'shards\\[0\\].issued' must be null"),
    ]:
        broken = tmp_path / f"broken-{source}"
        shutil.rmtree(broken, ignore_errors=True)
        shutil.copytree(tmp_path / source, broken)
        manifest = json.loads((broken / vorn_ray.MANIFEST_NAME).read_text())
        change(manifest)
        (broken / vorn_ray.MANIFEST_NAME).write_text(json.dumps(manifest))
        with pytest.raises(RuntimeError, match=message) as info:
            vorn_ray.ShardedIndex.load(broken)
        assert str(info.value).startswith(str(broken / vorn_ray.MANIFEST_NAME))


def test_checksums_and_previous_manifest_format(vorn_ray, sharded_index, ray_instance, rows, tmp_path):
    """A shard file changed after its save (same size) is refused by load()
    and by recover(); a manifest of format version 1 (no checksums) loads."""
    data, queries, _ = rows
    sharded = sharded_index(vorn.FlatIndex(DIM), 3)
    sharded.add(data[:100])
    directory = tmp_path / "index"
    sharded.save(directory)
    manifest = json.loads((directory / vorn_ray.MANIFEST_NAME).read_text())
    assert [e["issued"] for e in manifest["shards"]] == [34, 33, 33]
    shard1 = directory / manifest["shards"][1]["file"]
    good = shard1.read_bytes()
    bad = bytearray(good)
    bad[len(bad) // 2] ^= 0x40  # a bit of a stored row: vorn alone loads it
    assert vorn.deserialize(bytes(bad)).size() == 33
    shard1.write_bytes(bytes(bad))
    digest = hashlib.sha256(bad).hexdigest()
    refused = (f"^shard 1 could not be loaded from {shard1}: its SHA-256 is {digest}, "
               f"the manifest says {manifest['shards'][1]['sha256']}$")
    with pytest.raises(RuntimeError, match=refused):
        sharded_index.load(directory)
    kill_actor(ray_instance, sharded.shards[1])
    with pytest.raises(RuntimeError, match=refused):
        sharded.recover()
    shard1.write_bytes(good)
    assert sharded.recover() == [1]

    one = vorn.FlatIndex(DIM)
    one.add(data[:100])
    v1 = {**manifest, "format_version": 1,
          "shards": [{k: e[k] for k in ("file", "size", "bytes")} for e in manifest["shards"]]}
    (directory / vorn_ray.MANIFEST_NAME).write_text(json.dumps(v1))
    sharded.close()
    loaded = sharded_index.load(directory)
    assert_same(loaded, one, queries)
    loaded.add(data[100:150])
    one.add(data[100:150])
    assert_same(loaded, one, queries)
    loaded.close()
    # Version 1 has only next_id to tell the ids issued: it must cover the live rows.
    (directory / vorn_ray.MANIFEST_NAME).write_text(json.dumps({**v1, "next_id": 60}))
    with pytest.raises(RuntimeError, match="field 'next_id' is 60, but shard 0 holds 34 vectors "
                                           "\\(next_id gives it 20 ids\\)$"):
        sharded_index.load(directory)


def test_shards_that_cannot_be_placed_fail_fast(vorn_ray, sharded_index, ray_instance, rows, tmp_path):
    """Three one-CPU shards on two CPUs: construction, load() and recover()
    name the shard left pending and the CPU it misses, after their timeout,
    and keep no actor."""
    data, _, _ = rows
    whole = {"num_cpus": 1}
    # Which shard stays pending is Ray's choice (and a slow worker start
    # may leave more than one pending when the time is up).
    unplaced = "^shards? [0-2, ]+ of 3 (was|were) not placed by Ray within 5 s \\(missing CPU \\d\\): each asks for CPU 1,"
    with pytest.raises(RuntimeError, match=unplaced):
        vorn_ray.ShardedIndex(vorn.FlatIndex(DIM), 3, placement_timeout=5)
    small = sharded_index(vorn.FlatIndex(DIM), 3)
    small.add(data[:30])
    small.save(tmp_path / "three")
    small.close()
    with pytest.raises(RuntimeError, match=unplaced):
        sharded_index.load(tmp_path / "three", actor_options=whole, placement_timeout=5)

    # Both CPUs taken by two shards: the refused calls above kept none.
    sharded = sharded_index(vorn.FlatIndex(DIM), 2, actor_options=whole)
    sharded.add(data[:30])
    sharded.save(tmp_path / "two")
    kill_actor(ray_instance, sharded.shards[1])
    class Blocker:
        def ping(self):
            return True

    blocker = ray_instance.remote(num_cpus=1)(Blocker).remote()
    ray_instance.get(blocker.ping.remote())  # holds the CPU shard 1 had
    sharded.placement_timeout = 1.5
    with pytest.raises(RuntimeError, match="^shard 1 of 2 was not placed by Ray within 1.5 s \\(missing CPU 1\\)"):
        sharded.recover()
    kill_actor(ray_instance, blocker)
    sharded.placement_timeout = None
    assert sharded.recover() == [1]
    assert sharded.size() == 30

    for bad in (0, -1.0, float("nan"), "10", True):
        with pytest.raises(ValueError, match="^placement_timeout must be a number of seconds > 0, or None"):
            vorn_ray.ShardedIndex(vorn.FlatIndex(DIM), 1, placement_timeout=bad)


def test_import_vorn_does_not_import_ray(vorn_ray):
    out = subprocess.run([sys.executable, "-c", "import sys, vorn; print('ray' in sys.modules)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    # vorn_ray comes from the installed wheel, not from the source tree.
    source_tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    assert os.path.dirname(os.path.abspath(vorn_ray.__file__)) != os.path.join(source_tree, "vorn_ray")
