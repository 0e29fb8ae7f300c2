"""ShardedIndex: one vorn index split over Ray actors, answering as one index.

Every shard holds a copy of one template (same centroids and codebooks, same
metric), and vector id g lives on shard g % num_shards. Queries fan out to
all shards as one object-store reference; the driver merges the shards'
answers by (distance, id), which under every metric ranks nearest first (an
inner product is negated, a cosine similarity subtracted from 1, by the
shards themselves), so the result equals what one index over all rows returns
(up to the order of exact distance ties, which one index breaks by insertion
order and the merge by id). A RefineIndex template is queried in two phases:
the shards' bases propose candidates, the driver keeps the global
k * k_factor best, and only those are re-ranked exactly on their shards.
An HNSWIndex template is the one exception to "answers as one index": each
shard links its own graph over its own rows, so the answer is the merge of
the shards' graph searches (each as approximate as one graph), which need
not equal one graph's over all rows.

Mutations (add, add_dataset, remove, save, recover) are serialized by a lock
in this object; queries are not, and run in parallel with each other.

Adds are all or nothing: every owning shard is checked to be alive (and, for
custom ids, to hold none of the new ids) before anything is sent, and if a
shard dies or fails while applying its part, the shards that applied theirs
take them back before the error is raised (see _faults.py).

Ids and filters are parsed by vorn itself (vorn._ids, vorn._filter_ids), so
they are refused with the messages of one vorn index. The object owns its
shard actors (close() stops them); each actor owns its index (_shard.py).
Where the rest lives: query checks and the merge of answers in _query.py,
filtered views in _view.py, the checks of added vectors and add_dataset's
block tasks in _blocks.py, dead shards and all-or-nothing adds in
_faults.py, the manifest in _manifest.py, actor placement in _placement.py.
"""
from __future__ import annotations

import os
import threading

import numpy as np
import ray

import vorn

from ._blocks import IDS_REQUIRED, _split_block, _validate_block, custom_ids, vectors
from ._faults import ShardUnavailableError, apply_add, held_interrupts, outcomes, raise_task_error
from ._manifest import (FORMAT, FORMAT_VERSION, MANIFEST_NAME, ROUTING, fsync_dir, ordinals_below, read_manifest,
                        remove_manifest, shard_file, write_manifest)
from ._placement import DEFAULT_PLACEMENT_TIMEOUT, check_timeout, unplaced_error, wait_placed
from ._query import check_k, first_row, merge, padding, queries, split_candidates
from ._shard import Shard, apply_settings, metric_name
from ._view import ShardedFilteredView

DEFAULT_ACTOR_OPTIONS = {"num_cpus": 1, "max_concurrency": 4}

_RemoteShard = ray.remote(Shard)


def _settings_of(index):
    """What the shards must copy besides the file bytes: the file does not
    hold whether an IVF index scores through precomputed tables."""
    ivf = index.base if isinstance(index, vorn.RefineIndex) else index
    if isinstance(ivf, vorn.IVFIndex):
        return {"precomputed_tables": bool(ivf.precomputed_tables)}
    return {}


def _remove(paths):
    for path in paths:
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


