/*
 * Turns a correlation or adjacency matrix into graph structure and measures. The main builder
 * keeps pairs whose absolute correlation reaches a threshold, then feeds the neighbour lists to
 * the centrality pass and the weights to community detection, while the spanning tree is drawn
 * from the full correlation matrix. Separate entry points run the tree or the communities alone,
 * and another spreads a shock through a weighted network. Nodes are handled by index throughout,
 * and names are attached only on output, so matrix rows and names must be in the same order.
 */
#include "models/portfolio/graph_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <numeric>
#include <tuple>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::graph_analysis {
namespace {

using Adjacency = std::vector<std::vector<size_t>>;

double fin(double x) { return std::isfinite(x) ? x : 0.0; }

// Brandes' method: one breadth-first search per source counts shortest paths, then a backward
// sweep shares out the credit for betweenness. CB receives betweenness and C closeness; both are
// resized and cleared here.
void graph_centralities(const Adjacency& adj, size_t n, std::vector<double>& CB, std::vector<double>& C) {
  CB.assign(n, 0.0);
  C.assign(n, 0.0);
  std::vector<int32_t> dist(n);
  std::vector<double> sigma(n), delta(n);
  std::vector<std::vector<size_t>> pred(n);
  std::vector<size_t> S;
  std::deque<size_t> Q;
  size_t edges = 0;
  for (const auto& a : adj) edges += a.size();
  interrupt::Poll poll;
  for (size_t s = 0; s < n; ++s) {
    poll(4 * (n + edges));
    std::fill(dist.begin(), dist.end(), -1);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (auto& p : pred) p.clear();
    S.clear();
    dist[s] = 0;
    sigma[s] = 1.0;
    Q.assign(1, s);
    while (!Q.empty()) {
      size_t v = Q.front();
      Q.pop_front();
      S.push_back(v);
      for (size_t w : adj[v]) {
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          Q.push_back(w);
        }
        // This also holds for a node found just above, and for one reached again by an equally
        // short route, so sigma adds up all shortest paths. Search order guarantees that sigma[v]
        // is final when v is taken from the queue.
        if (dist[w] == dist[v] + 1) {
          sigma[w] += sigma[v];
          pred[w].push_back(v);
        }
      }
    }
    uint64_t r = 0;
    double D = 0.0;
    for (size_t v = 0; v < n; ++v)
      if (dist[v] > 0) { ++r; D += double(dist[v]); }
    // Closeness is the inverse of the mean distance to reachable nodes only. An end of the path
    // a-b-c gets 2 / (1 + 2), about 0.67; an isolated node stays at 0.
    if (D > 0 && r > 0) C[s] = fin(double(r) / D);
    std::fill(delta.begin(), delta.end(), 0.0);
    // S lists nodes by non-decreasing distance, so walking it backwards completes delta[w] before
    // w passes its share to its predecessors.
    for (size_t i = S.size(); i-- > 0;) {
      size_t w = S[i];
      if (w == s) continue;
      if (sigma[w] > 0)
        for (size_t v : pred[w]) delta[v] += (sigma[v] / sigma[w]) * (1.0 + delta[w]);
      CB[w] += delta[w];
    }
  }
  if (n > 2) {
    // Each undirected pair is counted from both ends, so dividing by (n-1)(n-2) scales to 0..1
    // without halving. In a-b-c, node b collects 1 from each end, and 2 / 2 gives 1.
    double norm = double(n - 1) * double(n - 2);
    for (auto& x : CB) x = fin(x / norm);
  }
}

// Disjoint sets for the spanning tree. The caller does the merging itself and must link roots
// returned by find, never arbitrary members, or the sets and ranks become wrong.
struct UnionFind {
  std::vector<size_t> parent;
  std::vector<uint32_t> rank;
  explicit UnionFind(size_t n) : parent(n), rank(n, 0) { std::iota(parent.begin(), parent.end(), 0); }
  size_t find(size_t x) {
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    // The second walk points every node on the path straight at the root, which shortens later
    // lookups.
    while (parent[x] != root) {
      size_t next = parent[x];
      parent[x] = root;
      x = next;
    }
    return root;
  }
};

