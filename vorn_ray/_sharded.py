"""ShardedIndex: one vorn index split over Ray actors, answering as one index.

Every shard holds a copy of one template (same centroids and codebooks), and
vector id g lives on shard g % num_shards. Queries fan out to all shards as
one object-store reference; the driver merges the shards' answers by
(distance, id), so the result equals what one index over all rows returns
(up to the order of exact distance ties, which one index breaks by insertion
order and the merge by id). A RefineIndex template is queried in two phases:
the shards' bases propose candidates, the driver keeps the global
k * k_factor best, and only those are re-ranked exactly on their shards.

Mutations (add, add_dataset, remove, save, recover) are serialized by a lock
in this object; queries are not, and run in parallel with each other.
"""
from __future__ import annotations

import json
import os
import threading
import uuid

import numpy as np
import ray

import vorn

from ._shard import Shard, apply_settings

MANIFEST_NAME = "manifest.json"
FORMAT = "vorn-sharded"
FORMAT_VERSION = 1
ROUTING = "id % num_shards"

DEFAULT_ACTOR_OPTIONS = {"num_cpus": 1, "max_concurrency": 4}

_RemoteShard = ray.remote(Shard)
_INT64_MAX = np.iinfo(np.int64).max


class ShardUnavailableError(RuntimeError):
    """A shard actor needed by a call has died. `shards` lists the dead ones."""

    def __init__(self, shards, num_shards):
        self.shards = list(shards)
        names = ", ".join(str(s) for s in self.shards)
        word = "shard" if len(self.shards) == 1 else "shards"
        super().__init__(f"{word} {names} of {num_shards} unavailable (actor died); "
                         f"call recover() to restart from the last save")


def _shard_file(shard, num_shards):
    return f"shard-{shard:05d}-of-{num_shards:05d}.vorn"


