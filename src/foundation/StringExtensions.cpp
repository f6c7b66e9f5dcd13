#include "foundation/StringExtensions.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "foundation/DateExtensions.h"
#include "platform/Console.h"

namespace pelk {
namespace {

// Decodes one UTF-8 sequence at `i`; answers the code point and advances `i`,
// or answers nothing for a malformed sequence.
std::optional<char32_t> decodeUtf8(const std::string& s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b >> 6) != 2) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Marks that join the preceding character into one user-perceived character.
bool extendsCluster(char32_t cp) {
  return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x0483 && cp <= 0x0489) || (cp >= 0x0591 && cp <= 0x05BD) ||
         (cp >= 0x0610 && cp <= 0x061A) || (cp >= 0x064B && cp <= 0x065F) || (cp >= 0x0E31 && cp <= 0x0E3A) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) || cp == 0x200C || cp == 0x200D ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0x302A && cp <= 0x302F) || (cp >= 0x3099 && cp <= 0x309A) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
         (cp >= 0xE0020 && cp <= 0xE007F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

bool isUnicodeWhitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool allFinite(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(j.get<double>());
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      for (const auto& e : j) {
        if (!allFinite(e)) return false;
      }
      return true;
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      return false;
    default:
      return true;
  }
}

std::optional<std::string> dumpChecked(const nlohmann::json& j, bool pretty) {
  if (!allFinite(j)) return std::nullopt;
  try {
    return j.dump(pretty ? 2 : -1);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

}  // namespace

std::string hexString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string hexString(const std::vector<std::uint8_t>& bytes) {
  return hexString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string whiteSpacesRemoved(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      std::size_t next = i + 1;
      bool joined = false;
      if (next < text.size()) {
        std::size_t probe = next;
        if (auto cp = decodeUtf8(text, probe)) joined = extendsCluster(*cp);
      }
      if (joined) out.push_back(' ');
      i = next;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

bool containsWhitespace(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decodeUtf8(text, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (isUnicodeWhitespace(*cp)) return true;
  }
  return false;
}

bool isNilOrEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

std::optional<Date> getDate(const std::string& text) { return parseIso8601(text); }

bool isWritableJson(const nlohmann::json& value) { return dumpChecked(value, false).has_value(); }

bool isUtf8(const std::string& text) {
  // The well-formed sequences of RFC 3629 (no overlong forms, no surrogates,
  // nothing past U+10FFFF): what the JSON writer accepts, without writing.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

namespace {

// A text as the JSON writer writes it: quoted, with the quote, the backslash
// and the control characters escaped (\u00xx in lowercase hex where no short
// form exists), everything else, UTF-8 included, as it stands.
void appendQuoted(std::string& out, const std::string& text) {
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (int c = 0; c < 0x20; ++c) escaped[static_cast<std::size_t>(c)] = true;
    escaped['"'] = escaped['\\'] = true;
    return escaped;
  }();
  out.push_back('"');
  std::size_t plain = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = bytes[i];
    if (!kEscaped[c]) continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out.push_back('"');
}

template <class Number>
void appendInteger(std::string& out, Number n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A finite number as JSON text: the shortest digits that read back the same
// number, laid out as the JSON writer lays them out, so that a message reads
// alike whichever of the two wrote it: plain notation with at least one
// digit after the point ("5.0", "0.001") while the point falls between 4
// places left of the first digit and 15 places right of it, otherwise
// exponent notation with a signed exponent of at least two digits ("1e+300",
// "2.5e-07").
void appendNumber(std::string& out, double number) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
  std::string_view scientific(text, static_cast<std::size_t>(written.ptr - text));
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  const auto exponentText = scientific.substr(e + 1);
  std::from_chars(exponentText.data() + (exponentText.front() == '+' ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // places of the decimal point after the first digit
  if (length <= point && point <= 15) {
    out.append(digits).append(static_cast<std::size_t>(point - length), '0').append(".0");
  } else if (0 < point && point <= 15) {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-4 < point && point <= 0) {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else {
    out.push_back(digits.front());
    if (length > 1) out.append(".").append(digits, 1);
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    appendInteger(out, magnitude);
  }
}

}  // namespace

std::optional<std::string> compactJsonText(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return std::nullopt;
  std::string out;
  out.reserve(64 * dictionary.size() + 2);
  out.push_back('{');
  bool first = true;
  try {
    for (const auto& [key, value] : dictionary.items()) {
      if (!first) out.push_back(',');
      first = false;
      if (!isUtf8(key)) return std::nullopt;
      appendQuoted(out, key);
      out.push_back(':');
      switch (value.type()) {
        case nlohmann::json::value_t::null:
          out.append("null");
          break;
        case nlohmann::json::value_t::boolean:
          out.append(value.get<bool>() ? "true" : "false");
          break;
        case nlohmann::json::value_t::number_integer:
          appendInteger(out, value.get<std::int64_t>());
          break;
        case nlohmann::json::value_t::number_unsigned:
          appendInteger(out, value.get<std::uint64_t>());
          break;
        case nlohmann::json::value_t::string: {
          const auto& text = value.get_ref<const std::string&>();
          if (!isUtf8(text)) return std::nullopt;
          appendQuoted(out, text);
          break;
        }
        case nlohmann::json::value_t::number_float: {
          // The writer's own number text: the shortest that reads back the
          // same, "null" for what is not a finite number.
          const double number = value.get<double>();
          if (!std::isfinite(number)) {
            out.append("null");
            break;
          }
          appendNumber(out, number);
          break;
        }
        default:
          // Lists and dictionaries: the JSON writer's own text.
          out.append(value.dump());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8 within a nested value
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> jsonString(const nlohmann::json& dictionary) {
  if (!dictionary.is_object()) return std::nullopt;
  return dumpChecked(dictionary, true);
}

std::optional<std::string> tryToJSONString(const nlohmann::json& list, bool prettyPrinted) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& e : list) {
    if (!e.is_object()) return std::nullopt;
  }
  return dumpChecked(list, prettyPrinted);
}

std::string toJSONString(const nlohmann::json& list, bool prettyPrinted) {
  return tryToJSONString(list, prettyPrinted).value_or("[]");
}

std::optional<nlohmann::json> convertToDictionary(const std::string& text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_object()) return j;
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    platform::Console::print(e.what());
    return std::nullopt;
  }
}

bool jsonNestedWithin(const nlohmann::json& value, int limit) {
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return false;
    if (node->is_structured()) {
      for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace pelk