// Kruskal's algorithm over all pairs, reading only the upper triangle. Since every pair is a
// candidate, the result has exactly n - 1 edges for two or more names.
std::vector<GraphEdge> kruskal_mst(const Matrix& corr, const std::vector<std::string>& names) {
  size_t n = names.size();
  std::vector<GraphEdge> out;
  if (n < 2) return out;
  std::vector<std::tuple<double, size_t, size_t>> cand;
  cand.reserve(n * (n - 1) / 2);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      double c = corr[i][j];
      if (!std::isnan(c)) c = std::clamp(c, -1.0, 1.0);
      // Correlation becomes a distance: 1 gives 0, 0 gives about 1.41 and -1 gives 2. Strong
      // negative correlation is therefore far apart here, although the thresholded graph treats it
      // as a strong link.
      double d = std::sqrt(std::fmax(0.0, 2.0 * (1.0 - c)));
      cand.emplace_back(d, i, j);
    }
  // A stable sort keeps equal distances in (i, j) order, so ties give the same tree on every run.
  std::stable_sort(cand.begin(), cand.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  UnionFind uf(n);
  for (const auto& [d, i, j] : cand) {
    size_t ri = uf.find(i), rj = uf.find(j);
    // Equal roots mean that the two nodes are already connected, and another edge would close a
    // cycle.
    if (ri == rj) continue;
    if (uf.rank[ri] < uf.rank[rj]) {
      uf.parent[ri] = rj;
    } else {
      uf.parent[rj] = ri;
      // Only a merge of equal ranks can make the tree deeper; otherwise the lower-ranked root
      // hangs under the higher one.
      if (uf.rank[ri] == uf.rank[rj]) uf.rank[ri] += 1;
    }
    out.push_back(GraphEdge{names[i], names[j], fin(corr[i][j])});
    if (out.size() == n - 1) break;
  }
  return out;
}

// Groups names by label, keeping them in input order, and gives each group its own share of the
// modularity. Labels without members are skipped, so ids keep the label's value and are not
// renumbered.
std::vector<Community> collect_communities(const std::vector<std::string>& names, const Matrix& a,
                                           const std::vector<uint64_t>& labels) {
  uint64_t m = 0;
  for (uint64_t l : labels) m = std::max(m, l + 1);
  std::vector<Community> out;
  interrupt::Poll poll;
  for (uint64_t c = 0; c < m; ++c) {
    poll(labels.size() + 1);
    Community com;
    com.id = c;
    for (size_t i = 0; i < labels.size(); ++i)
      if (labels[i] == c) com.members.push_back(names[i]);
    if (com.members.empty()) continue;
    poll(a.size() * a.size() * 2);
    com.modularity = community_modularity(a, labels, c);
    out.push_back(std::move(com));
  }
  return out;
}

// Appends s in double quotes with control characters escaped. Other bytes from 0x80 up pass
// through unchanged, which leaves the rest of UTF-8 text readable.
void append_escaped(std::string& out, const std::string& s) {
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F, the second block of control characters, is 0xC2 0x80..0x9F in UTF-8.
    if (ch == 0xC2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(next));
        out += buf;
        ++i;
        continue;
      }
    }
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(ch));
          out += buf;
        } else {
          out += char(ch);
        }
    }
  }
  out += '"';
}

}  // namespace