def _fsync_dir(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _settings_of(index):
    """What the shards must copy besides the file bytes: the file does not
    hold whether an IVF index scores through precomputed tables."""
    ivf = index.base if isinstance(index, vorn.RefineIndex) else index
    if isinstance(ivf, vorn.IVFIndex):
        return {"precomputed_tables": bool(ivf.precomputed_tables)}
    return {}


def _int_ids(ids, name=None, bad="ids must be one-dimensional"):
    """ids as a 1-D int64 array, refused like vorn refuses them: TypeError for
    anything but integers (bools included), ValueError for integers outside
    int64, in a list or an array alike (never wrapped). name ("allow" or
    "deny") names a filter's ids in the messages; bad: the message for a shape
    other than 1-D."""
    what = "ids" if name is None else f"{name} ids"
    arr = np.asarray(ids)
    kind = arr.dtype.kind if arr.size else "i"  # an empty input skips the dtype test
    if kind == "O" or (kind == "f" and not hasattr(ids, "dtype")):
        # NumPy makes objects of ints outside both 64-bit ranges, and float64 of
        # ints above 2**63 beside negative ones: read the caller's elements again.
        items = arr if kind == "O" else np.asarray(ids, dtype=object)
        if any(isinstance(v, (bool, np.bool_)) or not hasattr(v, "__index__") for v in items.flat):
            raise TypeError(f"{what} must be integers")
        values = [v.__index__() for v in items.flat]
        if any(not -_INT64_MAX - 1 <= v <= _INT64_MAX for v in values):
            raise ValueError(f"{what} must fit in a signed 64-bit integer")
        arr = np.array(values, dtype=np.int64).reshape(items.shape)
    elif kind not in "iu":
        raise TypeError(f"{what} must be integers")
    elif kind == "u" and arr.dtype.itemsize == 8 and int(arr.max()) > _INT64_MAX:
        raise ValueError(f"{what} must fit in a signed 64-bit integer")
    if arr.ndim != 1:
        raise TypeError(bad)
    return arr.astype(np.int64, copy=False)


def _filter_ids(arg, name):
    """allow or deny as vorn's Index.filtered reads it: (per_row, arrays),
    one int64 array, or one per query row."""
    bad = f"{name} must be one 1-D array of ids, or a sequence of such arrays with one per query row"

    def one(ids):
        # A copy: later changes to the caller's array do not reach the view.
        return _int_ids(ids, name, bad).copy()

    def is_collection(item):
        if isinstance(item, (str, bytes)):
            return False
        if hasattr(item, "ndim"):
            return item.ndim != 0
        return hasattr(item, "__len__") or hasattr(item, "__iter__")

    if isinstance(arg, (str, bytes)):
        raise TypeError(bad)
    if isinstance(arg, np.ndarray):
        if arg.ndim == 1:
            return False, [one(arg)]
        if arg.ndim == 2:
            return True, [one(row) for row in arg]
        raise TypeError(bad)
    if not hasattr(arg, "__iter__"):
        raise TypeError(bad)
    items = list(arg)
    if not any(is_collection(item) for item in items):
        return False, [one(items)]
    if not all(is_collection(item) for item in items):
        raise TypeError(bad)
    return True, [one(item) for item in items]


def _merge(parts, k):
    """The k best of each row over the shards' (ids, distances) arrays, by
    (distance, id), padding (-1 / inf) last."""
    ids = np.concatenate([p[0] for p in parts], axis=1)
    dists = np.concatenate([p[1] for p in parts], axis=1)
    pad = ids < 0
    order = np.lexsort((np.where(pad, _INT64_MAX, ids), dists, pad), axis=1)[:, :k]
    return (np.ascontiguousarray(np.take_along_axis(ids, order, axis=1)),
            np.ascontiguousarray(np.take_along_axis(dists, order, axis=1)))


def _raise_task_error(err):
    """An exception raised inside a Ray task, as the task raised it."""
    cause = getattr(err, "cause", None)
    if isinstance(cause, Exception):
        raise cause from None
    raise err


# The driver's helper tasks only check and split blocks; they ask for a small
# CPU share so that they still run where the shards hold most of the CPUs.
_HELPER_CPUS = 0.25


@ray.remote(num_cpus=_HELPER_CPUS)
def _validate_block(block, column, id_column, dim, custom):
    """Rows in this block, after the checks add() makes on its arguments."""
    rows = _block_rows(block, column, dim)
    if custom:
        ids = _block_ids(block, id_column, len(rows))
        if np.any(ids < 0):
            raise ValueError(f"ids must be >= 0, got {int(ids[np.argmax(ids < 0)])}")
    return len(rows)


def _block_rows(block, column, dim):
    if column not in block:
        raise ValueError(f"the dataset has no column {column!r}")
    rows = block[column]
    if rows.dtype == object:  # a column of per-row arrays
        rows = np.stack(rows) if len(rows) else np.empty((0, dim))
    rows = np.asarray(rows, dtype=np.float32)
    if rows.ndim != 2:
        raise TypeError(f"column {column!r} must hold vectors (a 2-D array per block)")
    if rows.shape[1] != dim:
        raise ValueError("vector dimension does not match index dimension")
    return rows


def _block_ids(block, id_column, n):
    if id_column is None:
        raise ValueError("ids are required: this index was created with custom ids")
    if id_column not in block:
        raise ValueError(f"the dataset has no column {id_column!r}")
    ids = _int_ids(block[id_column])
    if len(ids) != n:
        raise ValueError("ids must have one entry per row of data")
    return ids


@ray.remote(num_cpus=_HELPER_CPUS)
def _split_block(block, column, id_column, dim, custom, start, num_shards):
    """This block's rows as one (ids, rows) part per shard; ids are the
    block's own (custom ids) or start, start + 1, ... (sequential)."""
    rows = _block_rows(block, column, dim)
    ids = _block_ids(block, id_column, len(rows)) if custom else np.arange(start, start + len(rows), dtype=np.int64)
    owner = ids % num_shards
    return tuple((ids[owner == s], rows[owner == s]) for s in range(num_shards))


class ShardedIndex:
    """A vorn index split over `num_shards` Ray actors (see the module doc)."""

    def __init__(self, template, num_shards, *, actor_options=None):
        """template: an empty vorn index, trained if it is an IVFIndex or a
        RefineIndex over one; each shard gets a copy of it. actor_options:
        Ray actor options for the shards (default num_cpus=1,
        max_concurrency=4), e.g. fractional num_cpus to fit several shards
        on one node, or memory / resources to place them."""
        if not isinstance(template, vorn.Index):
            raise TypeError("template must be a vorn index")
        if isinstance(num_shards, bool) or not isinstance(num_shards, int) or num_shards < 1:
            raise ValueError("num_shards must be an integer >= 1")
        if template.size() != 0:
            raise ValueError("template must be an empty index")
        raw = template.serialize()
        settings = _settings_of(template)
        probe = vorn.deserialize(raw)
        apply_settings(probe, settings)
        try:  # an untrained IVF template (or base) refuses its first vector
            probe.add(np.zeros((1, probe.dim()), dtype=np.float32), ids=[0] if probe.custom_ids else None)
        except RuntimeError as e:
            raise ValueError(f"template must be trained before it is sharded ({e})") from None
        self._init_state(type(template).__name__, template.dim(), template.custom_ids,
                         template.k_factor if isinstance(template, vorn.RefineIndex) else None,
                         num_shards, settings, actor_options)
        source = ray.put(raw)
        self._shards = [self._start(s, source, 0) for s in range(num_shards)]
        try:
            self._gather({s: h.ping.remote() for s, h in enumerate(self._shards)})
        except BaseException:
            self.close()
            raise

    def _init_state(self, kind, dim, custom_ids, k_factor, num_shards, settings, actor_options):
        self._kind = kind
        self._dim = dim
        self._custom = custom_ids
        self._k_factor = k_factor
        self._num_shards = num_shards
        self._settings = settings
        self._actor_options = {**DEFAULT_ACTOR_OPTIONS, **(actor_options or {})}
        # vorn's own threads per shard: its share of the node's cores.
        self._threads = max(1, int(round(self._actor_options.get("num_cpus") or 1)))
        self._next_id = 0
        self._directory = None  # last save (or load): where recover() reads from
        self._saved_next_id = 0
        self._lock = threading.RLock()

    def _start(self, shard, source, source_next_id):
        return _RemoteShard.options(**self._actor_options).remote(
            shard, self._num_shards, source, self._settings, self._threads, source_next_id, self._next_id)

    # ---- calls to the shards ------------------------------------------------------
    def _gather(self, refs):
        """Results of {shard: ref}; a dead shard raises ShardUnavailableError
        naming every dead shard among them, never a partial answer."""
        out, dead = {}, []
        for s, ref in refs.items():
            try:
                out[s] = ray.get(ref)
            except ray.exceptions.RayActorError:
                dead.append(s)
            except ray.exceptions.RayTaskError as e:
                if not dead:
                    _raise_task_error(e)
        if dead:
            raise ShardUnavailableError(dead, self._num_shards)
        return out

    def _each(self, method, *args):
        return self._gather({s: getattr(h, method).remote(*args) for s, h in enumerate(self._shards)})

    # ---- properties -------------------------------------------------------------
    @property
    def num_shards(self):
        return self._num_shards

    @property
    def shards(self):
        """The shard actors' handles, shard 0 first."""
        return list(self._shards)

    @property
    def custom_ids(self):
        return self._custom

    def dim(self):
        return self._dim

    def size(self):
        """Live vectors over all shards."""
        return sum(self._each("size").values())

    # ---- adding and removing -----------------------------------------------------
    def _rows(self, data):
        rows = np.asarray(data, dtype=np.float32)
        if rows.ndim != 2:
            raise TypeError("data must be a 2-D array of vectors")
        if rows.shape[1] != self._dim:
            raise ValueError("vector dimension does not match index dimension")
        return np.ascontiguousarray(rows)

    def _check_custom_ids(self, ids, n):
        if len(ids) != n:
            raise ValueError("ids must have one entry per row of data")
        if np.any(ids < 0):
            raise ValueError(f"ids must be >= 0, got {int(ids[np.argmax(ids < 0)])}")

    def _first_refusal(self, parts_by_shard):
        """Asks each shard (in parallel, read-only) whether its new custom ids
        repeat each other or ids it holds; raises the first refusal."""
        reasons = self._gather({s: self._shards[s].check_new_ids.remote(p) for s, p in parts_by_shard.items()})
        for s in sorted(reasons):
            if reasons[s] is not None:
                raise ValueError(reasons[s])

    def add(self, data, ids=None):
        """Adds an (n, dim) array. Ids continue the global sequence, or are
        the caller's (ids, n ints >= 0) for a custom-ids template. Every
        check (dimension, ids, duplicates within the batch and against the
        ids on all shards) passes before any shard changes, and the call
        returns once every shard applied its part."""
        with self._lock:
            rows = self._rows(data)
            n = len(rows)
            if self._custom:
                if ids is None:
                    raise ValueError("ids are required: this index was created with custom ids")
                gids = _int_ids(ids)
                self._check_custom_ids(gids, n)
            else:
                if ids is not None:
                    raise ValueError("ids are not accepted: this index was created without custom ids")
                gids = np.arange(self._next_id, self._next_id + n, dtype=np.int64)
            owner = gids % self._num_shards
            parts = {s: (gids[owner == s], rows[owner == s]) for s in range(self._num_shards) if np.any(owner == s)}
            if self._custom:
                self._first_refusal({s: [p[0]] for s, p in parts.items()})
            refs = {s: self._shards[s].add.remote(*p) for s, p in parts.items()}
            # Issued ids are spent even if a shard dies now: the live shards
            # may have taken theirs (see recover()).
            self._next_id += 0 if self._custom else n
            self._gather(refs)

    def add_dataset(self, ds, column="data", id_column=None):
        """Adds the vectors of a Ray Dataset (column `column`, one vector per
        row; ids from `id_column` for a custom-ids template). Blocks go from
        Ray's workers to the shards through the object store, never through
        the driver. Sequential ids follow the order of the dataset's blocks
        (set Ray Data's preserve_order for a reproducible order). As with
        add(), every check passes before any shard changes. Returns the
        number of vectors added. Ray Data's own tasks take a whole CPU each:
        leave one free beside the shards."""
        with self._lock:
            blocks = ds.to_numpy_refs()
            custom, n_shards = self._custom, self._num_shards
            try:
                counts = ray.get([_validate_block.remote(b, column, id_column, self._dim, custom) for b in blocks])
            except ray.exceptions.RayTaskError as e:
                _raise_task_error(e)
            starts = self._next_id + np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
            # Each split task returns one object per shard, owned by this
            # driver: the shards fetch them from the object store.
            split = [_split_block.options(num_returns=n_shards).remote(b, column, id_column, self._dim, custom,
                                                                       int(start), n_shards)
                     for b, start in zip(blocks, starts)]
            if n_shards == 1:
                split = [[refs] for refs in split]
            parts = {s: [refs[s] for refs in split] for s in range(n_shards)}
            if custom:
                self._first_refusal(parts)
            total = int(sum(counts))
            refs = {s: self._shards[s].add_parts.remote(p) for s, p in parts.items() if p}
            self._next_id += 0 if custom else total
            self._gather(refs)
            return total

    def remove(self, ids):
        """Deletes by id; unknown ids are skipped. Returns how many were deleted."""
        with self._lock:
            gids = _int_ids(ids)
            gids = gids[gids >= 0]
            owner = gids % self._num_shards
            refs = {s: self._shards[s].remove.remote(gids[owner == s])
                    for s in range(self._num_shards) if np.any(owner == s)}
            return sum(self._gather(refs).values())

    def contains(self, ids):
        """For each id, whether a live vector has it (a bool array)."""
        gids = _int_ids(ids)
        found = np.zeros(len(gids), dtype=bool)
        owner = np.where(gids >= 0, gids % self._num_shards, -1)
        masks = {s: owner == s for s in range(self._num_shards) if np.any(owner == s)}
        answers = self._gather({s: self._shards[s].contains.remote(gids[m]) for s, m in masks.items()})
        for s, m in masks.items():
            found[m] = answers[s]
        return found

    def get(self, ids):
        """The stored vectors of live ids, in the order asked: an (n, dim) float32
        array, fetched from the owning shards in parallel (exact rows, or the
        decoded approximation for IVF-PQ, as vorn's Index.get). An unknown or
        deleted id raises ValueError naming it."""
        gids = _int_ids(ids)
        out = np.empty((len(gids), self._dim), dtype=np.float32)
        negative = gids[gids < 0]
        if len(negative):
            raise ValueError(f"id {int(negative[0])} is not in the index")
        owner = gids % self._num_shards
        masks = {s: owner == s for s in range(self._num_shards) if np.any(owner == s)}
        parts = self._gather({s: self._shards[s].get.remote(gids[m]) for s, m in masks.items()})
        for s, m in masks.items():
            out[m] = parts[s]
        return out

    def compact(self):
        """Drops deleted rows on every shard (as vorn's Index.compact): every live
        id and every answer stay the same; memory and saved files shrink."""
        with self._lock:
            self._each("compact")

    # ---- queries ------------------------------------------------------------------
    def _queries(self, query, ndim):
        q = np.asarray(query, dtype=np.float32)
        if q.ndim != ndim:
            raise TypeError(f"query must be a {ndim}-D array")
        if q.shape[-1] != self._dim:
            raise ValueError("query dimension does not match index dimension")
        return np.ascontiguousarray(q)

    def batch_query(self, query, k):
        """k-NN of each row of an (n, dim) array: (ids, distances) of shape
        (n, k), padded with -1 / inf, exactly as one index would answer."""
        q = self._queries(query, 2)
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
            raise TypeError("k must be an integer >= 0")
        k = int(k)
        n = len(q)
        if n == 0 or k == 0:
            return np.full((n, k), -1, dtype=np.int64), np.full((n, k), np.inf, dtype=np.float32)
        q_ref = ray.put(q)  # one copy in the object store, shared by every shard
        return self._search(q_ref, n, k, self._each)

    def _search(self, q_ref, n, k, each):
        """The merged (n, k) answers for the queries at q_ref; each(method,
        q_ref, k) runs the shards' "batch_query" or "batch_query_base" (or
        their filtered forms) and returns {shard: (ids, distances)}."""
        if self._k_factor is None:
            return _merge(list(each("batch_query", q_ref, k).values()), k)
        # Phase 1: each shard's base proposes its k * k_factor best; the
        # driver keeps the global k * k_factor best, as one base would.
        fetch = k * self._k_factor
        cand_ids, _ = _merge(list(each("batch_query_base", q_ref, fetch).values()), fetch)
        # Phase 2: those candidates, and only those, re-ranked exactly on
        # the shards that own them.
        owner = np.where(cand_ids >= 0, cand_ids % self._num_shards, -1)
        refs = {s: self._shards[s].batch_rerank.remote(q_ref, np.where(owner == s, cand_ids, -1), k)
                for s in range(self._num_shards) if np.any(owner == s)}
        parts = list(self._gather(refs).values())
        if not parts:
            return np.full((n, k), -1, dtype=np.int64), np.full((n, k), np.inf, dtype=np.float32)
        return _merge(parts, k)

    def query(self, query, k):
        """k-NN of one (dim,) vector: (ids, distances), at most k long."""
        q = self._queries(query, 1)
        ids, dists = self.batch_query(q[None, :], k)
        keep = ids[0] >= 0
        return ids[0][keep], dists[0][keep]

    def filtered(self, allow=None, deny=None):
        """A view whose queries search only some ids, as vorn's Index.filtered:
        exactly one of allow or deny, one array of ids for every query row or
        a sequence with one array per row. Each shard gets only its own ids,
        in its own id space, once per view; its answers are merged as
        batch_query merges them, so they equal one index's filtered answers."""
        if (allow is None) == (deny is None):
            raise ValueError("filtered() takes exactly one of allow (ids that may be returned) or deny (ids that "
                             f"may not be returned), got {'both' if allow is not None else 'neither'}")
        name = "allow" if allow is not None else "deny"
        per_row, arrays = _filter_ids(allow if allow is not None else deny, name)
        return ShardedFilteredView(self, name, per_row, arrays)

    # ---- lifetime ---------------------------------------------------------------------
    def close(self):
        """Stops the shard actors now (they also stop once this object and
        every copy of the handles are gone). Saved files stay."""
        for h in self._shards:
            ray.kill(h)
        self._shards = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- persistence and faults ------------------------------------------------------
    def save(self, directory):
        """Each shard saves its own file (in parallel, with vorn's atomic
        save) into `directory`, which every node must reach; the manifest is
        written last, atomically. The old manifest is removed first, so a
        save that fails part-way leaves a directory that load() refuses."""
        with self._lock:
            directory = os.path.abspath(os.fspath(directory))
            os.makedirs(directory, exist_ok=True)
            manifest_path = os.path.join(directory, MANIFEST_NAME)
            if os.path.exists(manifest_path):
                os.remove(manifest_path)
                _fsync_dir(directory)
            files = [_shard_file(s, self._num_shards) for s in range(self._num_shards)]
            saved = self._gather({s: h.save.remote(os.path.join(directory, files[s]))
                                  for s, h in enumerate(self._shards)})
            manifest = {
                "format": FORMAT, "format_version": FORMAT_VERSION, "vorn_version": vorn.__version__,
                "kind": self._kind, "dim": self._dim, "custom_ids": self._custom, "k_factor": self._k_factor,
                "settings": self._settings, "num_shards": self._num_shards, "routing": ROUTING,
                "next_id": self._next_id,
                "shards": [{"file": files[s], **saved[s]} for s in range(self._num_shards)],
            }
            tmp = manifest_path + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(manifest, f, indent=1)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, manifest_path)
            _fsync_dir(directory)
            self._directory = directory
            self._saved_next_id = self._next_id

    @classmethod
    def load(cls, directory, *, actor_options=None):
        """Starts one actor per shard file of a directory written by save();
        each actor loads its own file. A missing manifest, or one that
        disagrees with the files, is refused with RuntimeError."""
        directory = os.path.abspath(os.fspath(directory))
        manifest = _read_manifest(directory)
        self = cls.__new__(cls)
        self._init_state(manifest["kind"], manifest["dim"], manifest["custom_ids"], manifest["k_factor"],
                         manifest["num_shards"], manifest["settings"], actor_options)
        self._next_id = self._saved_next_id = manifest["next_id"]
        self._directory = directory
        self._shards = [self._start(s, os.path.join(directory, e["file"]), self._next_id)
                        for s, e in enumerate(manifest["shards"])]
        try:
            self._check_loaded(manifest["shards"], range(self._num_shards))
        except BaseException:
            self.close()  # a refused load keeps no actor (nor the CPUs it holds)
            raise
        return self

    def _check_loaded(self, entries, shards):
        for s in shards:
            path = os.path.join(self._directory, entries[s]["file"])
            try:
                info = ray.get(self._shards[s].info.remote())
            except ray.exceptions.RayActorError as e:
                raise RuntimeError(f"shard {s} could not be loaded from {path}: {e}") from None
            want = {"kind": self._kind, "dim": self._dim, "size": entries[s]["size"],
                    "custom_ids": self._custom, "k_factor": self._k_factor}
            for key, value in want.items():
                if info[key] != value:
                    raise RuntimeError(f"shard {s} ({path}) disagrees with the manifest: {key} is {info[key]!r}, "
                                       f"the manifest says {value!r}")

    def recover(self):
        """Restarts every dead shard from its file of the last save (or
        load) and returns their numbers. Vectors those shards took after that
        save are lost and must be added again; sequential ids issued since
        stay spent, so later ids do not collide."""
        with self._lock:
            dead = []
            for s, h in enumerate(self._shards):
                try:
                    ray.get(h.ping.remote())
                except ray.exceptions.RayActorError:
                    dead.append(s)
            if not dead:
                return []
            if self._directory is None:
                raise RuntimeError(f"cannot recover shards {dead}: this index was never saved; nothing to restart from")
            manifest = _read_manifest(self._directory)
            for s in dead:
                path = os.path.join(self._directory, manifest["shards"][s]["file"])
                self._shards[s] = self._start(s, path, self._saved_next_id)
            try:
                # The padding of burned ids adds only removed rows, so the
                # live sizes still match the save's manifest.
                self._check_loaded(manifest["shards"], dead)
            except BaseException:
                for s in dead:
                    ray.kill(self._shards[s])  # stays dead; recover() may be called again
                raise
            return dead


