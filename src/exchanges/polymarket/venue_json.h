#pragma once
// Lenient readers of venue JSON shared by the Polymarket response parsers (only the
// .cpp files of this folder that already parse JSON include this).
#include <initializer_list>

#include <nlohmann/json.hpp>

namespace vt {

// A JSON number as a float, or decimal text parsed; anything else (and null) reads 0.0.
double venue_number(const nlohmann::json* v);
// The first of the named members present in an object (whatever its value), or null.
const nlohmann::json* venue_member(const nlohmann::json& obj, std::initializer_list<const char*> names);

}  // namespace vt