// Moves single nodes between communities while modularity improves; found communities are not
// collapsed into larger nodes for further rounds. Every node starts alone, so labels are node
// indices and can index tot directly.
std::vector<uint64_t> louvain_communities(const Matrix& A) {
  size_t n = A.size();
  std::vector<uint64_t> label(n);
  if (n == 0) return label;
  std::iota(label.begin(), label.end(), 0);
  double M = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) M += A[i][j];
  // With almost no total weight the gains would divide by zero, so each node keeps its own
  // community.
  if (M < 1e-15) return label;
  std::vector<double> k(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) k[i] += A[i][j];
  // tot[c] is the summed degree of community c and must be updated with every move, as the gain
  // formula reads it.
  std::vector<double> tot = k;
  std::vector<uint64_t> cands;
  interrupt::Poll poll;
  for (int pass = 0; pass < 100; ++pass) {
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      poll(2 * n);
      uint64_t h = label[i];
      double k_in_own = 0.0;
      for (size_t j = 0; j < n; ++j)
        if (j != i && label[j] == h) k_in_own += A[i][j];
      cands.clear();
      for (size_t j = 0; j < n; ++j)
        if (A[i][j] > 0 && label[j] != h && std::find(cands.begin(), cands.end(), label[j]) == cands.end())
          cands.push_back(label[j]);
      if (cands.empty()) continue;
      uint64_t best = h;
      double best_gain = 0.0;
      for (uint64_t c : cands) {
        poll(n);
        double k_in_c = 0.0;
        for (size_t j = 0; j < n; ++j)
          if (label[j] == c) k_in_c += A[i][j];
        // Node i's own degree is taken out of its present community, so both sides are compared
        // without it. For two nodes joined by weight 1, M is 2 and the gain is 1/2 - 1/4 = 0.25,
        // so the first node joins the second.
        double gain = (k_in_c - k_in_own) / M - (tot[c] - (tot[h] - k[i])) * k[i] / (M * M);
        // The strict comparison keeps a node in place when a move brings no gain, and among equal
        // gains the candidate found first wins.
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
        }
      }
      if (best != h) {
        tot[h] -= k[i];
        tot[best] += k[i];
        label[i] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }
  // Renumbers labels from 0 in order of first appearance, closing the gaps left by emptied
  // communities: {3, 1, 3, 1} becomes {0, 1, 0, 1}.
  std::vector<int64_t> remap(n, -1);
  uint64_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (remap[label[i]] < 0) remap[label[i]] = int64_t(next++);
    label[i] = uint64_t(remap[label[i]]);
  }
  return label;
}

// The share of one community; adding it over all labels gives the modularity of the whole
// partition. For two separate pairs with unit links, M is 4 and each pair gives (2 - 1) / 4 =
// 0.25, 0.5 in total.
double community_modularity(const Matrix& A, const std::vector<uint64_t>& labels, uint64_t c) {
  size_t n = A.size();
  double M = 0.0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) M += A[i][j];
  if (M < 1e-15) return 0.0;
  std::vector<double> k(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < A[i].size(); ++j) k[i] += A[i][j];
  double Q = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (labels[i] != c) continue;
    for (size_t j = 0; j < n; ++j)
      if (labels[j] == c) Q += A[i][j] - k[i] * k[j] / M;
  }
  return fin(Q / M);
}

