import math

import numpy as np
import pytest

import _vantrel as vt


@pytest.fixture
def nx():
    return pytest.importorskip("networkx")


def random_corr(n, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(3 * n, n)) + rng.normal(size=(3 * n, 1))
    return np.corrcoef(x.T)


@pytest.mark.parametrize("n, seed, thr", [(8, 1, 0.3), (12, 2, 0.4), (15, 3, 0.45), (10, 4, 0.6)])
def test_centralities_and_mst_match_networkx(n, seed, thr, nx):
    c = random_corr(n, seed)
    names = [f"n{i}" for i in range(n)]
    g = vt.build_correlation_graph(c.tolist(), names, thr)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    G.add_edges_from((i, j) for i in range(n) for j in range(i + 1, n) if abs(c[i, j]) >= thr)
    bc = nx.betweenness_centrality(G, normalized=True)
    cc = nx.closeness_centrality(G, wf_improved=False)
    for i, node in enumerate(g.nodes):
        assert node.name == names[i]
        assert node.degree == G.degree[i]
        assert node.betweenness == pytest.approx(bc[i], abs=1e-12)
        assert node.closeness == pytest.approx(cc[i], abs=1e-12)
    assert [(e.source, e.target) for e in g.edges] == [(names[i], names[j]) for i, j in sorted(G.edges())]
    assert g.density == pytest.approx(nx.density(G))
    K = nx.Graph()
    for i in range(n):
        for j in range(i + 1, n):
            K.add_edge(i, j, weight=math.sqrt(2 * (1 - c[i, j])))
    T = nx.minimum_spanning_tree(K, algorithm="kruskal")
    ours = {frozenset((e.source, e.target)) for e in g.mst_edges}
    assert ours == {frozenset((names[i], names[j])) for i, j in T.edges()}
    for e in g.mst_edges:
        assert e.weight == c[names.index(e.source), names.index(e.target)]
    assert [(e.source, e.target) for e in vt.minimum_spanning_tree(c.tolist(), names)] == [
        (e.source, e.target) for e in g.mst_edges
    ]
    # communities partition the nodes and their modularities add up to the partition's
    W = np.where(np.abs(c) >= thr, np.abs(c), 0.0)
    np.fill_diagonal(W, 0.0)
    members = [set(cm.members) for cm in g.communities]
    assert sorted(x for m in members for x in m) == sorted(names)
    if W.sum() > 0:
        H = nx.from_numpy_array(W)
        parts = [{names.index(x) for x in m} for m in members]
        assert sum(cm.modularity for cm in g.communities) == pytest.approx(nx.community.modularity(H, parts), abs=1e-12)


def test_path_graph_and_reprs():
    c = [[1, 0.9, 0.1], [0.9, 1, 0.8], [0.1, 0.8, 1]]
    g = vt.build_correlation_graph(c, ["a", "b", "c"], 0.5)
    assert [(n.betweenness, n.closeness) for n in g.nodes] == [(0.0, pytest.approx(2 / 3)), (1.0, 1.0), (0.0, pytest.approx(2 / 3))]
    assert repr(g.nodes[1]) == "GraphNode('b', degree=2, betweenness=1.0000, closeness=1.0000)"
    assert repr(g.edges[0]) == "GraphEdge('a' -> 'b', weight=0.9000)"
    assert repr(g) == "MarketGraph(nodes=3, edges=2, communities=1, density=0.6667)"
    assert g.mst_edges[0].weight == 0.9  # correlation, not distance


@pytest.mark.parametrize(
    "thr, density",
    [(0.0, 1.0), (-0.5, 1 / 3), (0.5, 1 / 3), (2.0, 0.0), (0.6, 1 / 3), (float("nan"), 0.0)],
)
def test_thresholds(thr, density):
    c = [[1, 0.6, -0.2], [0.6, 1, 0.1], [-0.2, 0.1, 1]]
    assert vt.build_correlation_graph(c, ["a", "b", "c"], thr).density == pytest.approx(density)


