/*
 * Tests FingerprintManager on local instances: normalising fingerprint text, allowing by text or
 * by raw digest depending on whether the whitelist is enabled, writing digests as hex, and adding
 * fingerprints from a parsed JSON array. Local instances keep these checks clear of the
 * process-wide singleton that other tests enable.
 */
#include <gtest/gtest.h>

#include <memory>

#include "transport/FingerprintManager.h"

namespace qrl {
namespace {

TEST(FingerprintManager, NormalisationDropsSeparatorsAndLowerCases) {
  struct Case {
    const char* text;
    const char* normalised;
  } cases[] = {
      {"AB:CD:ef 01", "abcdef01"}, {"abcdef01", "abcdef01"}, {" a\tB\nc:D ", "abcd"}, {"AB-CD\r", "ab-cd\r"}, {"", ""}};
  // Only colons, spaces, tabs and newlines are removed and letters are lower-cased; a dash and a
  // carriage return are kept.
  for (const Case& c : cases) EXPECT_EQ(FingerprintManager::normalize(c.text), c.normalised) << c.text;
}

TEST(FingerprintManager, DisabledAllowsEverythingEnabledOnlyTheSet) {
  FingerprintManager whitelist;
  whitelist.addFingerprint("AB:CD:ef 01");
  whitelist.addFingerprint("abcdef01");
  // A digest is compared as lower-case hex, so the bytes ab cd ef 01 match "abcdef01", the entry
  // both added forms normalise to.
  const unsigned char listed[] = {0xab, 0xcd, 0xef, 0x01};
  const unsigned char other[] = {0xab, 0xcd, 0xef, 0x02};
  // While the whitelist is disabled, every digest and every text is allowed.
  EXPECT_TRUE(whitelist.isAllowedDigest(other, sizeof other));
  EXPECT_TRUE(whitelist.isAllowed("anything"));

  whitelist.setEnabled(true);
  EXPECT_TRUE(whitelist.isAllowedDigest(listed, sizeof listed));
  EXPECT_FALSE(whitelist.isAllowedDigest(other, sizeof other));
  EXPECT_TRUE(whitelist.isAllowed("abcdef01"));
  EXPECT_FALSE(whitelist.isAllowed("AB:CD:EF:01")) << "isAllowed takes normalised text";
}

TEST(FingerprintManager, DigestTextIsTwoLowerCaseDigitsPerByte) {
  const unsigned char digest[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(FingerprintManager::fingerprintOfDigest(digest, sizeof digest), "000fa0ff");
  EXPECT_EQ(FingerprintManager::fingerprintOfDigest(digest, 0), "");
}

TEST(FingerprintManager, AddsJsonArraysOfStringsOnly) {
  // Only a non-empty array of nothing but strings is added. An empty array, a bare string, an
  // object, or an array holding a number or null adds nothing, not even its string elements.
  struct Case {
    const char* json;
    bool added;
  } cases[] = {{R"(["AA:BB", "cc dd"])", true},
               {"[]", false},
               {R"("aabb")", false},
               {R"({"a": "aabb"})", false},
               {R"(["aabb", 1])", false},
               {R"(["aabb", null])", false}};
  for (const Case& c : cases) {
    FingerprintManager whitelist;
    whitelist.setEnabled(true);
    // The unique_ptr with cJSON_Delete frees the parsed tree on every path, including a failed
    // ASSERT.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(c.json), &cJSON_Delete);
    ASSERT_NE(json, nullptr) << c.json;
    EXPECT_EQ(whitelist.addFingerprints(json.get()), c.added) << c.json;
    EXPECT_EQ(whitelist.isAllowed("aabb"), c.added) << c.json << ": a refused array adds nothing";
    EXPECT_EQ(whitelist.isAllowed("ccdd"), c.added) << c.json;
  }
  FingerprintManager whitelist;
  // A null JSON pointer is refused.
  EXPECT_FALSE(whitelist.addFingerprints(nullptr));
}

}  // namespace
}  // namespace qrl