MarketGraph build_correlation_graph(const Matrix& corr, const std::vector<std::string>& names, double threshold) {
  MarketGraph g;
  size_t n = names.size();
  if (n == 0) return g;
  if (corr.size() != n)
    throw ValueError("correlation matrix has " + std::to_string(corr.size()) + " rows, expected " + std::to_string(n));
  for (size_t i = 0; i < n; ++i)
    if (corr[i].size() != n)
      throw ValueError("correlation matrix row " + std::to_string(i) + " has " + std::to_string(corr[i].size()) +
                       " columns, expected " + std::to_string(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (!std::isfinite(corr[i][j]))
        throw ValueError("corr_matrix[" + std::to_string(i) + "][" + std::to_string(j) + "] is not finite");
  // The sign is dropped and the size capped, so -0.6 acts as 0.6 and 1.5 as 1. A NaN threshold
  // makes every comparison below false and leaves the graph without edges.
  double t = std::min(std::abs(threshold), 1.0);
  if (std::isnan(threshold)) t = threshold;
  Adjacency adj(n);
  Matrix W(n, std::vector<double>(n, 0.0));
  uint64_t E = 0;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j)
      if (std::abs(corr[i][j]) >= t) {
        adj[i].push_back(j);
        adj[j].push_back(i);
        g.edges.push_back(GraphEdge{names[i], names[j], fin(corr[i][j])});
        // Community weights use the absolute value, so strong negative links also bind nodes
        // together, while the edge list keeps the sign. The diagonal stays zero, so there are no
        // self-links.
        W[i][j] = W[j][i] = std::abs(corr[i][j]);
        ++E;
      }
  std::vector<double> cb, cl;
  graph_centralities(adj, n, cb, cl);
  g.nodes.reserve(n);
  for (size_t i = 0; i < n; ++i) g.nodes.push_back(GraphNode{names[i], adj[i].size(), cb[i], cl[i]});
  // A single node has no pairs; using 1 gives density 0 instead of 0 / 0. Four nodes with three
  // edges give 3 / 6 = 0.5.
  double pairs = n >= 2 ? double(n) * double(n - 1) / 2.0 : 1.0;
  g.density = fin(double(E) / pairs);
  g.communities = collect_communities(names, W, louvain_communities(W));
  g.mst_edges = kruskal_mst(corr, names);
  return g;
}

std::vector<GraphEdge> minimum_spanning_tree(const Matrix& corr, const std::vector<std::string>& names) {
  size_t n = names.size();
  if (n == 0) return {};
  if (corr.size() != n) throw ValueError("correlation matrix rows must match names length");
  for (size_t i = 0; i < n; ++i)
    if (corr[i].size() != n) throw ValueError("correlation matrix row " + std::to_string(i) + " has incorrect length");
  return kruskal_mst(corr, names);
}

// Uses the matrix as given, diagonal and signs included, unlike the graph builder's absolute
// weights. Negative entries count in the sums, but only a positive link makes a neighbour's
// community a candidate.
std::vector<Community> detect_communities(const Matrix& A, const std::vector<std::string>& names) {
  size_t n = names.size();
  if (n == 0) return {};
  if (A.size() != n) throw ValueError("adjacency matrix rows must match names length");
  for (size_t i = 0; i < n; ++i)
    if (A[i].size() != n) throw ValueError("adjacency matrix row " + std::to_string(i) + " has incorrect length");
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (!std::isfinite(A[i][j]))
        throw ValueError("adj_matrix[" + std::to_string(i) + "][" + std::to_string(j) + "] is not finite");
  return collect_communities(names, A, louvain_communities(A));
}

// Spreads a shock of 1 breadth first, scaling it by link weight and decay at each hop. A node
// passes on only the amount that first reached it; later arrivals add to its impact but are not
// sent further.
std::vector<std::pair<std::string, double>> contagion_risk(const Matrix& A, const std::vector<std::string>& names,
                                                           const std::string& shock_node, double decay) {
  size_t n = names.size();
  if (n == 0) return {};
  if (A.size() != n) throw ValueError("adjacency matrix rows must match names length");
  for (size_t i = 0; i < n; ++i)
    if (A[i].size() != n) throw ValueError("adjacency matrix row " + std::to_string(i) + " has incorrect length");
  double d = std::isnan(decay) ? decay : std::clamp(decay, 0.0, 1.0);
  // The value n marks "not found"; with duplicate names, the first match takes the shock.
  size_t s = n;
  for (size_t i = 0; i < n; ++i)
    if (names[i] == shock_node) { s = i; break; }
  if (s == n) throw ValueError("shock_node '" + shock_node + "' not found in names");
  std::vector<double> impact(n, 0.0);
  std::vector<char> visited(n, 0);
  impact[s] = 1.0;
  visited[s] = 1;
  std::deque<std::pair<size_t, double>> Q{{s, 1.0}};
  while (!Q.empty()) {
    auto [v, q] = Q.front();
    Q.pop_front();
    for (size_t j = 0; j < n; ++j) {
      if (j == v) continue;
      double w = A[v][j];
      if (!(std::isfinite(w) && w > 0)) continue;
      double x = w * q * d;
      if (x < 1e-10) continue;  // a NaN decay gives NaN impacts, stored as 0.0 below
      // Visited nodes still collect impact, the source included. With weight 0.5 both ways and
      // decay 0.5, the neighbour gets 0.25 and returns 0.0625, so the source ends at 1.0625.
      impact[j] = fin(impact[j] + x);
      if (!visited[j]) {
        visited[j] = 1;
        Q.emplace_back(j, x);
      }
    }
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(n);
  for (size_t v = 0; v < n; ++v) out.emplace_back(names[v], fin(impact[v]));
  // Largest impact first, with ties in input order. Replacing non-finite values beforehand
  // matters, since NaN would break the ordering that the sort requires.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Member names go through append_escaped, so a quote or newline in a name cannot break the
// one-line text.
std::string community_repr(const Community& c) {
  std::string s = "Community(id=" + std::to_string(c.id) + ", members=[";
  for (size_t i = 0; i < c.members.size(); ++i) {
    if (i) s += ", ";
    append_escaped(s, c.members[i]);
  }
  return s + "], modularity=" + num::fixed(c.modularity, 4) + ")";
}

}  // namespace vt::graph_analysis
