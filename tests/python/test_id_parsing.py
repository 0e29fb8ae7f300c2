"""vorn._ids, vorn._filter_ids and vorn._check_filter_rows: the parsers of the
index methods, given to vorn_ray so that it refuses ids and filters exactly
as one index does. They must read what the methods read, raise what they
raise, and refuse the scalars that the methods' signatures keep out."""
import numpy as np
import pytest

import vorn
from support import DIM


@pytest.fixture
def index(data):
    flat = vorn.FlatIndex(DIM)
    flat.add(data[:20])
    return flat


def outcome(call):
    """("ok", value) or (error type, message) of a call."""
    try:
        return "ok", call()
    except (TypeError, ValueError) as e:
        return type(e), str(e)


# (ids, the int64 values they are read as, or None where they are refused)
IDS = [
    ([3, 1, 3], [3, 1, 3]),
    (np.array([2, 0], np.uint8), [2, 0]),
    (np.arange(6)[::2], [0, 2, 4]),
    ([], []),
    ([np.uint64(5), -2], [5, -2]),
    ([2**63 - 1, -2**63], [2**63 - 1, -2**63]),
    ([1.5], None),
    ([True], None),
    (np.array([1.0]), None),
    ("12", None),
    ([2**63], None),
    (np.array([1, 2**63], np.uint64), None),
    ([np.uint64(2**63), -1], None),
    ([[1], [2]], None),
]


def test_ids_are_read_and_refused_as_the_index_methods_do(index):
    for ids, values in IDS:
        got = outcome(lambda: vorn._ids(ids))
        if values is not None:
            assert got[0] == "ok", ids
            assert got[1].dtype == np.int64 and got[1].flags.c_contiguous
            assert got[1].tolist() == values
            assert index.contains(ids).tolist() == [0 <= v < 20 for v in values]
        else:
            for method in (index.contains, index.get, index.remove):
                assert got == outcome(lambda: method(ids)), (ids, method)
    assert index.size() == 20


def test_ids_refuse_scalars(index):
    """The index methods' signatures keep scalars out before parsing; _ids
    sees every object, and refuses each with the parser's own message."""
    for scalar, error in [
        (5, "ids must be one-dimensional"),
        (np.int64(5), "ids must be one-dimensional"),
        (np.array(5), "ids must be one-dimensional"),
        (None, "ids must be integers"),
        (2.5, "ids must be integers"),
    ]:
        assert outcome(lambda: vorn._ids(scalar)) == (TypeError, error), scalar


# (keyword arguments, (deny, per_row, arrays) or None where they are refused)
FILTERS = [
    ({"allow": [4, 2]}, (False, False, [[4, 2]])),
    ({"deny": np.array([1, 7], np.int32)}, (True, False, [[1, 7]])),
    ({"allow": [[1], [2, 3]]}, (False, True, [[1], [2, 3]])),
    ({"deny": np.array([[1, 2], [3, 4]])}, (True, True, [[1, 2], [3, 4]])),
    ({"allow": [np.arange(2), range(3)]}, (False, True, [[0, 1], [0, 1, 2]])),
    ({"allow": []}, (False, False, [[]])),
    ({}, None),
    ({"allow": [1], "deny": [2]}, None),
    ({"allow": [0.5]}, None),
    ({"deny": [[1], 2]}, None),
    ({"allow": "12"}, None),
    ({"deny": np.zeros((1, 1, 1), np.int64)}, None),
    ({"allow": [[1], [2**64]]}, None),
]


def test_filters_are_read_and_refused_as_index_filtered_does(index):
    for kwargs, parsed in FILTERS:
        got = outcome(lambda: vorn._filter_ids(**kwargs))
        if parsed is not None:
            assert got[0] == "ok", kwargs
            deny, per_row, arrays = got[1]
            assert (deny, per_row, [a.tolist() for a in arrays]) == parsed
            assert all(a.dtype == np.int64 for a in arrays)
            assert index.filtered(**kwargs).deny == deny
        else:
            assert got == outcome(lambda: index.filtered(**kwargs)), kwargs


def test_filter_arrays_are_copies():
    ids = np.array([[1, 2], [3, 4]])
    _, _, arrays = vorn._filter_ids(allow=ids)
    ids[:] = 0
    assert [a.tolist() for a in arrays] == [[1, 2], [3, 4]]


def test_row_check_matches_the_views(index, data):
    queries = data[:3]
    for kwargs, per_row, count in [
        ({"allow": [[1], [2]]}, True, 2),
        ({"deny": [[1]]}, True, 1),
        ({"deny": [1, 2]}, False, 1),
    ]:
        view = index.filtered(**kwargs)
        deny = "deny" in kwargs
        for n in range(4):
            expected = outcome(lambda: view.batch_query(queries[:n], 3) and None)
            assert outcome(lambda: vorn._check_filter_rows(deny, per_row, count, n)) == expected, (kwargs, n)