class ShardedFilteredView:
    """A filtered view of a ShardedIndex (see ShardedIndex.filtered)."""

    def __init__(self, index, name, per_row, arrays):
        self._index = index
        self._name = name
        self._per_row = per_row
        self._rows = len(arrays)
        self._token = uuid.uuid4().hex
        # Each shard's own (global) ids, put in the object store once.
        n = index.num_shards
        self._parts = []
        for s in range(n):
            mine = [a[(a >= 0) & (a % n == s)] for a in arrays]
            self._parts.append(ray.put(mine if per_row else mine[0]))

    @property
    def index(self):
        """The ShardedIndex this view searches."""
        return self._index

    @property
    def deny(self):
        return self._name == "deny"

    def _check_rows(self, n):
        if self._per_row and self._rows != n:
            raise ValueError(f"{self._name} holds {self._rows} arrays of ids (one per query row) but the query has "
                             f"{n} {'row' if n == 1 else 'rows'}")

    def _fan_out(self, method, q_ref, k):
        index = self._index
        return index._gather({s: getattr(h, method).remote(self._token, self.deny, self._parts[s], q_ref, k)
                              for s, h in enumerate(index._shards)})

    def batch_query(self, query, k):
        """k-NN of each row among the permitted ids: (ids, distances) of shape
        (n, k), padded with -1 / inf, exactly as one index's view would answer."""
        index = self._index
        q = index._queries(query, 2)
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
            raise TypeError("k must be an integer >= 0")
        k = int(k)
        n = len(q)
        self._check_rows(n)
        if n == 0 or k == 0:
            return np.full((n, k), -1, dtype=np.int64), np.full((n, k), np.inf, dtype=np.float32)
        # As ShardedIndex.batch_query, with the bases' candidates filtered;
        # the re-ranking then sees permitted candidates only.
        return index._search(ray.put(q), n, k,
                             lambda method, q_ref, kk: self._fan_out("filtered_" + method, q_ref, kk))

    def query(self, query, k):
        """k-NN of one (dim,) vector among the permitted ids: (ids, distances),
        at most k long."""
        q = self._index._queries(query, 1)
        ids, dists = self.batch_query(q[None, :], k)
        keep = ids[0] >= 0
        return ids[0][keep], dists[0][keep]


