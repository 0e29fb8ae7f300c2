"""One shard of a ShardedIndex: a Ray actor holding one vorn index.

Ids. The driver routes global id g to shard g % num_shards. A shard whose
index uses custom ids stores the global ids as they are. A shard whose index
numbers its vectors itself (ids 0, 1, 2, ... in insertion order) receives
exactly the global ids s, s + N, s + 2N, ... of its residue class, in
increasing order and without gaps: global id g is the shard's ordinal
r = (g - s) // N, and ordinal r sits in local slot r plus the slots skipped
below it. Slots are skipped when an add that failed on another shard is
taken back here: vorn keeps numbering after removed rows, so those slots
stay used while their ordinals are handed out again. The skips (one entry
per taken-back add, none in the usual case) are saved in the manifest. The
driver keeps the invariant that every global id below its next id has been
issued to its shard (or, for a shard restarted from an older save, is burned
by `pad_to`).

Concurrency. The actor runs several calls at once on threads
(max_concurrency); vorn releases the interpreter lock inside every index
call and its reader/writer lock lets queries run together while adds and
removes run alone. The skip table is replaced as a whole, never changed in
place, so a query maps its ids with one consistent table.
"""
from __future__ import annotations

import collections
import mmap
import os
import threading

import numpy as np
import ray

import vorn

from ._manifest import ordinals_below, sha256_of

_NO_SKIPS = (np.empty(0, dtype=np.int64),) * 3
# vorn numbers at most 2^32 - 1 rows: a larger ordinal is never stored (and
# adding the skipped slots to it cannot overflow int64).
_MAX_ORDINAL = 2**32


def _as_rows(a, dtype):
    """A C-contiguous array of dtype; arrays from Ray's object store are
    read-only views, which vorn reads in place without a copy."""
    return np.ascontiguousarray(a, dtype=dtype)


def metric_name(index):
    """The index's metric by its lower-case name ("l2", "ip" or "cosine"), as
    the manifest records it."""
    return index.metric.name.lower()


def apply_settings(index, settings):
    """Settings that the index file does not hold (see ShardedIndex)."""
    ivf = index.base if isinstance(index, vorn.RefineIndex) else index
    if isinstance(ivf, vorn.IVFIndex) and "precomputed_tables" in settings:
        ivf.precomputed_tables = settings["precomputed_tables"]


class _Refused(Exception):
    """A shard file that must not be loaded; the message says why."""


def _read_index(path, expect):
    """The index in the file at path, after checking its size and SHA-256
    against expect ({"bytes", "sha256"}, either may be None). The file is
    mapped once: the bytes hashed are the bytes loaded."""
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if expect.get("bytes") is not None and size != expect["bytes"]:
            raise _Refused(f"{size} bytes, the manifest says {expect['bytes']}")
        if expect.get("sha256") is None or size == 0:
            return vorn.load(path)
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            digest = sha256_of(data)
            if digest != expect["sha256"]:
                raise _Refused(f"its SHA-256 is {digest}, the manifest says {expect['sha256']}")
            return vorn.deserialize(data)


