/*
 * Gives Python a network view of correlated markets. One call turns a correlation matrix into a
 * graph object holding nodes, edges, communities and a spanning tree, while three further
 * functions run the tree search, the community detection or a shock simulation on a matrix
 * directly. Matrices and name lists are matched by position throughout, so row i, column i and
 * name i must refer to the same item. The local helpers supply the printed form of nodes, edges
 * and the whole graph.
 */
#include "models/portfolio/graph_analysis.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::graph_analysis;

std::string node_repr(const GraphNode& n) {
  return "GraphNode('" + n.name + "', degree=" + std::to_string(n.degree) +
         ", betweenness=" + num::fixed(n.betweenness, 4) + ", closeness=" + num::fixed(n.closeness, 4) + ")";
}
// The arrow shows storage order, lower-numbered node first, and not a direction of influence,
// since a correlation is symmetric.
std::string edge_repr(const GraphEdge& e) {
  return "GraphEdge('" + e.source + "' -> '" + e.target + "', weight=" + num::fixed(e.weight, 4) + ")";
}
// Lists are shown by length, and mst_edges is left out. As an example of density, 4 nodes have 6
// pairs, so 3 edges give 0.5.
std::string graph_repr(const MarketGraph& g) {
  return "MarketGraph(nodes=" + std::to_string(g.nodes.size()) + ", edges=" + std::to_string(g.edges.size()) +
         ", communities=" + std::to_string(g.communities.size()) + ", density=" + num::fixed(g.density, 4) + ")";
}
}  // namespace

void graph_analysis(Module& m) {
  Class<GraphNode>("GraphNode", "A node in the market graph with centrality metrics.")
      .field<&GraphNode::name>("name", "Node name.")
      .field<&GraphNode::degree>("degree", "Number of edges at the node.")
      .field<&GraphNode::betweenness>("betweenness", "Normalised betweenness centrality.")
      .field<&GraphNode::closeness>("closeness", "Closeness centrality.")
      .repr<&node_repr>()
      .finish(m);
  Class<GraphEdge>("GraphEdge", "An edge in the market graph.")
      .field<&GraphEdge::source>("source", "Name of the lower-numbered node.")
      .field<&GraphEdge::target>("target", "Name of the higher-numbered node.")
      .field<&GraphEdge::weight>("weight", "Signed correlation of the pair.")
      .repr<&edge_repr>()
      .finish(m);
  Class<Community>("Community", "A community detected in the market graph.")
      .field<&Community::id>("id", "Community number.")
      .field<&Community::members>("members", "Names of the member nodes.")
      .field<&Community::modularity>("modularity", "Contribution to the modularity of the partition.")
      .repr<&community_repr>()
      .finish(m);
  Class<MarketGraph>("MarketGraph", "Full market graph with nodes, edges, communities, and MST.")
      .field<&MarketGraph::nodes>("nodes", "Nodes in name order.")
      .field<&MarketGraph::edges>("edges", "Threshold edges in pair order.")
      .field<&MarketGraph::communities>("communities", "Detected communities.")
      .field<&MarketGraph::mst_edges>("mst_edges", "Minimum-spanning-tree edges in acceptance order.")
      .field<&MarketGraph::density>("density", "Share of node pairs joined by an edge.")
      .repr<&graph_repr>()
      .finish(m);
  // The threshold tests the absolute value but the edge keeps its sign: with threshold 0.6, a
  // correlation of -0.7 makes an edge of weight -0.7.
  m.def<&vt::graph_analysis::build_correlation_graph>(
      "build_correlation_graph", {arg("corr_matrix"), arg("names"), arg("threshold")},
      "Build a market graph from a correlation matrix.\n\n"
      "Edges join the pairs whose absolute correlation is at or above the threshold.\n"
      "Computes degree, betweenness and closeness centrality, detects communities by\n"
      "the Louvain method and finds the minimum spanning tree.\n\n"
      "Args:\n"
      "    corr_matrix: N x N correlation matrix with values in [-1, 1]\n"
      "    names: N asset or market names\n"
      "    threshold: minimum absolute correlation for an edge (0 to 1)");
  // The distance uses the signed correlation, unlike the threshold test above. Correlations 1, 0
  // and -1 become distances 0, 1.414 and 2, so strongly negative pairs are considered last. No
  // threshold is taken.
  m.def<&vt::graph_analysis::minimum_spanning_tree>(
      "minimum_spanning_tree", {arg("corr_matrix"), arg("names")},
      "Minimum spanning tree of a correlation matrix.\n\n"
      "Correlations become the distances d(i,j) = sqrt(2 * (1 - corr(i,j))), and the tree\n"
      "is found by Kruskal's algorithm with union-find.");
  // Modularity compares link weights with what the node totals would predict, and negative weights
  // make those totals meaningless. A signed correlation matrix therefore has to be made
  // non-negative before it is passed here.
  m.def<&vt::graph_analysis::detect_communities>(
      "detect_communities", {arg("adj_matrix"), arg("names")},
      "Detect communities by Louvain modularity optimisation.\n\n"
      "Args:\n"
      "    adj_matrix: N x N weighted adjacency matrix (non-negative weights)\n"
      "    names: N node names");
  // With decay 0.5, a first hop over weight 0.8 carries 1.0 * 0.8 * 0.5 = 0.4, and a second over
  // weight 0.5 carries 0.4 * 0.5 * 0.5 = 0.1.
  m.def<&vt::graph_analysis::contagion_risk>(
      "contagion_risk", {arg("adj_matrix"), arg("names"), arg("shock_node"), arg("decay")},
      "Simulate how a shock spreads through a weighted graph.\n\n"
      "The shock starts at the named node with impact 1.0 and spreads breadth-first;\n"
      "each hop multiplies it by the edge weight and the decay factor.\n\n"
      "Args:\n"
      "    adj_matrix: N x N weighted adjacency matrix\n"
      "    names: N node names\n"
      "    shock_node: name of the shocked node\n"
      "    decay: attenuation per hop, 0 to 1 (lower means faster attenuation)\n\n"
      "Returns:\n"
      "    list of (name, impact) pairs, by impact descending");
}

}  // namespace vt::py::reg
