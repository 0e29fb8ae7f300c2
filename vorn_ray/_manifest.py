"""The manifest of a saved ShardedIndex: writing it, and reading it back
only once every field has been checked.

A directory written by save() holds one file per shard and manifest.json,
which records the index's shape (kind, dimension, id mode, metric, routing,
shard count, next sequential id) and, per shard, its file with the file's byte
size and SHA-256, its live count and, for a shard of a sequential-id index,
how many of its ids were issued and which local slots rolled-back adds
skipped (see _shard.py). load() trusts nothing in it: types and ranges,
file names (plain names, each tied to its position by its name), next_id
against every shard's issued ids and the files' sizes are checked here,
before any actor starts; each shard's actor checks its file's SHA-256 as it
reads it.

Format version 1 (the previous release) recorded no checksums, issued
counts or skipped slots. It still loads: its shards are sequential from
their first slot with every id below next_id issued (that release's own
invariant), and its files are checked by name and byte size only. save()
always writes version 2. The metric field came later within version 2:
manifests without it are of indexes from before metrics, all L2.
"""
from __future__ import annotations

import hashlib
import json
import os
import re

MANIFEST_NAME = "manifest.json"
FORMAT = "vorn-sharded"
FORMAT_VERSION = 2
READABLE_VERSIONS = (1, 2)
ROUTING = "id % num_shards"
KINDS = ("FlatIndex", "IVFIndex", "RefineIndex", "HNSWIndex")
METRICS = ("l2", "ip", "cosine")  # vorn.Metric's members by lower-case name
SETTINGS = {"precomputed_tables": bool}

_INT64_MAX = 2**63 - 1
_MAX_SLOTS = 2**32 - 1  # rows one vorn index can number
_SHA256 = re.compile(r"[0-9a-f]{64}")


def shard_file(shard, num_shards):
    return f"shard-{shard:05d}-of-{num_shards:05d}.vorn"


