"""numpy arrays (and other buffers of doubles) as float lists, float rows and design matrices.

A float64 array is read from its buffer; any other sequence, arrays of other dtypes
included, item by item as before. Either way an argument must give the very values (and
errors) that the same elements given one by one give: the expected values here are
numpy's own elements as Python floats, and the expected errors those of the item path fed
the same elements (`list(a)`, a list of numpy scalars or sub-arrays).
"""
import array
import math
import struct
import warnings

import pytest

np = pytest.importorskip("numpy")

import _vantrel as vt  # noqa: E402
import _vantrel_testing as vth  # noqa: E402

PROBE = vth.CallProbe()

_PAYLOAD_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8000000000123))[0]
SPECIALS = np.array([-0.0, 0.0, math.inf, -math.inf, math.nan, _PAYLOAD_NAN, 5e-324, -1.7976931348623157e308, 0.1])


def bits(values):
    return [struct.pack("<d", float(v)) for v in values]


def unaligned(a):
    """The same values at an odd address."""
    raw = bytearray(a.nbytes + 1)
    out = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    return out


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


VALUES = np.arange(24, dtype=float) * 0.75 - 3.0
MATRIX = np.arange(1, 25, dtype=float).reshape(4, 6) / 7.0


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(SPECIALS, id="contiguous, every special value"),
        pytest.param(VALUES[::2], id="strided"),
        pytest.param(VALUES[::-3], id="negative stride"),
        pytest.param(MATRIX[:, 2], id="a column of a C matrix"),
        pytest.param(np.asfortranarray(MATRIX)[1], id="a row of a Fortran matrix"),
        pytest.param(read_only(VALUES), id="read-only"),
        pytest.param(unaligned(SPECIALS), id="unaligned"),
        pytest.param(np.zeros(0), id="empty"),
        pytest.param(VALUES.astype(">f8"), id="big-endian (item path)"),
        pytest.param(np.arange(5), id="int64 (item path)"),
        pytest.param(np.arange(5, dtype=np.float32) / 3, id="float32 (item path)"),
        pytest.param(np.array([True, False]), id="bool (item path)"),
        pytest.param(np.array([1.5, 2, 2**60], dtype=object), id="objects (item path)"),
        pytest.param(array.array("d", [1.5, -0.0, math.nan]), id="array.array of doubles"),
        pytest.param(memoryview(array.array("d", [2.5, 4.0])), id="memoryview of doubles"),
        pytest.param(array.array("i", [1, -2]), id="array.array of ints (item path)"),
    ],
)
def test_float_lists_from_arrays_read_the_elements(values):
    expected = [float(x) for x in values]
    assert bits(PROBE.floats(values)) == bits(expected)


def item_path_error(elements):
    """The error the item path gives for these elements, with its argument prefix."""
    with pytest.raises(Exception) as e:
        PROBE.floats(list(elements))
    return e.type, str(e.value)


@pytest.mark.parametrize(
    "values",
    [
        pytest.param(np.array(["1.5"]), id="strings"),
        pytest.param(np.array([1.5, "x"], dtype=object), id="an object that is no number"),
        pytest.param(MATRIX, id="2-D where a list is expected"),
    ],
)
def test_float_list_refusals_are_the_item_paths(values):
    with pytest.raises(Exception) as e:
        PROBE.floats(values)
    assert (e.type, str(e.value)) == item_path_error(values)
    assert str(e.value).startswith("argument 'values': ")


def test_zero_dimensional_array_is_refused_as_a_scalar_is_iterated():
    a = np.array(2.5)
    with pytest.raises(TypeError) as numpy_error:
        iter(a)
    with pytest.raises(TypeError) as e:
        PROBE.floats(a)
    assert str(e.value) == "argument 'values': " + str(numpy_error.value)


@pytest.mark.parametrize(
    "rows",
    [
        pytest.param(MATRIX, id="C order"),
        pytest.param(np.asfortranarray(MATRIX), id="Fortran order"),
        pytest.param(MATRIX.T, id="transposed"),
        pytest.param(MATRIX[::2, ::-3], id="strided, negative stride"),
        pytest.param(read_only(MATRIX), id="read-only"),
        pytest.param(unaligned(MATRIX), id="unaligned"),
        pytest.param(np.where(np.eye(3) > 0, math.nan, -0.0), id="NaN and -0.0"),
        pytest.param(np.zeros((0, 3)), id="no rows"),
        pytest.param(np.zeros((3, 0)), id="empty rows"),
        pytest.param(list(MATRIX), id="a list of 1-D arrays"),
        pytest.param(tuple(MATRIX[:, ::2]), id="a tuple of strided rows"),
        pytest.param([MATRIX[0], MATRIX[1, :2]], id="rows of different lengths"),
        pytest.param(np.eye(3, dtype=int), id="int64 (item path)"),
        pytest.param(MATRIX.astype(np.float32), id="float32 (item path)"),
    ],
)
def test_float_rows_from_arrays_read_the_elements(rows):
    expected = [[float(x) for x in r] for r in rows]
    got = PROBE.rows(rows)
    assert [bits(r) for r in got] == [bits(r) for r in expected]


