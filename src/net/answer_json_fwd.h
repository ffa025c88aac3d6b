#pragma once
// The JSON type of what peers send (venue answers, feed messages, fetched documents),
// declared for headers; net/answer_json.h defines it. What we write and sign (request
// bodies, signed actions, records whose member order is fixed) stays
// nlohmann::ordered_json.
#include <functional>
#include <memory>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace vt::net {

// An object's members in the order they came, found by a keyed hash of their names
// (net/answer_json.h).
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class AnswerObject;

// Parsed answers: objects keep their members in document order (as ordered_json does,
// so a dump reads as the peer wrote it) but look names up in constant time, so that
// reading an answer takes time linear in its size whatever its shape.
using AnswerJson = nlohmann::basic_json<AnswerObject>;

}  // namespace vt::net
