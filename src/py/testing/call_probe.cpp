// A class for the binding layer's tests and benchmark: methods that do nothing but
// bind and convert their arguments (or their result), so a call measures and exercises
// the call path and the conversions alone.
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {
struct CallProbe {};
CallProbe make_probe() { return {}; }
void probe_noop(const CallProbe&, uint64_t) {}
std::tuple<uint64_t, double, std::string> probe_echo(const CallProbe&, uint64_t a, double b, std::string c) {
  return {a, b, std::move(c)};
}
std::vector<double> probe_floats(const CallProbe&, std::vector<double> values) { return values; }
std::vector<std::vector<double>> probe_rows(const CallProbe&, std::vector<std::vector<double>> rows) { return rows; }
// (rows, cols, ragged, the values as rows) of a design matrix as the models receive it
std::tuple<uint64_t, uint64_t, bool, RowMatrix> probe_columns(const CallProbe&, const FloatColumns& x) {
  RowMatrix m(x.ragged ? 0 : x.rows, x.ragged ? 0 : x.cols);
  for (size_t i = 0; i < m.rows; ++i)
    for (size_t j = 0; j < m.cols; ++j) m(i, j) = x(i, j);
  return {x.rows, x.cols, x.ragged, std::move(m)};
}
// 0.0, 0.5, 1.0, ...: made once per size and kept, so that a call costs the list alone
const std::vector<double>& halves(size_t n) {
  static std::vector<double> v;
  if (v.size() != n) {
    v.resize(n);
    for (size_t i = 0; i < n; ++i) v[i] = 0.5 * double(i);
  }
  return v;
}
Ref probe_float_range(const CallProbe&, uint64_t n) { return Ref(Conv<std::vector<double>>::to(halves(n))); }
Ref probe_float_rows(const CallProbe&, uint64_t rows, uint64_t cols) {
  static RowMatrix m;
  if (m.rows != rows || m.cols != cols) {
    m = RowMatrix(rows, cols);
    for (size_t i = 0; i < m.data.size(); ++i) m.data[i] = 0.5 * double(i);
  }
  return Ref(Conv<RowMatrix>::to(m));
}
}  // namespace

void add_call_probe(Module& m) {
  Class<CallProbe>("CallProbe", "Methods that only bind their arguments.")
      .ctor<&make_probe>({})
      .method<&probe_noop>("noop", {arg("levels", uint64_t(5))}, "Binds `levels` and returns None.")
      .method<&probe_echo>("echo", {arg("count"), arg("scale", 2.0), arg("label", "c")},
                           "Returns its arguments as a tuple.")
      .method<&probe_floats>("floats", {arg("values")}, "Returns the list of floats it was given, as a new list.")
      .method<&probe_rows>("rows", {arg("rows")}, "Returns the list of float rows it was given, as new lists.")
      .method<&probe_columns>("columns", {arg("x")},
                              "Returns (rows, cols, ragged, rows of values) of a design matrix as the models read it.")
      .method<&probe_float_range>("float_range", {arg("n")}, "Returns [0.0, 0.5, 1.0, ...] (n values).")
      .method<&probe_float_rows>("float_rows", {arg("rows"), arg("cols")},
                                 "Returns rows lists of cols floats, 0.0, 0.5, 1.0, ... row after row.")
      .finish(m);
}

}  // namespace vt::py::testing
