/*
 * Tests text and JSON helpers against fixed cases and against the nlohmann::json writer, which
 * serves as the reference. The UTF-8, compact-writer and number tests generate thousands of inputs
 * (byte sequences or random doubles), count every disagreement, and report only the first five so
 * one fault cannot flood the output. The refusal cases (NaN, infinity, bad UTF-8, non-dictionary
 * tops) check that the helpers return an empty optional or "[]" rather than throwing.
 */
#include <cmath>
#include <cstring>
#include <random>
#include <limits>

#include <gtest/gtest.h>

#include "foundation/StringExtensions.h"
#include "platform/Console.h"

using namespace pelk;

TEST(Conversions, HexTextOfBytes) {
  EXPECT_EQ(hexString(std::vector<std::uint8_t>{}), "");
  // Each byte becomes two lowercase, zero-padded hex digits, so 0x0A gives "0a".
  EXPECT_EQ(hexString(std::vector<std::uint8_t>{0x00, 0x0A, 0xFF}), "000aff");
  EXPECT_EQ(hexDataString({0x10, 0x01}), "1001");
}

TEST(Conversions, OnlyFreeStandingSpacesAreRemoved) {
  struct Case {
    std::string in, out;
  };
  // Only a plain space with no combining mark after it is dropped; tabs, newlines and no-break
  // spaces survive, e.g. "iPhone 12 Pro" becomes "iPhone12Pro".
  for (const auto& c : std::vector<Case>{{"a b\tc\nd", "ab\tc\nd"},
                                         {"   ", ""},
                                         {"iPhone 12 Pro", "iPhone12Pro"},
                                         {"no\u00a0break", "no\u00a0break"},
                                         {"x \u0301y", "x \u0301y"},  // a space carrying an accent stays
                                         {"", ""}}) {
    EXPECT_EQ(whiteSpacesRemoved(c.in), c.out) << c.in;
  }
  // An em space counts as whitespace here although whiteSpacesRemoved leaves such characters in
  // place.
  EXPECT_TRUE(containsWhitespace("a\u2003b"));
  EXPECT_FALSE(containsWhitespace(""));
  EXPECT_FALSE(containsWhitespace("abc"));
}

TEST(Conversions, NilOrEmpty) {
  EXPECT_TRUE(isNilOrEmpty(std::optional<std::string>{}));
  EXPECT_TRUE(isNilOrEmpty(std::optional<std::string>{""}));
  // A lone space is content, not empty.
  EXPECT_FALSE(isNilOrEmpty(std::optional<std::string>{" "}));
}

TEST(Conversions, JsonTextReportsWhatCannotBeWritten) {
  const nlohmann::json good = {{"a", 1}, {"b", "x"}};
  ASSERT_TRUE(jsonString(good));
  EXPECT_EQ(nlohmann::json::parse(*jsonString(good)), good);
  EXPECT_NE(jsonString(good)->find('\n'), std::string::npos);  // pretty printed

  const nlohmann::json nan = {{"v", std::nan("")}};
  const nlohmann::json inf = {{"v", {1.0, std::numeric_limits<double>::infinity()}}};
  const nlohmann::json badText = {{"v", std::string("\xff\xfe")}};
  // One bad element spoils the whole list: toJSONString falls back to "[]" and tryToJSONString to
  // an empty optional.
  for (const auto& bad : {nan, inf, badText}) {
    EXPECT_FALSE(jsonString(bad));
    const auto list = nlohmann::json::array({good, bad});
    EXPECT_EQ(toJSONString(list), "[]");
    EXPECT_FALSE(tryToJSONString(list));
  }
  // A top-level array is refused by jsonString, which takes dictionaries only.
  EXPECT_FALSE(jsonString(nlohmann::json::array()));

  EXPECT_EQ(nlohmann::json::parse(toJSONString(nlohmann::json::array())), nlohmann::json::array());
  EXPECT_EQ(toJSONString(nlohmann::json::array({1, 2})), "[]");  // not dictionaries
  const auto page = nlohmann::json::array({good, good});
  EXPECT_EQ(nlohmann::json::parse(toJSONString(page, false)), page);
}

TEST(Conversions, TextToDictionary) {
  EXPECT_EQ(convertToDictionary(R"({"a":[1,2]})"), (nlohmann::json{{"a", {1, 2}}}));
  EXPECT_FALSE(convertToDictionary("[1]"));
  // The capture collects console output, so the parse failure must be reported as exactly one
  // line.
  platform::Console::Capture console;
  EXPECT_FALSE(convertToDictionary("{broken"));
  EXPECT_EQ(console.lines().size(), 1u);
}

// The UTF-8 check answers what the JSON writer accepts, for every sequence of
// up to three bytes from the bytes that matter (each lead-byte boundary and
// the continuation range's ends) and for the four-byte boundaries.
TEST(Conversions, Utf8CheckAgreesWithTheJsonWriter) {
  const std::vector<unsigned char> bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                            0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                            0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // With its default strict error handler, dump throws on invalid UTF-8, so a throw means the
  // writer refuses the text.
  const auto writerAccepts = [](const std::string& text) {
    try {
      (void)nlohmann::json(text).dump();
      return true;
    } catch (const nlohmann::json::exception&) {
      return false;
    }
  };
  std::vector<std::string> texts = {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (auto a : bytes) {
    texts.push_back(std::string(1, static_cast<char>(a)));
    for (auto b : bytes) {
      texts.push_back({static_cast<char>(a), static_cast<char>(b)});
      for (auto c : bytes) {
        texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
        // Four-byte forms are built only after leads of 0xF0 and above, with 0x80 as the fourth
        // byte; with 25 bytes, six of them such leads, the list holds 5 + 25 + 625 + 15625 + 3750
        // = 20030 texts.
        if (a >= 0xF0) texts.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), '\x80'});
      }
    }
  }
  int disagreements = 0;
  for (const auto& text : texts) {
    // The && short-circuits, so the counter rises on every disagreement while only the first five
    // are printed.
    if (isUtf8(text) != writerAccepts(text) && ++disagreements <= 5) {
      ADD_FAILURE() << "bytes " << hexString(text) << ": check " << isUtf8(text) << ", writer " << writerAccepts(text);
    }
  }
  EXPECT_EQ(disagreements, 0) << "of " << texts.size() << " sequences";
}

