#pragma once
// The path evaluator of the REST JSON-path feed.
#include <optional>
#include <string>

#include "net/answer_json_fwd.h"

namespace vt::feeds {

// The number that `path` leads to in `doc`, 0.0 for every miss. An absent path
// reads the member `default_key` of a top-level object; an empty path takes the
// whole document; otherwise the path is split at "." (empty segments skipped),
// a segment of digits indexes an array and any other segment (or an index out of
// range) names an object member. Numbers are taken as they are, strings read as
// decimal text; anything else, and a result that is not finite, gives 0.0.
double extract_json_path_value(const net::AnswerJson& doc, const std::optional<std::string>& path,
                               const std::string& default_key);

}  // namespace vt::feeds
