#include "receiver/web/evidence_links.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>

namespace ixsentry::receiver {

namespace {

// Domain separation: a MAC made under this key for anything else the
// receiver may one day sign is never a valid evidence token.
constexpr std::string_view tokenPurpose = "ixsentry evidence link v1";

constexpr size_t macHexDigits = 64;

void appendBigEndian(std::string& out, int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((bits >> shift) & 0xff);
}

}  // namespace

EvidenceLinks::EvidenceLinks(const EvidenceKey& key, std::string baseURL, int lifetimeDays)
    : key_(key), baseURL_(std::move(baseURL)), lifetimeDays_(lifetimeDays) {
  while (baseURL_.ends_with('/')) baseURL_.pop_back();
}

EvidenceLinks::~EvidenceLinks() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string EvidenceLinks::macHex(int64_t incidentId, int64_t expiry) const {
  // Fixed-width fields after a fixed prefix: no two (incident, expiry) pairs
  // share a message.
  std::string message(tokenPurpose);
  message += '\0';
  appendBigEndian(message, incidentId);
  appendBigEndian(message, expiry);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += digits[mac[i] >> 4];
    hex += digits[mac[i] & 0xf];
  }
  OPENSSL_cleanse(mac, sizeof mac);
  return hex;
}

std::string EvidenceLinks::token(int64_t incidentId, int64_t expiry) const {
  return std::to_string(expiry) + "." + macHex(incidentId, expiry);
}

bool EvidenceLinks::opens(std::string_view token, int64_t incidentId, int64_t now) const {
  const size_t dot = token.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view expiryText = token.substr(0, dot);
  const std::string_view mac = token.substr(dot + 1);
  if (mac.size() != macHexDigits) return false;
  // Digits only: no sign, no space, so one expiry has one spelling.
  if (expiryText.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t expiry = 0;
  auto [end, error] = std::from_chars(expiryText.data(), expiryText.data() + expiryText.size(), expiry);
  if (error != std::errc() || end != expiryText.data() + expiryText.size()) return false;
  const std::string expected = macHex(incidentId, expiry);
  // Compared whole whatever differs, so that the time an answer takes does
  // not tell how much of a guessed MAC was right.
  const bool authentic = CRYPTO_memcmp(expected.data(), mac.data(), macHexDigits) == 0;
  return authentic && now < expiry;
}

std::string EvidenceLinks::evidenceLink(int64_t incidentId, int64_t now) const {
  const int64_t expiry = now + int64_t{lifetimeDays_} * 86400;
  return baseURL_ + "/incident?id=" + std::to_string(incidentId) + "&token=" + token(incidentId, expiry);
}

std::string EvidenceLinks::evidencePcapLink(int64_t incidentId, int64_t now) const {
  const int64_t expiry = now + int64_t{lifetimeDays_} * 86400;
  return baseURL_ + "/api/pcap?incident=" + std::to_string(incidentId) + "&token=" + token(incidentId, expiry);
}

}  // namespace ixsentry::receiver