TEST(Conversions, CompactTextIsTheWritersOwnText) {
  // A plain dump() is compact; a throw becomes nullopt, the answer compactJsonText must match.
  const auto writer = [](const nlohmann::json& d) -> std::optional<std::string> {
    try {
      return d.dump();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  };
  // Every ASCII code, control characters included, used as both value and key, checks escaping.
  std::string everyAscii;
  for (int c = 0; c < 0x80; ++c) everyAscii.push_back(static_cast<char>(c));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<nlohmann::json> dictionaries = {
      nlohmann::json::object(),
      {{"text", everyAscii}, {everyAscii, "key with every character"}},
      {{"quote\"and\\slash", "a\"b\\c/d"}, {"utf8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
      {{"min", std::numeric_limits<std::int64_t>::min()},
       {"max", std::numeric_limits<std::int64_t>::max()},
       {"unsigned", std::numeric_limits<std::uint64_t>::max()},
       {"zero", 0}},
      {{"a", 0.1}, {"b", -0.0}, {"c", 1e300}, {"d", 5.0}, {"e", 51.50740213}, {"nan", nan}, {"inf", -inf}},
      // Where the layout turns from plain to exponent notation, on both sides.
      {{"a", 0.0},
       {"b", 1e-4},
       {"c", 1.5e-5},
       {"d", 0.000123},
       {"e", 1e15},
       {"f", 999999999999999.0},
       {"g", 1e16},
       {"h", 123456789012345.6},
       {"i", 2.5e-7},
       {"j", -1e100},
       {"k", 5e-324},
       {"l", 1.7976931348623157e308}},
      {{"t", true}, {"f", false}, {"n", nullptr}},
      {{"meta-data", {{"nested", {{"x", "\x01"}, {"list", {1, "two", 3.5, nullptr}}}}}},
       {"empty", nlohmann::json::array()}},
      {{"bad value", "\xc3"}},
      {{"\xff", "bad key"}},
      {{"bad nested", {{"x", "\xed\xa0\x80"}}}},
  };
  for (const auto& d : dictionaries) EXPECT_EQ(compactJsonText(d), writer(d)) << writer(d).value_or("(fails)");
  // Each short byte sequence as a value: written alike, or refused alike.
  int disagreements = 0;
  // 256 first bytes times 10 second bytes gives 2560 two-byte values, the second byte chosen among
  // NUL, newline, quote, backslash, DEL, continuation bytes and a lead byte.
  for (int a = 0; a < 0x100; ++a) {
    for (int b : {0x00, 0x0A, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0xA0, 0xBF, 0xC3}) {
      const nlohmann::json d = {{"v", std::string{static_cast<char>(a), static_cast<char>(b)}}};
      if (compactJsonText(d) != writer(d) && ++disagreements <= 5)
        ADD_FAILURE() << d.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  EXPECT_EQ(disagreements, 0);
  EXPECT_EQ(compactJsonText(nlohmann::json::array()), std::nullopt);
}

// Numbers of every size and sign: the text reads back the very same number,
// in the writer's layout, and is never longer than the writer's (whose digits
// are at times one longer than the shortest that reads back).
TEST(Conversions, CompactNumbersReadBackTheSameNumber) {
  // A fixed seed keeps the random numbers the same on every run.
  std::mt19937_64 bits(7);
  std::uniform_real_distribution<double> degrees(-180, 180);
  int failures = 0;
  for (int i = 0; i < 20000; ++i) {
    double number = 0;
    const std::uint64_t raw = bits();
    // Reinterpreting 64 random bits as a double reaches every exponent and sign; NaN and infinity
    // are skipped below.
    std::memcpy(&number, &raw, sizeof number);
    // The third number scales a degree value by 2 to the power raw % 90 - 45, a shift from -45 to
    // 44; raw % 90 of 0 gives a factor of 2^-45.
    for (const double n : {number, degrees(bits), std::ldexp(degrees(bits), static_cast<int>(raw % 90) - 45)}) {
      if (!std::isfinite(n)) continue;
      const nlohmann::json d = {{"v", n}};
      const auto text = compactJsonText(d).value_or("");
      const auto written = d.dump();
      // With no callback and exceptions off, unreadable text parses to a discarded value, which
      // fails the is_object check.
      const auto back = nlohmann::json::parse(text, nullptr, false);
      // The signbit comparison catches -0.0 read back as 0.0, which == alone treats as equal.
      const bool same = back.is_object() && back["v"].is_number_float() && back["v"].get<double>() == n &&
                        std::signbit(back["v"].get<double>()) == std::signbit(n);
      // The layouts match when both texts contain an 'e' or neither does.
      const bool sameLayout = (text.find('e') == std::string::npos) == (written.find('e') == std::string::npos);
      if ((!same || !sameLayout || text.size() > written.size()) && ++failures <= 5)
        ADD_FAILURE() << text << " written by the JSON writer as " << written;
    }
  }
  EXPECT_EQ(failures, 0);
}