@pytest.mark.parametrize(
    "x",
    [
        pytest.param(MATRIX, id="C order"),
        pytest.param(np.asfortranarray(MATRIX), id="Fortran order"),
        pytest.param(MATRIX.T, id="transposed"),
        pytest.param(MATRIX[::-1, 1::2], id="strided, negative stride"),
        pytest.param(unaligned(np.asfortranarray(MATRIX)), id="unaligned"),
        pytest.param(list(MATRIX), id="a list of 1-D arrays"),
        pytest.param(np.zeros((3, 0)), id="empty rows"),
        pytest.param(np.eye(2, dtype=bool), id="bool (item path)"),
    ],
)
def test_design_matrices_from_arrays_read_the_elements(x):
    expected = [[float(v) for v in r] for r in x]
    rows, cols, ragged, values = PROBE.columns(x)
    assert (rows, cols, ragged) == (len(expected), len(expected[0]), False)
    assert [bits(r) for r in values] == [bits(r) for r in expected]


def test_design_matrix_edge_shapes_read_as_their_lists():
    assert PROBE.columns(np.zeros((0, 4))) == PROBE.columns([]) == (0, 0, False, [])
    ragged = [np.ones(3), np.ones(2)]
    assert PROBE.columns(ragged) == PROBE.columns([[1.0] * 3, [1.0] * 2]) == (2, 3, True, [])


@pytest.mark.parametrize("call", [PROBE.rows, PROBE.columns])
@pytest.mark.parametrize(
    "value",
    [
        pytest.param(VALUES, id="1-D where rows are expected"),
        pytest.param(np.zeros((2, 2, 2)), id="3-D"),
        pytest.param(np.array([["a", "b"]]), id="strings"),
    ],
)
def test_row_refusals_are_the_item_paths(call, value):
    with pytest.raises(Exception) as from_array:
        call(value)
    with pytest.raises(Exception) as from_items:
        call(list(value))
    assert (from_array.type, str(from_array.value)) == (from_items.type, str(from_items.value))


def random_cov(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(3 * n, n)) + rng.normal(size=(3 * n, 1))
    return np.cov(x.T)


@pytest.mark.parametrize("layout", [np.ascontiguousarray, np.asfortranarray, lambda c: c.T.copy().T,
                                    lambda c: np.repeat(np.repeat(c, 2, 0), 2, 1)[::2, ::2]])
def test_models_give_the_same_results_from_arrays_and_lists(layout):
    c = random_cov(30, 1)
    a, listed = vt.hrp_weights(layout(c)), vt.hrp_weights(c.tolist())
    assert (a.weights, a.sorted_indices, a.linkage) == (listed.weights, listed.sorted_indices, listed.linkage)

    rng = np.random.default_rng(2)
    x = rng.normal(size=(200, 6))
    y = x @ rng.normal(size=6) + rng.normal(size=200)
    fit_a, fit_l = vt.elastic_net_fit(layout(x), y, 0.05, 0.5), vt.elastic_net_fit(x.tolist(), y.tolist(), 0.05, 0.5)
    assert (fit_a.coefficients, fit_a.intercept) == (fit_l.coefficients, fit_l.intercept)

    ticks = np.column_stack([np.arange(500.0), 100 + np.cumsum(rng.normal(0, 0.1, 500)), rng.exponential(2.0, 500)])
    cols = layout(ticks)
    from_arrays = vt.dollar_bars(cols[:, 0], cols[:, 1], cols[:, 2], 5000.0)
    from_lists = vt.dollar_bars(*(ticks.T.tolist()), 5000.0)
    assert [repr(b) for b in from_arrays] == [repr(b) for b in from_lists] and len(from_lists) > 5


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: vt.hrp_weights(np.ones(3)), "covariance"),
        (lambda: vt.hrp_weights(np.ones((2, 2, 2))), "covariance"),
        (lambda: vt.elastic_net_fit(np.ones(4), [1.0] * 4), "x"),
        (lambda: vt.elastic_net_fit(np.ones((4, 2)), np.ones((4, 1))), "y"),
        (lambda: vt.dollar_bars(np.ones((3, 2)), [1.0] * 3, [1.0] * 3, 1.0), "timestamps"),
        (lambda: vt.dollar_bars([1.0] * 3, np.array(1.0), [1.0] * 3, 1.0), "prices"),
    ],
)
def test_arrays_of_the_wrong_shape_are_refused_naming_the_argument(call, name):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a 1-element array read as a scalar would warn
        with pytest.raises(TypeError) as e:
            call()
    assert str(e.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize(
    "cov, message",
    [
        (np.array([[math.nan, 0.0], [0.0, 1.0]]), "diagonal element [0][0] is not finite"),
        (np.eye(3)[:2], "matrix must be square: row 0 has length 3 but expected 2"),
        (np.zeros((0, 0)), "matrix must not be empty"),
    ],
)
def test_array_values_are_checked_as_list_values(cov, message):
    for given in (cov, cov.tolist()):
        with pytest.raises(ValueError) as e:
            vt.hrp_weights(given)
        assert str(e.value) == message


class NoItems(np.ndarray):
    """An array that refuses to be read item by item."""

    def __iter__(self):
        raise AssertionError("read item by item")

    def __getitem__(self, i):
        raise AssertionError("read item by item")


@pytest.mark.parametrize(
    "call, value",
    [
        (PROBE.floats, VALUES[::3]),
        (PROBE.rows, MATRIX.T),
        (PROBE.columns, MATRIX[::-1]),
    ],
)
def test_float64_arrays_are_read_from_their_buffer(call, value):
    expected = call(value.tolist())
    assert call(value.view(NoItems)) == expected
    with pytest.raises(AssertionError, match="read item by item"):
        call(value.astype(np.float32).view(NoItems))