class ShardedIndex:
    """A vorn index split over `num_shards` Ray actors (see the module doc)."""

    def __init__(self, template, num_shards, *, actor_options=None, placement_timeout=DEFAULT_PLACEMENT_TIMEOUT):
        """template: an empty vorn index, trained if it is an IVFIndex or a
        RefineIndex over one (an HNSWIndex needs no training; its ef_search
        travels in its bytes); each shard gets a copy of it. actor_options:
        Ray actor options for the shards (default num_cpus=1,
        max_concurrency=4), e.g. fractional num_cpus to fit several shards
        on one node, or memory / resources to place them.
        placement_timeout: seconds to wait for Ray to place the shard actors
        (None: no limit); shards still pending then raise RuntimeError
        naming them and the resources missing."""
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
        timeout = check_timeout(placement_timeout)
        self._init_state(type(template).__name__, template.dim(), template.custom_ids, metric_name(template),
                         template.k_factor if isinstance(template, vorn.RefineIndex) else None,
                         num_shards, settings, actor_options, timeout)
        source = ray.put(raw)
        self._shards = self._launch(range(num_shards))
        try:
            self._place(range(num_shards))
            self._gather({s: h.open.remote(source, settings, self._threads) for s, h in enumerate(self._shards)})
        except BaseException:
            self.close()
            raise

    def _init_state(self, kind, dim, custom_ids, metric, k_factor, num_shards, settings, actor_options,
                    placement_timeout):
        self._kind = kind
        self._dim = dim
        self._custom = custom_ids
        self._metric = metric  # lower-case name, as in the manifest
        self._k_factor = k_factor
        self._num_shards = num_shards
        self._settings = settings
        self._actor_options = {**DEFAULT_ACTOR_OPTIONS, **(actor_options or {})}
        # vorn's own threads per shard: its share of the node's cores.
        self._threads = max(1, int(round(self._actor_options.get("num_cpus") or 1)))
        self._placement_timeout = placement_timeout
        self._next_id = 0
        self._directory = None  # last save (or load): where recover() reads from
        self._saved_entries = None  # its manifest's shard entries: what recover() restores and checks
        self._lock = threading.RLock()

    def _launch(self, shards):
        """New shard actors (no index yet: see _place and Shard.open)."""
        return [_RemoteShard.options(**self._actor_options).remote(s, self._num_shards) for s in shards]

    def _place(self, shards):
        """Waits up to the placement timeout for Ray to place these shards'
        actors (their cheap first call returns once they run)."""
        refs = {s: self._shards[s].ping.remote() for s in shards}
        pending = wait_placed(refs, self._placement_timeout)
        if pending:
            raise unplaced_error(pending, self._num_shards, self._actor_options, self._placement_timeout)
        self._gather(refs)

    def _open_saved(self, shards):
        """Loads these (placed) shards from their files of the last save or
        load; each checks its file's size and SHA-256 as it reads it."""
        entries, paths = self._saved_entries, {}
        refs = {}
        for s in shards:
            e = entries[s]
            paths[s] = os.path.join(self._directory, e["file"])
            refs[s] = self._shards[s].open.remote(paths[s], self._settings, self._threads, e["issued"] or 0,
                                                  e["skipped"], self._next_id,
                                                  {"bytes": e["bytes"], "sha256": e["sha256"]})
        infos = self._gather(refs)
        for s in sorted(infos):
            info = infos[s]
            if "error" in info:
                raise RuntimeError(f"shard {s} could not be loaded from {paths[s]}: {info['error']}")
            # The padding of burned ids adds only removed rows, so the live
            # sizes still match the manifest.
            want = {"kind": self._kind, "dim": self._dim, "size": entries[s]["size"],
                    "custom_ids": self._custom, "metric": self._metric, "k_factor": self._k_factor}
            for key, value in want.items():
                if info[key] != value:
                    raise RuntimeError(f"shard {s} ({paths[s]}) disagrees with the manifest: {key} is "
                                       f"{info[key]!r}, the manifest says {value!r}")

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
                    raise_task_error(e)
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

    @property
    def metric(self):
        """The template's vorn.Metric, which every shard ranks by."""
        return vorn.Metric[self._metric.upper()]

    @property
    def placement_timeout(self):
        """Seconds construction, load() and recover() wait for Ray to place
        shard actors (None: no limit); may be assigned."""
        return self._placement_timeout

    @placement_timeout.setter
    def placement_timeout(self, value):
        self._placement_timeout = check_timeout(value)

    def dim(self):
        return self._dim

    def size(self):
        """Live vectors over all shards."""
        return sum(self._each("size").values())

    # ---- adding and removing -----------------------------------------------------
    def _first_refusal(self, parts_by_shard):
        """Asks each shard (in parallel, read-only) whether its new custom ids
        repeat each other or ids it holds; raises the first refusal."""
        reasons = self._gather({s: self._shards[s].check_new_ids.remote(p) for s, p in parts_by_shard.items()})
        for s in sorted(reasons):
            if reasons[s] is not None:
                raise ValueError(reasons[s])

    def _check_alive(self, shards):
        """Raises ShardUnavailableError naming every dead one of these shards."""
        self._gather({s: self._shards[s].ping.remote() for s in shards})

    def _apply(self, parts, send, undo, issued):
        """Sends each shard of parts its part (send(s): the call's ref) and,
        once all applied theirs, spends `issued` sequential ids; all or
        nothing, Ctrl-C included (see _faults.apply_add)."""
        def commit():
            self._next_id += issued
        apply_add(self._shards, self._num_shards, self._custom, parts, send, undo, commit)

    def _class_range(self, shard, start, count):
        """(first id, how many) of shard's ids among start .. start + count - 1."""
        n = self._num_shards
        first = start + (shard - start) % n
        return first, ordinals_below(start + count, shard, n) - ordinals_below(start, shard, n)

    def add(self, data, ids=None):
        """Adds an (n, dim) array. Ids continue the global sequence, or are
        the caller's (ids, n ints >= 0) for a custom-ids template. Every
        check (dimension, ids, duplicates within the batch and against the
        ids on all shards) passes before any shard changes, and the call
        returns once every shard applied its part. All or nothing: if a
        shard dies or fails meanwhile, the others take their parts back and
        the error is raised (ShardUnavailableError for a dead shard); a
        refused add spends no sequential ids."""
        with self._lock:
            rows = np.ascontiguousarray(vectors(data, self._dim, "data must be a 2-D array of vectors"))
            n = len(rows)
            if self._custom:
                if ids is None:
                    raise ValueError(IDS_REQUIRED)
                gids = custom_ids(ids, n)
            else:
                if ids is not None:
                    raise ValueError("ids are not accepted: this index was created without custom ids")
                gids = np.arange(self._next_id, self._next_id + n, dtype=np.int64)
            owner = gids % self._num_shards
            parts = {s: (gids[owner == s], rows[owner == s]) for s in range(self._num_shards) if np.any(owner == s)}
            if self._custom:
                self._first_refusal({s: [p[0]] for s, p in parts.items()})
            else:
                self._check_alive(parts)
            undo = {s: (p[0] if self._custom else int(p[0][0]), len(p[0])) for s, p in parts.items()}
            # The rows go to the object store before anything is sent: a
            # Ctrl-C while they are copied leaves every shard unchanged.
            refs = {s: ray.put(p[1]) for s, p in parts.items()}
            self._apply(parts, lambda s: self._shards[s].add.remote(parts[s][0], refs[s]), undo,
                        0 if self._custom else n)

    def add_dataset(self, ds, column="data", id_column=None):
        """Adds the vectors of a Ray Dataset (column `column`, one vector per
        row; ids from `id_column` for a custom-ids template). Blocks go from
        Ray's workers to the shards through the object store, never through
        the driver. Sequential ids follow the order of the dataset's blocks
        (set Ray Data's preserve_order for a reproducible order). As with
        add(), every check passes before any shard changes, and the add is
        all or nothing. Returns the number of vectors added. Ray Data's own
        tasks take a whole CPU each: leave one free beside the shards."""
        with self._lock:
            blocks = ds.to_numpy_refs()
            custom, n_shards = self._custom, self._num_shards
            try:
                counts = ray.get([_validate_block.remote(b, column, id_column, self._dim, custom) for b in blocks])
            except ray.exceptions.RayTaskError as e:
                raise_task_error(e)
            starts = self._next_id + np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int64)
            # Each split task returns one object per shard, owned by this
            # driver: the shards fetch them from the object store.
            split = [_split_block.options(num_returns=n_shards).remote(b, column, id_column, self._dim, custom,
                                                                       int(start), n_shards)
                     for b, start in zip(blocks, starts)]
            if n_shards == 1:
                split = [[refs] for refs in split]
            parts = {s: [refs[s] for refs in split] for s in range(n_shards)}
            total = int(sum(counts))
            if custom:  # every shard may own some of the dataset's ids
                parts = {s: p for s, p in parts.items() if p}
                self._first_refusal(parts)
                undo = {s: (p, 0) for s, p in parts.items()}
            else:  # shard s owns the ids of its residue class in [next_id, next_id + total)
                undo = {s: self._class_range(s, self._next_id, total) for s in range(n_shards)}
                parts = {s: parts[s] for s in parts if undo[s][1] > 0}
                self._check_alive(parts)
            self._apply(parts, lambda s: self._shards[s].add_parts.remote(parts[s]), undo, 0 if custom else total)
            return total

    def _to_owners(self, gids, method):
        """Calls method on every shard that owns some of gids (negative ids
        go nowhere) with its own of them, in order, in parallel; returns
        ({shard: mask of its ids in gids}, {shard: answer})."""
        owner = np.where(gids >= 0, gids % self._num_shards, -1)
        masks = {s: owner == s for s in range(self._num_shards) if np.any(owner == s)}
        return masks, self._gather({s: getattr(self._shards[s], method).remote(gids[m]) for s, m in masks.items()})

    def remove(self, ids):
        """Deletes by id; unknown ids are skipped. Returns how many were deleted."""
        with self._lock:
            _, counts = self._to_owners(vorn._ids(ids), "remove")
            return sum(counts.values())

    def contains(self, ids):
        """For each id, whether a live vector has it (a bool array)."""
        gids = vorn._ids(ids)
        found = np.zeros(len(gids), dtype=bool)
        masks, answers = self._to_owners(gids, "contains")
        for s, m in masks.items():
            found[m] = answers[s]
        return found

    def get(self, ids):
        """The stored vectors of live ids, in the order asked: an (n, dim) float32
        array, fetched from the owning shards in parallel (exact rows, or the
        decoded approximation for IVF-PQ, as vorn's Index.get). An unknown or
        deleted id raises ValueError naming it."""
        gids = vorn._ids(ids)
        out = np.empty((len(gids), self._dim), dtype=np.float32)
        negative = gids[gids < 0]
        if len(negative):
            raise ValueError(f"id {int(negative[0])} is not in the index")
        masks, parts = self._to_owners(gids, "get")
        for s, m in masks.items():
            out[m] = parts[s]
        return out

    def compact(self):
        """Drops deleted rows on every shard (as vorn's Index.compact): every live
        id and every answer stay the same; memory and saved files shrink."""
        with self._lock:
            self._each("compact")

    # ---- queries ------------------------------------------------------------------
    def batch_query(self, query, k):
        """k-NN of each row of an (n, dim) array: (ids, distances) of shape
        (n, k), padded with -1 / inf, exactly as one index would answer."""
        return self._batch_query(query, k, self._each)

    def _batch_query(self, query, k, each, check_rows=None):
        """The merged (n, k) answers of an (n, dim) query, after its checks
        (and check_rows(n), a filtered view's); each(method, q_ref, k) runs
        the shards' "batch_query" or "batch_query_base" (or their filtered
        forms) on the queries at q_ref and returns {shard: (ids, distances)}."""
        q = queries(query, 2, self._dim)
        k = check_k(k)
        n = len(q)
        if check_rows is not None:
            check_rows(n)
        if n == 0 or k == 0:
            return padding(n, k)
        q_ref = ray.put(q)  # one copy in the object store, shared by every shard
        if self._k_factor is None:
            return merge(list(each("batch_query", q_ref, k).values()), k)
        # Phase 1: each shard's base proposes its k * k_factor best; the
        # driver keeps the global k * k_factor best, as one base would.
        fetch = k * self._k_factor
        cand_ids, _ = merge(list(each("batch_query_base", q_ref, fetch).values()), fetch)
        # Phase 2: those candidates, and only those, re-ranked exactly on
        # the shards that own them.
        refs = {s: self._shards[s].batch_rerank.remote(q_ref, ids, k)
                for s, ids in split_candidates(cand_ids, self._num_shards).items()}
        parts = list(self._gather(refs).values())
        if not parts:
            return padding(n, k)
        return merge(parts, k)

    def query(self, query, k):
        """k-NN of one (dim,) vector: (ids, distances), at most k long."""
        return first_row(self.batch_query(queries(query, 1, self._dim)[None, :], k))

    def filtered(self, allow=None, deny=None):
        """A view whose queries search only some ids, as vorn's Index.filtered:
        exactly one of allow or deny, one array of ids for every query row or
        a sequence with one array per row. Each shard gets only its own ids,
        in its own id space, once per view; its answers are merged as
        batch_query merges them, so they equal one index's filtered answers."""
        deny_ids, per_row, arrays = vorn._filter_ids(allow, deny)
        return ShardedFilteredView(self, deny_ids, per_row, arrays)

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
        save) into `directory`, which every node must reach, and reads it
        back once for its SHA-256; the manifest is written last, atomically.
        The shards write next to their files (`<file>.new`); only once every
        shard saved and every check passed are the files moved into place,
        so a save that fails while the shards write (or is refused) leaves
        the previous save in the directory, manifest and files, as it was.
        The old manifest is removed just before the files are moved: a save
        that stops during those renames leaves a directory that load()
        refuses, and recover() restarts each shard from the file it has
        there."""
        with self._lock:
            directory = os.path.abspath(os.fspath(directory))
            os.makedirs(directory, exist_ok=True)
            n = self._num_shards
            files = [shard_file(s, n) for s in range(n)]
            temps = [os.path.join(directory, f + ".new") for f in files]
            refs = {s: h.save.remote(temps[s]) for s, h in enumerate(self._shards)}
            try:
                entries = self._saved(refs, files)
            except BaseException:
                outcomes(refs)  # every shard has stopped writing before its file is removed
                _remove(temps)
                raise
            with held_interrupts():  # the renames and the manifest go together
                renamed = []
                try:
                    remove_manifest(directory)
                    for s in range(n):
                        os.replace(temps[s], os.path.join(directory, files[s]))
                        renamed.append(s)
                    fsync_dir(directory)
                    write_manifest(directory, {
                        "format": FORMAT, "format_version": FORMAT_VERSION, "vorn_version": vorn.__version__,
                        "kind": self._kind, "dim": self._dim, "custom_ids": self._custom,
                        "metric": self._metric, "k_factor": self._k_factor, "settings": self._settings, "num_shards": n,
                        "routing": ROUTING, "next_id": self._next_id, "shards": entries,
                    })
                except BaseException:
                    _remove(temps)
                    if directory == self._directory:  # what recover() reads is what is now on disk
                        self._saved_entries = [entries[s] if s in renamed else e
                                               for s, e in enumerate(self._saved_entries)]
                    raise
                self._directory = directory
                self._saved_entries = entries

    def _saved(self, refs, files):
        """The manifest's shard entries from the shards' save calls, after
        all of them finished; raises (naming every dead shard) if any
        failed, or if the manifest would not load."""
        outcome = outcomes(refs)
        dead = [s for s, (kind, _) in outcome.items() if kind in ("dead", "unreachable")]
        if dead:
            raise ShardUnavailableError(dead, self._num_shards)
        for kind, value in outcome.values():
            if kind == "error":
                raise_task_error(value)
        entries = [{"file": files[s], **outcome[s][1]} for s in range(self._num_shards)]
        for s, e in enumerate(entries):
            want = None if self._custom else ordinals_below(self._next_id, s, self._num_shards)
            if e["issued"] != want:  # load() would refuse this manifest: do not write it
                raise RuntimeError(f"shard {s} was issued {e['issued']} ids, next id {self._next_id} "
                                   f"gives it {want}; not saved")
        return entries

    @classmethod
    def load(cls, directory, *, actor_options=None, placement_timeout=DEFAULT_PLACEMENT_TIMEOUT):
        """Starts one actor per shard file of a directory written by save();
        each actor loads its own file. The whole manifest is checked before
        any actor starts, and each file's size and SHA-256 as its actor reads
        it: a missing manifest, a bad field, or one that disagrees with the
        files, is refused with RuntimeError. placement_timeout as for the
        constructor."""
        directory = os.path.abspath(os.fspath(directory))
        timeout = check_timeout(placement_timeout)
        manifest = read_manifest(directory)
        self = cls.__new__(cls)
        self._init_state(manifest["kind"], manifest["dim"], manifest["custom_ids"], manifest["metric"],
                         manifest["k_factor"], manifest["num_shards"], manifest["settings"], actor_options, timeout)
        self._next_id = manifest["next_id"]
        self._directory = directory
        self._saved_entries = manifest["shards"]
        self._shards = self._launch(range(self._num_shards))
        try:
            self._place(range(self._num_shards))
            self._open_saved(range(self._num_shards))
        except BaseException:
            self.close()  # a refused load keeps no actor (nor the CPUs it holds)
            raise
        return self

    def recover(self):
        """Restarts every dead shard from its file of the last save (or
        load), checked against the SHA-256 recorded then, and returns their
        numbers. Vectors those shards took after that save are lost and must
        be added again; sequential ids issued since stay spent, so later ids
        do not collide. Waits placement_timeout for Ray to place them."""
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
            for s, h in zip(dead, self._launch(dead)):
                self._shards[s] = h
            try:
                self._place(dead)
                self._open_saved(dead)
            except BaseException:
                for s in dead:
                    ray.kill(self._shards[s])  # stays dead; recover() may be called again
                raise
            return dead