def test_negative_edge_and_isolated_nodes():
    c = [[1, -0.9, 0.0, 0.0], [-0.9, 1, 0.0, 0.0], [0.0, 0.0, 1, 0.0], [0.0, 0.0, 0.0, 1]]
    g = vt.build_correlation_graph(c, list("abcd"), 0.5)
    assert g.edges[0].weight == -0.9
    assert [n.closeness for n in g.nodes] == [1.0, 1.0, 0.0, 0.0]
    assert [cm.members for cm in g.communities] == [["a", "b"], ["c"], ["d"]]
    # equal correlations -> the star around node 0
    eq = [[1.0 if i == j else 0.3 for j in range(4)] for i in range(4)]
    assert [(e.source, e.target) for e in vt.minimum_spanning_tree(eq, list("abcd"))] == [("a", "b"), ("a", "c"), ("a", "d")]


def test_empty_and_single():
    g = vt.build_correlation_graph([[1.0, 2.0]], [], 0.5)
    assert (g.nodes, g.edges, g.communities, g.mst_edges, g.density) == ([], [], [], [], 0.0)
    assert vt.minimum_spanning_tree([[1.0]], []) == []
    g = vt.build_correlation_graph([[1.0]], ["x"], 0.5)
    assert (g.nodes[0].degree, g.nodes[0].betweenness, g.nodes[0].closeness) == (0, 0.0, 0.0)
    assert repr(g.communities[0]) == 'Community(id=0, members=["x"], modularity=0.0000)'
    assert g.mst_edges == [] and g.density == 0.0


def test_mst_nan_handling():
    c = [[1, float("nan"), 0.1], [float("nan"), 1, 0.2], [0.1, 0.2, float("nan")]]
    t = vt.minimum_spanning_tree(c, ["a", "b", "c"])
    assert (t[0].source, t[0].target, t[0].weight) == ("a", "b", 0.0)


@pytest.mark.parametrize(
    "c, names, msg",
    [
        ([[1, 0, 0]] * 3, ["a", "b"], "correlation matrix has 3 rows, expected 2"),
        ([[1, 0], [0]], ["a", "b"], "correlation matrix row 1 has 1 columns, expected 2"),
        ([[1, 0], [0, float("nan")]], ["a", "b"], "corr_matrix[1][1] is not finite"),
    ],
)
def test_graph_validation(c, names, msg):
    with pytest.raises(ValueError) as e:
        vt.build_correlation_graph(c, names, 0.5)
    assert str(e.value) == msg


def test_mst_validation():
    with pytest.raises(ValueError, match="^correlation matrix rows must match names length$"):
        vt.minimum_spanning_tree([[1, 0, 0]] * 3, ["a", "b"])
    with pytest.raises(ValueError, match="^correlation matrix row 0 has incorrect length$"):
        vt.minimum_spanning_tree([[1], [0, 1]], ["a", "b"])
    with pytest.raises(TypeError, match="argument 'names'"):
        vt.minimum_spanning_tree([[1.0]], [1])


def block(n1, n2, w=1.0):
    n = n1 + n2
    a = np.zeros((n, n))
    a[:n1, :n1] = w
    a[n1:, n1:] = w
    np.fill_diagonal(a, 0.0)
    return a