def ordinals_below(next_id, shard, num_shards):
    """How many ids of shard's residue class (shard, shard + N, ...) lie
    below next_id."""
    return max(0, -(-(next_id - shard) // num_shards))


def fsync_dir(directory):
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write_manifest(directory, manifest):
    """manifest.json through a temporary file, fsync and rename."""
    path = os.path.join(directory, MANIFEST_NAME)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    fsync_dir(directory)


def remove_manifest(directory):
    path = os.path.join(directory, MANIFEST_NAME)
    if os.path.exists(path):
        os.remove(path)
        fsync_dir(directory)


class _Checker:
    """Field checks that name the field in their error."""

    def __init__(self, path):
        self.path = path

    def fail(self, field, problem):
        raise RuntimeError(f"{self.path}: field {field!r} {problem}")

    def get(self, obj, key, field):
        if key not in obj:
            self.fail(field, "is missing")
        return obj[key]

    def integer(self, value, field, low=0, high=_INT64_MAX):
        if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
            self.fail(field, f"must be an integer in [{low}, {high}], got {value!r}")
        return value


def read_manifest(directory):
    """The manifest of directory, every field checked (RuntimeError naming
    the first bad one), with "metric" filled in where absent ("l2") and each
    shard entry completed to the current format: {"file", "size", "bytes",
    "sha256" (None for version 1), "issued" (None for custom ids),
    "skipped"}."""
    path = os.path.join(directory, MANIFEST_NAME)
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise RuntimeError(f"{directory} has no {MANIFEST_NAME}: not a saved ShardedIndex, "
                           f"or its save did not finish") from None
    except (OSError, ValueError) as e:
        raise RuntimeError(f"cannot read {path}: {e}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise RuntimeError(f"{path} is not a ShardedIndex manifest")
    for key in ("format_version", "kind", "dim", "custom_ids", "k_factor", "settings", "num_shards", "routing",
                "next_id", "shards"):
        if key not in manifest:
            raise RuntimeError(f"{path} is not a ShardedIndex manifest: field {key!r} is missing")
    version = manifest["format_version"]
    if isinstance(version, bool) or version not in READABLE_VERSIONS:
        raise RuntimeError(f"{path}: unsupported manifest format version {version}")
    if manifest["routing"] != ROUTING:
        raise RuntimeError(f"{path}: unknown routing {manifest['routing']!r}")
    check = _Checker(path)
    if manifest["kind"] not in KINDS:
        check.fail("kind", f"must be one of {', '.join(KINDS)}, got {manifest['kind']!r}")
    check.integer(manifest["dim"], "dim", low=1)
    custom = manifest["custom_ids"]
    if not isinstance(custom, bool):
        check.fail("custom_ids", f"must be true or false, got {custom!r}")
    metric = manifest.setdefault("metric", "l2")
    if not isinstance(metric, str) or metric not in METRICS:
        check.fail("metric", f"must be one of {', '.join(METRICS)}, got {metric!r}")
    if manifest["kind"] == "RefineIndex":
        check.integer(manifest["k_factor"], "k_factor", low=1)
    elif manifest["k_factor"] is not None:
        check.fail("k_factor", f"must be null for a {manifest['kind']}, got {manifest['k_factor']!r}")
    settings = manifest["settings"]
    if not isinstance(settings, dict):
        check.fail("settings", f"must be an object, got {settings!r}")
    for key, value in settings.items():
        if key not in SETTINGS or not isinstance(value, SETTINGS[key]):
            check.fail(f"settings.{key}", f"is not a known setting of its type, got {value!r}")
    n = check.integer(manifest["num_shards"], "num_shards", low=1)
    entries = manifest["shards"]
    if not isinstance(entries, list):
        check.fail("shards", f"must be a list with one entry per shard, got {entries!r}")
    if len(entries) != n:
        raise RuntimeError(f"{path}: num_shards is {n!r} but {len(entries)} shard files are listed")
    next_id = check.integer(manifest["next_id"], "next_id")
    if custom and next_id != 0:
        check.fail("next_id", f"must be 0 for an index with custom ids, got {next_id}")
    manifest["shards"] = [_check_entry(check, directory, version, custom, next_id, n, s, e)
                          for s, e in enumerate(entries)]
    return manifest


def _check_entry(check, directory, version, custom, next_id, n, s, entry):
    where = f"shards[{s}]"
    if not isinstance(entry, dict):
        check.fail(where, f"must be an object, got {entry!r}")
    file = check.get(entry, "file", f"{where}.file")
    if not isinstance(file, str) or os.path.basename(file) != file or file in ("", ".", ".."):
        check.fail(f"{where}.file", f"must be a plain file name inside the directory, got {file!r}")
    if file != shard_file(s, n):
        # Routing sends id g to shard g % num_shards: a file in another
        # position would answer with another shard's ids.
        check.fail(f"{where}.file", f"must be {shard_file(s, n)!r} (shard {s} of {n}), got {file!r}")
    size = check.integer(check.get(entry, "size", f"{where}.size"), f"{where}.size")
    nbytes = check.integer(check.get(entry, "bytes", f"{where}.bytes"), f"{where}.bytes")
    out = {"file": file, "size": size, "bytes": nbytes, "sha256": None, "issued": None, "skipped": []}
    expected_issued = None if custom else ordinals_below(next_id, s, n)
    if version == 1:
        out["issued"] = expected_issued
    else:
        digest = check.get(entry, "sha256", f"{where}.sha256")
        if not isinstance(digest, str) or not _SHA256.fullmatch(digest):
            check.fail(f"{where}.sha256", f"must be 64 lowercase hex digits, got {digest!r}")
        out["sha256"] = digest
        issued = check.get(entry, "issued", f"{where}.issued")
        skipped = check.get(entry, "skipped", f"{where}.skipped")
        if custom:
            if issued is not None:
                check.fail(f"{where}.issued", f"must be null for an index with custom ids, got {issued!r}")
            if skipped != []:
                check.fail(f"{where}.skipped", f"must be empty for an index with custom ids, got {skipped!r}")
        else:
            check.integer(issued, f"{where}.issued")
            if issued != expected_issued:
                # Every id below next_id reached its shard when the index was
                # saved: a lower next_id would hand out stored ids again.
                check.fail("next_id", f"is {next_id}, but shard {s} was issued {issued} ids "
                                      f"(next_id gives it {expected_issued})")
            out["issued"] = issued
            out["skipped"] = _check_skipped(check, f"{where}.skipped", skipped, issued)
    if out["issued"] is not None and size > out["issued"]:
        if version == 1:  # its ids issued follow from next_id alone
            check.fail("next_id", f"is {next_id}, but shard {s} holds {size} vectors (next_id gives it "
                                  f"{out['issued']} ids)")
        check.fail(f"{where}.size", f"is {size}, more than the {out['issued']} ids issued to shard {s}")
    file_path = os.path.join(directory, file)
    try:
        on_disk = os.path.getsize(file_path)
    except OSError:
        raise RuntimeError(f"shard {s} file {file_path} named by the manifest is missing") from None
    if on_disk != nbytes:
        raise RuntimeError(f"shard {s} file {file_path} disagrees with the manifest: {on_disk} bytes, "
                           f"the manifest says {nbytes}")
    return out


def _check_skipped(check, field, skipped, issued):
    """[[ordinal, count], ...]: strictly increasing ordinals <= issued,
    counts >= 1, no more slots in all than one index holds."""
    if not isinstance(skipped, list):
        check.fail(field, f"must be a list of [ordinal, count] pairs, got {skipped!r}")
    out, last = [], -1
    for i, pair in enumerate(skipped):
        if not isinstance(pair, list) or len(pair) != 2:
            check.fail(f"{field}[{i}]", f"must be an [ordinal, count] pair, got {pair!r}")
        ordinal = check.integer(pair[0], f"{field}[{i}][0]", low=last + 1, high=issued)
        count = check.integer(pair[1], f"{field}[{i}][1]", low=1, high=_MAX_SLOTS)
        out.append([ordinal, count])
        last = ordinal
    if issued + sum(c for _, c in out) > _MAX_SLOTS:
        check.fail(field, "holds more slots than one index can")
    return out


def sha256_of(buffer):
    """Hex SHA-256 of a bytes-like object (a shard file mapped in memory)."""
    return hashlib.sha256(buffer).hexdigest()
