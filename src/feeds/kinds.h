#pragma once
// The task of each feed kind: one coroutine per kind, defined in the kind's own
// file and named in the dispatch of manager.cpp. Adding a kind is one declaration
// here, its file, and one line of that dispatch.
#include "feeds/config.h"
#include "feeds/task.h"

namespace vt::feeds {

asio::awaitable<void> run_rest_feed(FeedTask task, REST config);
asio::awaitable<void> run_rest_json_path_feed(FeedTask task, RESTJsonPath config);

}  // namespace vt::feeds
