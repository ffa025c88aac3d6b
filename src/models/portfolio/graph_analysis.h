/*
 * Declares plain value records for a market graph and the free functions that take a matrix,
 * mostly with a parallel list of names, and return them. The records own their strings and
 * vectors, so a result stays usable after the input matrix and names are gone.
 */
#pragma once
// Correlation graphs: threshold edges, Brandes centralities, Louvain communities,
// Kruskal spanning trees and shock propagation.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::graph_analysis {

using Matrix = std::vector<std::vector<double>>;

struct GraphNode {
  std::string name;
  uint64_t degree = 0;
  double betweenness = 0.0;
  double closeness = 0.0;
};

// Ends are held as names, not as positions in the node list, so reordering nodes leaves edges
// intact, but renaming a node does not carry over to them.
struct GraphEdge {
  std::string source;
  std::string target;
  double weight = 0.0;
};

struct Community {
  uint64_t id = 0;
  std::vector<std::string> members;
  double modularity = 0.0;
};

struct MarketGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<Community> communities;
  std::vector<GraphEdge> mst_edges;
  double density = 0.0;
};

MarketGraph build_correlation_graph(const Matrix& corr_matrix, const std::vector<std::string>& names,
                                    double threshold);
std::vector<GraphEdge> minimum_spanning_tree(const Matrix& corr_matrix, const std::vector<std::string>& names);
std::vector<Community> detect_communities(const Matrix& adj_matrix, const std::vector<std::string>& names);
std::vector<std::pair<std::string, double>> contagion_risk(const Matrix& adj_matrix,
                                                           const std::vector<std::string>& names,
                                                           const std::string& shock_node, double decay);

// Works on positions alone: without names, its result carries only numeric labels.
std::vector<uint64_t> louvain_communities(const Matrix& a);
double community_modularity(const Matrix& a, const std::vector<uint64_t>& labels, uint64_t c);

std::string community_repr(const Community& c);

}  // namespace vt::graph_analysis