def _read_manifest(directory):
    path = os.path.join(directory, MANIFEST_NAME)
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise RuntimeError(f"{directory} has no {MANIFEST_NAME}: not a saved ShardedIndex, "
                           f"or its save did not finish") from None
    except (OSError, ValueError) as e:
        raise RuntimeError(f"cannot read {path}: {e}") from None
    keys = ("format", "format_version", "kind", "dim", "custom_ids", "k_factor", "settings", "num_shards",
            "routing", "next_id", "shards")
    if not isinstance(manifest, dict) or any(k not in manifest for k in keys) or manifest["format"] != FORMAT:
        raise RuntimeError(f"{path} is not a ShardedIndex manifest")
    if manifest["format_version"] != FORMAT_VERSION:
        raise RuntimeError(f"{path}: unsupported manifest format version {manifest['format_version']}")
    if manifest["routing"] != ROUTING:
        raise RuntimeError(f"{path}: unknown routing {manifest['routing']!r}")
    n = manifest["num_shards"]
    if not isinstance(n, int) or n < 1 or len(manifest["shards"]) != n:
        raise RuntimeError(f"{path}: num_shards is {n!r} but {len(manifest['shards'])} shard files are listed")
    for s, entry in enumerate(manifest["shards"]):
        file = os.path.join(directory, entry["file"])
        try:
            size = os.path.getsize(file)
        except OSError:
            raise RuntimeError(f"shard {s} file {file} named by the manifest is missing") from None
        if size != entry["bytes"]:
            raise RuntimeError(f"shard {s} file {file} disagrees with the manifest: {size} bytes, "
                               f"the manifest says {entry['bytes']}")
    return manifest
