#pragma once
// The P-256 key (PKCS#8 PEM) the Coinbase connector tests sign with: tests/oracles/coinbase_jwt.py's.
namespace vt::test_support {

inline constexpr const char* kCoinbaseTestPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbDo7LR4PSltsfY6f\n"
    "oLHC0+T1BhcoOUpbbH2On6CxwtOhRANCAAQ1iLPchNLfrXL1YRXzQurd1rj2kms4\n"
    "6yu3mg52B1d7E2vonu99ZAgrgCl2rBai3KMrwjJja0JmqHFk6HmFv8R6\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace vt::test_support