def test_detect_communities():
    names = list("abcdef")
    out = vt.detect_communities(block(3, 3).tolist(), names)
    assert [(c.id, c.members) for c in out] == [(0, ["a", "b", "c"]), (1, ["d", "e", "f"])]
    # by hand: M = 12, every k = 2, each clique gives (6 - 9 * 4 / 12) / 12 = 0.25
    assert [c.modularity for c in out] == pytest.approx([0.25, 0.25])
    # nodes 0 and 2 together, 1 apart
    a = np.zeros((3, 3))
    a[0, 2] = a[2, 0] = 1.0
    out = vt.detect_communities(a.tolist(), ["x", "y", "z"])
    assert [(c.id, c.members) for c in out] == [(0, ["x", "z"]), (1, ["y"])]
    zero = vt.detect_communities(np.zeros((3, 3)).tolist(), ["x", "y", "z"])
    assert [(c.members, c.modularity) for c in zero] == [(["x"], 0.0), (["y"], 0.0), (["z"], 0.0)]
    assert vt.detect_communities([], []) == []
    assert repr(vt.detect_communities([[0.0]], ['q"\\\n'])[0]) == 'Community(id=0, members=["q\\"\\\\\\n"], modularity=0.0000)'
    # control characters of both blocks are escaped; other text is kept as it is
    names = ["a\x01\x7f", "b\x85\x9f\u00e9"]
    got = [repr(c) for c in vt.detect_communities([[0.0, 0.0], [0.0, 0.0]], names)]
    assert got == [
        'Community(id=0, members=["a\\u{1}\\u{7f}"], modularity=0.0000)',
        'Community(id=1, members=["b\\u{85}\\u{9f}\u00e9"], modularity=0.0000)',
    ]


@pytest.mark.parametrize(
    "a, msg",
    [
        ([[0.0, 1.0]], "adjacency matrix rows must match names length"),
        ([[0.0, 1.0], [1.0]], "adjacency matrix row 1 has incorrect length"),
        ([[0.0, float("inf")], [1.0, 0.0]], "adj_matrix[0][1] is not finite"),
    ],
)
def test_community_validation(a, msg):
    with pytest.raises(ValueError) as e:
        vt.detect_communities(a, ["a", "b"])
    assert str(e.value) == msg


def test_contagion():
    chain = [[0, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0]]
    assert vt.contagion_risk(chain, ["a", "b", "c"], "a", 1.0) == [("a", 1.25), ("b", 0.625), ("c", 0.25)]
    assert vt.contagion_risk(chain, ["a", "b", "c"], "a", 3.0) == [("a", 1.25), ("b", 0.625), ("c", 0.25)]
    assert vt.contagion_risk(chain, ["a", "b", "c"], "b", 0.0) == [("b", 1.0), ("a", 0.0), ("c", 0.0)]
    assert vt.contagion_risk(chain, ["a", "b", "a"], "a", 1.0)[0][1] == 1.25  # first occurrence
    # a NaN decay stays NaN: every reached node, the shocked one included once the
    # shock comes back to it, ends at 0.0; a node reached by no edge keeps its value
    assert vt.contagion_risk(chain, ["a", "b", "c"], "a", float("nan")) == [("a", 0.0), ("b", 0.0), ("c", 0.0)]
    one_way = [[0, 0.5, 0], [0, 0, 0.5], [0, 0, 0]]
    assert vt.contagion_risk(one_way, ["a", "b", "c"], "a", float("nan")) == [("a", 1.0), ("b", 0.0), ("c", 0.0)]
    tiny = [[0, 1e-6, 0], [1e-6, 0, 1e-6], [0, 1e-6, 0]]
    assert dict(vt.contagion_risk(tiny, ["a", "b", "c"], "a", 1.0))["c"] == 0.0  # 1e-12 < 1e-10 stops
    assert vt.contagion_risk([], [], "zzz", 0.5) == []
    with pytest.raises(ValueError, match="^shock_node 'zzz' not found in names$"):
        vt.contagion_risk(chain, ["a", "b", "c"], "zzz", 0.5)
    with pytest.raises(ValueError, match="^adjacency matrix rows must match names length$"):
        vt.contagion_risk(chain[:2], ["a", "b", "c"], "a", 0.5)
    with pytest.raises(ValueError, match="^adjacency matrix row 2 has incorrect length$"):
        vt.contagion_risk([chain[0], chain[1], [0.0]], ["a", "b", "c"], "a", 0.5)
