/*
 * Provides SHA-512 and SHA-1 digests through OpenSSL's EVP interface, random bytes from the kernel
 * with OpenSSL as a fallback, and UUIDs: version 5 (from a SHA-1 of namespace and name) and
 * version 4 (from random bytes), written as text and parsed back. Every hash goes through digest,
 * and randomUuid takes its bytes from randomBytes.
 */
#include "platform/Crypto.h"

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <sys/random.h>

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace pelk::platform {
namespace {

// The library's own clean-up at exit would free the locks that kit tasks still
// running on other threads need for random bytes and digests; the process
// releases everything anyway.  Done at load, before anything else starts it.
[[maybe_unused]] const bool kCryptoKeptForTheWholeProcess = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// The parts are hashed in order, so {a, b} gives the same digest as a followed by b in one string.
// Any failing step throws runtime_error, and the context is freed on every path.
std::vector<std::uint8_t> digest(const EVP_MD* md, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::runtime_error("digest init failed");
  for (auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw std::runtime_error("digest update failed");
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) throw std::runtime_error("digest final failed");
  // The vector is first sized to the algorithm's digest size, then trimmed to the length the final
  // step reports.
  out.resize(len);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<std::uint8_t> Crypto::sha512(std::string_view bytes) { return digest(EVP_sha512(), {bytes}); }

std::string Crypto::sha512Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : sha512(bytes)) {
    // The high nibble is written first, in lowercase: byte 0xa5 gives "a5", so 64 bytes give 128
    // characters.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::vector<std::uint8_t> Crypto::sha1(std::string_view bytes) { return digest(EVP_sha1(), {bytes}); }

std::vector<std::uint8_t> Crypto::randomBytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // The kernel's generator: one system call, where the library's takes locks,
  // checks for a fork and runs its own generator (a position asks for an id
  // each time).  The library's stays for a system that refuses the call.
  std::size_t done = 0;
  // getrandom may fill fewer bytes than asked, and EINTR retries. Any other failure (or zero)
  // hands only the rest to RAND_bytes and ends the loop. A count of 0 makes no call at all.
  while (done < count) {
    const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (RAND_bytes(out.data() + done, static_cast<int>(count - done)) != 1) {
        throw std::runtime_error("random source failed");
      }
      break;
    }
  }
  return out;
}

Crypto::Uuid Crypto::uuidV5(const Uuid& ns, std::string_view name) {
  const std::string_view nsBytes(reinterpret_cast<const char*>(ns.data()), ns.size());
  const auto hash = digest(EVP_sha1(), {nsBytes, name});
  Uuid u{};
  // Only the first 16 of SHA-1's 20 bytes are used.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = hash[i];
  // Sets version 5 in byte 6's high nibble and the variant bits 10 in byte 8: 0xd3 becomes 0x53,
  // and 0xf1 becomes 0xb1.
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

Crypto::Uuid Crypto::randomUuid() {
  const auto bytes = randomBytes(16);
  Uuid u{};
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = bytes[i];
  u[6] = static_cast<std::uint8_t>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<std::uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

std::string Crypto::uuidString(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 uppercase digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid[i] >> 4]);
    out.push_back(kDigits[uuid[i] & 0x0f]);
  }
  return out;
}

std::optional<Crypto::Uuid> Crypto::parseUuid(std::string_view text) {
  // Accepts 36 characters with hyphens exactly in those four places, or 32 bare digits, in either
  // case. Any other length or character gives nullopt.
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid u{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    pos += 2;
  }
  return u;
}

}  // namespace pelk::platform