class Shard:
    def __init__(self, shard, num_shards):
        """Holds no index yet: the driver waits for the actor to be placed
        (with its timeout), then calls open()."""
        self.shard = shard
        self.num_shards = num_shards
        self.index = None
        self.sequential = False
        self._issued = 0  # ordinals issued to this shard (sequential)
        self._skips = _NO_SKIPS  # (ordinals, skipped slots up to each, local slot of each ordinal)
        # Adds arrive one at a time from the driver; the lock keeps the
        # sequential counter right even if they did not.
        self._add_lock = threading.Lock()
        # vorn filtered views of this shard's index, by the driver's view
        # token, so that each keeps its slot filters between queries.
        self._views = collections.OrderedDict()
        self._views_lock = threading.Lock()

    def open(self, source, settings, threads, issued=0, skipped=(), next_id=0, expect=None):
        """source: the template's bytes, or the path of this shard's saved
        file; issued / skipped: that source's ordinals issued and skipped
        slots (0 and none for the template); next_id: the driver's next id
        now (larger than the source's after a restart from an older save);
        expect: the file's {"bytes", "sha256"} from the manifest. Returns
        info(), or {"error": why} for a file that cannot be loaded."""
        vorn.set_num_threads(threads)
        if isinstance(source, (bytes, bytearray, memoryview)):
            index = vorn.deserialize(source)
        else:
            try:
                index = _read_index(os.fspath(source), expect or {})
            except (_Refused, OSError, ValueError, RuntimeError) as e:
                return {"error": str(e)}
        apply_settings(index, settings)
        self.index = index
        self.sequential = not index.custom_ids
        self._issued = issued
        self._set_skips([tuple(p) for p in skipped])
        self.pad_to(next_id)
        return self.info()

    # ---- ids ------------------------------------------------------------------
    def _set_skips(self, pairs):
        """pairs: (ordinal, slots skipped just below it), ordinals increasing."""
        if not pairs:
            self._skips = _NO_SKIPS
            return
        at = np.array([p[0] for p in pairs], dtype=np.int64)
        total = np.cumsum([p[1] for p in pairs], dtype=np.int64)
        self._skips = (at, total, at + total)

    def _skipped_pairs(self):
        at, total, _ = self._skips
        return [[int(a), int(c)] for a, c in zip(at, np.diff(total, prepend=0))]

    def _slots(self):
        """Local slots used: ordinals issued plus slots skipped."""
        total = self._skips[1]
        return self._issued + (int(total[-1]) if len(total) else 0)

    def _to_local(self, ids):
        ids = np.asarray(ids, dtype=np.int64)
        if not self.sequential:
            return ids
        ordinal = (ids - self.shard) // self.num_shards
        mine = (ids >= 0) & (ids % self.num_shards == self.shard) & (ordinal < _MAX_ORDINAL)
        at, total, _ = self._skips
        if len(at):
            k = np.searchsorted(at, ordinal, side="right") - 1
            ordinal = ordinal + np.where(k >= 0, total[np.maximum(k, 0)], 0)
        return np.where(mine, ordinal, -1)

    def _to_global(self, ids):
        if not self.sequential:
            return ids
        ordinal = ids
        _, total, starts = self._skips
        if len(starts):
            k = np.searchsorted(starts, ids, side="right") - 1
            ordinal = ids - np.where(k >= 0, total[np.maximum(k, 0)], 0)
        return np.where(ids >= 0, ordinal * self.num_shards + self.shard, -1)

    def pad_to(self, next_id):
        """Burns the global ids issued after the save this shard was loaded
        from (those vectors were lost with the shard), so that later ids map
        to the right local slots: zero rows are added and removed at once."""
        if not self.sequential:
            return
        end = ordinals_below(next_id, self.shard, self.num_shards)
        if end > self._issued:
            first, count = self._slots(), end - self._issued
            self.index.add(np.zeros((count, self.index.dim()), dtype=np.float32))
            self.index.remove(np.arange(first, first + count, dtype=np.int64))
            self._issued = end

    # ---- calls from the driver -------------------------------------------------
    def info(self):
        index = self.index
        return {"kind": type(index).__name__, "dim": index.dim(), "size": index.size(),
                "custom_ids": index.custom_ids, "metric": metric_name(index),
                "k_factor": index.k_factor if isinstance(index, vorn.RefineIndex) else None}

    def size(self):
        return self.index.size()

    def check_new_ids(self, parts):
        """The first reason the custom ids of these parts (lists of ids, or
        references to (ids, rows) parts) cannot be added, or None."""
        ids = [np.asarray(ray.get(p)[0] if isinstance(p, ray.ObjectRef) else p, dtype=np.int64) for p in parts]
        ids = np.concatenate(ids) if ids else np.empty(0, dtype=np.int64)
        uniq, counts = np.unique(ids, return_counts=True)
        if np.any(counts > 1):
            return f"duplicate id {int(uniq[np.argmax(counts > 1)])} in this batch"
        present = self.index.contains(ids)
        if np.any(present):
            return f"id {int(ids[np.argmax(present)])} is already in the index"
        return None

    def add(self, ids, rows):
        with self._add_lock:
            return self._add(ids, rows)

    def _add(self, ids, rows):
        rows = _as_rows(rows, np.float32)
        ids = np.asarray(ids, dtype=np.int64)
        if self.sequential:
            expected = self._issued * self.num_shards + self.shard
            if len(ids) and ids[0] != expected:  # the driver's invariant, checked before any change
                raise RuntimeError(f"shard {self.shard}: ids out of order (got {ids[0]}, expected {expected})")
            self.index.add(rows)
            self._issued += len(ids)
        else:
            self.index.add(rows, ids=ids)
        return len(ids)

    def add_parts(self, parts):
        """Parts (references to (ids, rows)) in id order, fetched here from
        the object store, never through the driver. All or nothing: parts
        already added are taken back if a later one fails."""
        with self._add_lock:
            done = []
            try:
                for p in parts:
                    ids, rows = ray.get(p)
                    self._add(ids, rows)
                    done.append(np.asarray(ids, dtype=np.int64))
            except BaseException:
                added = np.concatenate(done) if done else np.empty(0, dtype=np.int64)
                if len(added):
                    self._take_back(added[0] if self.sequential else added, len(added))
                raise
            return sum(len(ids) for ids in done)

    def take_back(self, first, count):
        """Takes back this shard's part of an add that failed elsewhere:
        sequential ids first, first + N, ... (count of them), or the custom
        ids `first` (an array, or references to (ids, rows) parts; count is
        unused). Leaves the shard answering, numbering and saving as before
        the add. Returns how many rows were taken back (0 if the add never
        reached this shard)."""
        with self._add_lock:
            if not self.sequential and isinstance(first, list):
                first = [np.asarray(ray.get(p)[0], dtype=np.int64) for p in first]
                first = np.concatenate(first) if first else np.empty(0, dtype=np.int64)
            return self._take_back(first, count)

    def _take_back(self, first, count):
        if not self.sequential:
            return self.index.remove(np.asarray(first, dtype=np.int64))
        ordinal = (int(first) - self.shard) // self.num_shards
        if self._issued == ordinal:
            return 0
        if self._issued != ordinal + count:
            raise RuntimeError(f"shard {self.shard}: cannot take back {count} ids from {first}: "
                               f"{self._issued} ids were issued to it")
        local = self._slots() - count
        self.index.remove(np.arange(local, local + count, dtype=np.int64))
        # The removed slots stay used in vorn's numbering: the ordinals go
        # back, their slots are skipped.
        pairs = [tuple(p) for p in self._skipped_pairs()]
        if pairs and pairs[-1][0] == ordinal:
            pairs[-1] = (ordinal, pairs[-1][1] + count)
        else:
            pairs.append((ordinal, count))
        self._set_skips(pairs)
        self._issued = ordinal
        with self._views_lock:
            self._views.clear()  # their filters were mapped with the old skips
        return count

    def remove(self, ids):
        local = self._to_local(ids)
        return self.index.remove(local[local >= 0])

    def contains(self, ids):
        local = self._to_local(ids)
        found = np.zeros(len(local), dtype=bool)
        ok = local >= 0
        found[ok] = self.index.contains(local[ok])
        return found

    def get(self, ids):
        ids = np.asarray(ids, dtype=np.int64)
        try:
            return self.index.get(self._to_local(ids))
        except ValueError:
            # The index names the local id; name the caller's global one.
            missing = ids[~self.contains(ids)]
            if len(missing) == 0:
                raise
            raise ValueError(f"id {int(missing[0])} is not in the index") from None

    def compact(self):
        # Compaction keeps every id, so the local/global id arithmetic holds.
        self.index.compact()

    # ---- filtered queries ------------------------------------------------------------
    MAX_VIEWS = 16

    def _local_filter(self, ids):
        local = self._to_local(ids)
        return local[local >= 0]

    def _view(self, token, deny, part):
        """The view of the driver's view `token`: part holds this shard's global
        ids of the filter (an array, or a list with one array per query row)."""
        with self._views_lock:
            view = self._views.get(token)
            if view is not None:
                self._views.move_to_end(token)
                return view
        local = [self._local_filter(p) for p in part] if isinstance(part, list) else self._local_filter(part)
        view = self.index.filtered(**{"deny" if deny else "allow": local})
        with self._views_lock:
            self._views[token] = view
            while len(self._views) > self.MAX_VIEWS:
                self._views.popitem(last=False)
        return view

    def filtered_batch_query(self, token, deny, part, queries, k):
        ids, dists = self._view(token, deny, part).batch_query(_as_rows(queries, np.float32), k)
        return self._to_global(ids), dists

    def filtered_batch_query_base(self, token, deny, part, queries, fetch):
        ids, dists = self._view(token, deny, part).batch_query_base(_as_rows(queries, np.float32), fetch)
        return self._to_global(ids), dists

    def batch_query(self, queries, k):
        ids, dists = self.index.batch_query(_as_rows(queries, np.float32), k)
        return self._to_global(ids), dists

    def batch_query_base(self, queries, fetch):
        ids, dists = self.index.batch_query_base(_as_rows(queries, np.float32), fetch)
        return self._to_global(ids), dists

    def batch_rerank(self, queries, ids, k):
        local = np.ascontiguousarray(self._to_local(ids))
        out, dists = self.index.batch_rerank(_as_rows(queries, np.float32), local, k)
        return self._to_global(out), dists

    def save(self, path):
        """Saves the index and returns the manifest's entry for it: live
        count, byte size and SHA-256 of the file (read back once), and the
        sequential state the file alone does not hold."""
        path = os.fspath(path)
        self.index.save(path)
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            digest, nbytes = sha256_of(data), len(data)
        return {"size": self.index.size(), "bytes": nbytes, "sha256": digest,
                "issued": self._issued if self.sequential else None,
                "skipped": self._skipped_pairs() if self.sequential else []}

    def ping(self):
        return self.shard
