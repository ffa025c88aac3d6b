// Feed configuration: what each kind reads from Engine.start_feed's arguments and
// its config_json, with the defaults, shown through the one-line text form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "feeds/config.h"
#include "util/error.h"

using namespace vt::feeds;

namespace {

struct Case {
  const char* feed_type;
  const char* symbol;
  const char* url;
  double interval;
  const char* config_json;
  const char* text;  // expected text form, written out by hand from the kind's table
};

std::string text_of(const Case& c) {
  return format_feed_type(build_feed_type(c.feed_type, c.symbol, c.url, c.interval, c.config_json));
}

}  // namespace

class FeedConfigText : public ::testing::TestWithParam<Case> {};

TEST_P(FeedConfigText, BuildsTheKindsFields) { EXPECT_EQ(text_of(GetParam()), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, FeedConfigText,
    ::testing::Values(
        // The four kinds that take their fields from the arguments ignore config_json,
        // even when it is not JSON.
        Case{"binance_ws", "BTCUSDT", "http://x/", 9.0, "{not json", "BinanceWS { symbol: \"BTCUSDT\" }"},
        Case{"polymarket_book", "slug-1", "", 5.0, "", "PolymarketBook { market_slug: \"slug-1\" }"},
        Case{"kalshi_book", "KX-1", "", 5.0, "", "KalshiBook { ticker: \"KX-1\" }"},
        Case{"rest", "ignored", "https://a.example/p", 0.5, "[1", "REST { url: \"https://a.example/p\", interval_secs: 0.5 }"},
        // nws: every default from an empty object, and from a document that is no object.
        Case{"nws", "", "", 5.0, "{}",
             "NWS { mode: \"forecast\", office: \"\", grid_x: 0, grid_y: 0, state: \"\", user_agent: "
             "\"Vantrel-SDK/0.5.0\", interval_secs: 5.0 }"},
        Case{"nws", "", "", 7.0, "[1]",
             "NWS { mode: \"forecast\", office: \"\", grid_x: 0, grid_y: 0, state: \"\", user_agent: "
             "\"Vantrel-SDK/0.5.0\", interval_secs: 7.0 }"},
        // grid_x keeps the low 32 bits (4294967297 = 2^32 + 1).
        Case{"nws", "", "", 5.0,
             R"({"mode":"alerts","office":"OKX","grid_x":4294967297,"grid_y":35,"state":"NY","user_agent":"me"})",
             "NWS { mode: \"alerts\", office: \"OKX\", grid_x: 1, grid_y: 35, state: \"NY\", user_agent: \"me\", "
             "interval_secs: 5.0 }"},
        // "interval": an integer and a negative float replace the argument; a string does not.
        Case{"manifold", "", "", 5.0, R"({"slug":"will-it","interval":2})",
             "Manifold { slug: \"will-it\", interval_secs: 2.0 }"},
        Case{"manifold", "", "", 5.0, R"({"slug":"s","interval":-1.5})", "Manifold { slug: \"s\", interval_secs: -1.5 }"},
        Case{"manifold", "", "", 3.0, R"({"slug":"s","interval":"10"})", "Manifold { slug: \"s\", interval_secs: 3.0 }"},
        // predictit: contract_id -1 is no contract id.
        Case{"predictit", "", "", 5.0, R"({"market_id":7456,"contract_id":-1})",
             "PredictIt { market_id: 7456, contract_id: None, interval_secs: 5.0 }"},
        Case{"predictit", "", "", 5.0, R"({"market_id":18446744073709551615,"contract_id":3})",
             "PredictIt { market_id: 18446744073709551615, contract_id: Some(3), interval_secs: 5.0 }"},
        Case{"espn", "", "", 5.0, R"({"sport":"football","league":"nfl","event_id":"401"})",
             "ESPN { sport: \"football\", league: \"nfl\", event_id: Some(\"401\"), interval_secs: 5.0 }"},
        Case{"espn", "", "", 5.0, R"({"sport":"basketball","league":"nba","event_id":401})",
             "ESPN { sport: \"basketball\", league: \"nba\", event_id: None, interval_secs: 5.0 }"},
        // rest_json_path takes its url from config_json, never from the url argument.
        Case{"rest_json_path", "", "https://ignored.example/", 5.0, R"({"url":"https://a.example/q","price_path":"data.0.p","volume_path":""})",
             "RESTJsonPath { url: \"https://a.example/q\", price_path: Some(\"data.0.p\"), bid_path: None, "
             "ask_path: None, volume_path: Some(\"\"), interval_secs: 5.0 }"},
        // chainlink: decimals keeps the low 8 bits (300 - 256 = 44); a string, -1 or 18.0 give 8.
        Case{"chainlink", "", "", 5.0, R"({"contract_address":"0xabc","rpc_url":"https://rpc.example","decimals":300})",
             "Chainlink { contract_address: \"0xabc\", rpc_url: \"https://rpc.example\", decimals: 44, interval_secs: 5.0 }"},
        Case{"chainlink", "", "", 5.0, R"({"contract_address":"0xabc","rpc_url":"https://r","decimals":"18"})",
             "Chainlink { contract_address: \"0xabc\", rpc_url: \"https://r\", decimals: 8, interval_secs: 5.0 }"},
        Case{"chainlink", "", "", 5.0, R"({"contract_address":"a","rpc_url":"https://r","decimals":18.0})",
             "Chainlink { contract_address: \"a\", rpc_url: \"https://r\", decimals: 8, interval_secs: 5.0 }"},
        Case{"chainlink", "", "", 5.0, R"({"contract_address":"a","rpc_url":"https://r","decimals":-1})",
             "Chainlink { contract_address: \"a\", rpc_url: \"https://r\", decimals: 8, interval_secs: 5.0 }"},
        // mempool: addresses lower-cased, non-strings dropped; an empty array stays empty.
        Case{"mempool", "", "", 5.0, R"({"rpc_url":"https://r","ctf_addresses":["0xABCdef",1,null,"0X12"]})",
             "Mempool { rpc_url: \"https://r\", ctf_addresses: [\"0xabcdef\", \"0x12\"], interval_secs: 5.0 }"},
        Case{"mempool", "", "", 5.0, R"({"rpc_url":"https://r","ctf_addresses":[]})",
             "Mempool { rpc_url: \"https://r\", ctf_addresses: [], interval_secs: 5.0 }"},
        Case{"mempool", "", "", 5.0, R"({"rpc_url":"https://r","ctf_addresses":"0xA"})",
             "Mempool { rpc_url: \"https://r\", ctf_addresses: [\"0x4bfb41d5b3570defd03c39a9a4d8de6bd8b8982e\", "
             "\"0xc5d563a36ae78145c45a50134d48a1215220f80a\"], interval_secs: 5.0 }"},
        // alpaca: one string among other elements is enough.
        Case{"alpaca", "", "", 5.0, R"({"symbols":[1,"AAPL",null]})",
             "Alpaca { symbols: [\"AAPL\"], api_key: \"\", api_secret: \"\", data_source: \"iex\" }"},
        Case{"coinbase", "", "", 5.0, R"({"product_ids":["BTC-USD","ETH-USD"],"api_key":"k","api_secret":"s"})",
             "Coinbase { product_ids: [\"BTC-USD\", \"ETH-USD\"], api_key: \"k\", api_secret: \"s\" }"},
        Case{"robinhood", "", "", 2.0, R"({"symbols":["BTC-USD"],"api_url":"https://rh.example","api_secret":"k="})",
             "Robinhood { symbols: [\"BTC-USD\"], api_key: \"\", api_secret: \"k=\", "
             "api_url: Some(\"https://rh.example\"), interval_secs: 2.0 }"},
        Case{"ibkr", "", "", 5.0, R"({"conids":["265598"],"access_token":"t"})",
             "IBKR { conids: [\"265598\"], access_token: \"t\", api_url: \"https://api.ibkr.com/v1/api\", "
             "interval_secs: 5.0 }"},
        // calendar: events_json given as an array (not a string) gives "[]".
        Case{"calendar", "", "", 60.0, R"({"events_json":[{"a":1}]})",
             "Calendar { events_json: \"[]\", api_url: \"\", interval_secs: 60.0 }"},
        // treasury: absent or non-array series give the nine defaults; an empty array none.
        Case{"treasury", "", "", 5.0, "{}",
             "Treasury { api_key: \"\", series_ids: [\"DGS1MO\", \"DGS3MO\", \"DGS6MO\", \"DGS1\", \"DGS2\", \"DGS5\", "
             "\"DGS10\", \"DGS20\", \"DGS30\"], primary_series: \"DGS10\", interval_secs: 5.0 }"},
        Case{"treasury", "", "", 5.0, R"({"series_ids":"DGS2"})",
             "Treasury { api_key: \"\", series_ids: [\"DGS1MO\", \"DGS3MO\", \"DGS6MO\", \"DGS1\", \"DGS2\", \"DGS5\", "
             "\"DGS10\", \"DGS20\", \"DGS30\"], primary_series: \"DGS10\", interval_secs: 5.0 }"},
        Case{"treasury", "", "", 5.0, R"({"series_ids":[3]})",
             "Treasury { api_key: \"\", series_ids: [], primary_series: \"DGS10\", interval_secs: 5.0 }"}));

TEST(FeedConfig, FloatsInTheTextForm) {
  // Shortest round trip with a fraction; exponent below 1e-4 and from 1e16.
  auto text = [](double v) { return format_feed_type(REST{"u", v}); };
  EXPECT_EQ(text(5.0), "REST { url: \"u\", interval_secs: 5.0 }");
  EXPECT_EQ(text(0.1), "REST { url: \"u\", interval_secs: 0.1 }");
  EXPECT_EQ(text(1e-5), "REST { url: \"u\", interval_secs: 1e-5 }");
  EXPECT_EQ(text(1e16), "REST { url: \"u\", interval_secs: 1e16 }");
  EXPECT_EQ(text(-0.0), "REST { url: \"u\", interval_secs: -0.0 }");
  EXPECT_EQ(text(std::nan("")), "REST { url: \"u\", interval_secs: NaN }");
  EXPECT_EQ(text(-std::numeric_limits<double>::infinity()), "REST { url: \"u\", interval_secs: -inf }");
}

TEST(FeedConfig, TextsAreQuotedWithEscapes) {
  EXPECT_EQ(format_feed_type(KalshiBook{std::string("a\"b\\c\td\re\nf\0g\x1b", 14)}),
            "KalshiBook { ticker: \"a\\\"b\\\\c\\td\\re\\nf\\0g\\u{1b}\" }");
}

TEST(FeedConfig, RedactedFormHidesCredentials) {
  Alpaca a{{"AAPL"}, "AKID", "SECRET", "sip"};
  EXPECT_EQ(format_feed_type(a), "Alpaca { symbols: [\"AAPL\"], api_key: \"AKID\", api_secret: \"SECRET\", data_source: \"sip\" }");
  EXPECT_EQ(format_feed_type_redacted(a),
            "Alpaca { symbols: [\"AAPL\"], api_key: \"[redacted]\", api_secret: \"[redacted]\", data_source: \"sip\" }");
  // An empty credential has nothing to hide; a URL shows its scheme, host and port only.
  EXPECT_EQ(format_feed_type_redacted(IBKR{{"1"}, "", "https://h/v1/api", 5.0}),
            "IBKR { conids: [\"1\"], access_token: \"\", api_url: \"https://h\", interval_secs: 5.0 }");
  EXPECT_EQ(format_feed_type_redacted(Calendar{"[]", "", 5.0}),
            "Calendar { events_json: \"[]\", api_url: \"\", interval_secs: 5.0 }");
  // Keys travel in the path of hosted nodes, in the query, the user-info or the fragment.
  struct Case {
    const char* url;
    const char* shown;
  };
  for (const Case& c : {Case{"https://eth-mainnet.example.com/v2/KEY-7f3e", "https://eth-mainnet.example.com"},
                        Case{"https://h.example/p?apikey=s3cr%20t&symbol=BTC", "https://h.example"},
                        Case{"http://h.example/?s3cret", "http://h.example"},
                        Case{"https://h.example/p#KEY-7f3e", "https://h.example"},
                        Case{"http://TOKEN-9f2@h.example/p", "http://h.example"},
                        Case{"https://user:hunter2@h.example:8545/v3/KEY", "https://h.example:8545"},
                        Case{"http://[2001:db8::1]:8080/KEY", "http://[2001:db8::1]:8080"},
                        Case{"HTTPS://h.example/KEY", "https://h.example"},
                        // A URL libcurl cannot read shows nothing of itself.
                        Case{"http://TO KEN@h.example/p@q", "[redacted]"}}) {
    EXPECT_EQ(format_feed_type_redacted(REST{c.url, 5.0}),
              std::string("REST { url: \"") + c.shown + "\", interval_secs: 5.0 }")
        << c.url;
  }
  const std::string text = format_feed_type_redacted(Chainlink{"0xabc", "https://rpc.example/v2/KEY-7f3e", 8, 5.0});
  EXPECT_EQ(text, "Chainlink { contract_address: \"0xabc\", rpc_url: \"https://rpc.example\", decimals: 8, "
                  "interval_secs: 5.0 }");
}

TEST(FeedConfig, GuardedUrls) {
  EXPECT_EQ(*guarded_url(REST{"https://a/", 5.0}), "https://a/");
  EXPECT_EQ(*guarded_url(Chainlink{"0x", "https://rpc/", 8, 5.0}), "https://rpc/");
  EXPECT_EQ(*guarded_url(Mempool{"https://m/", {}, 5.0}), "https://m/");
  EXPECT_EQ(*guarded_url(RESTJsonPath{"https://j/", {}, {}, {}, {}, 5.0}), "https://j/");
  EXPECT_EQ(*guarded_url(Calendar{"[]", "https://c/", 5.0}), "https://c/");
  EXPECT_EQ(guarded_url(Calendar{"[]", "", 5.0}), nullptr);
  // An empty REST url is checked like any other.
  EXPECT_NE(guarded_url(REST{"", 5.0}), nullptr);
  // Fixed-host kinds carry no user URL for the guard, not even Robinhood's or IBKR's api_url.
  EXPECT_EQ(guarded_url(Robinhood{{"BTC-USD"}, "", "", std::string("http://127.0.0.1/"), 5.0}), nullptr);
  EXPECT_EQ(guarded_url(IBKR{{"1"}, "", "http://127.0.0.1/", 5.0}), nullptr);
}

// The market a single-market feed follows, as configured from start_feed's arguments.
struct Follows {
  const char* feed_type;
  const char* symbol;
  const char* config_json;
  const char* market_id;
  bool follows;
};

class FeedFollowsMarket : public ::testing::TestWithParam<Follows> {};

TEST_P(FeedFollowsMarket, OnlyTheConfiguredMarket) {
  const Follows& c = GetParam();
  EXPECT_EQ(follows_market(build_feed_type(c.feed_type, c.symbol, "", 5.0, c.config_json), c.market_id), c.follows);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FeedFollowsMarket,
    ::testing::Values(Follows{"polymarket_book", "will-it-rain", "", "will-it-rain", true},
                      Follows{"polymarket_book", "will-it-rain", "", "will-it", false},
                      Follows{"kalshi_book", "KXRAIN-25", "", "KXRAIN-25", true},
                      Follows{"kalshi_book", "KXRAIN-25", "", "kxrain-25", false},
                      Follows{"manifold", "", R"({"slug": "rain"})", "rain", true},
                      Follows{"predictit", "", R"({"market_id": 7456, "contract_id": 29001})", "7456", true},
                      Follows{"predictit", "", R"({"market_id": 7456, "contract_id": 29001})", "29001", true},
                      Follows{"predictit", "", R"({"market_id": 7456})", "745", false},
                      // An empty market id is no market; kinds that follow no market never match.
                      Follows{"kalshi_book", "", "", "", false},
                      Follows{"binance_ws", "BTCUSDT", "", "BTCUSDT", false}));
