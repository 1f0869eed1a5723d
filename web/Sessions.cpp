/*
 * Keeps the logged-in sessions in memory, in a map keyed by the SHA-256 of each token. Opening one
 * returns the token itself, which is not stored; later calls hash the token they are given to
 * reach the entry. There is no timer: an idle session is removed when its token is next presented,
 * or when a new session needs its place.
 */
#include "Sessions.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/random.h>

#include <algorithm>
#include <array>

namespace {

constexpr size_t TOKEN_BYTES = 32;
constexpr size_t SHA256_BYTES = 32;

std::string hex(const unsigned char* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::string digestOf(const std::string& token) {
    std::array<unsigned char, SHA256_BYTES> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, token.data(), token.size(), digest.data()) != 0) return "";
    return hex(digest.data(), digest.size());
}

}  // namespace

std::string randomToken() {
    std::array<unsigned char, TOKEN_BYTES> bytes{};
    // A short count is treated as a failure too, so a token is never partly zeros.
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return "";
    return hex(bytes.data(), bytes.size());
}

bool sameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // Each pair of bytes is XORed and any differing bit stays set, so only equal strings end with
    // 0. Strings of different length are told apart at once, without looking at their contents.
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return difference == 0;
}

std::string Sessions::open(int64_t now) {
    const std::string token = randomToken();
    const std::string csrf = randomToken();
    const std::string digest = digestOf(token);
    // All three are checked before the map is touched: a failure evicts nobody, and no session is
    // ever stored under the empty digest that digestOf returns on failure.
    if (token.empty() || csrf.empty() || digest.empty()) return "";
    if (sessions_.size() >= SESSIONS_MAX) {
        // Gives way by last use, not by age: a session opened first but used a minute ago stays,
        // and the one idle longest goes.
        const auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
            return a.second.lastSeen < b.second.lastSeen;
        });
        sessions_.erase(oldest);
    }
    sessions_[digest] = Session{csrf, now, ""};
    return token;
}

Session* Sessions::find(const std::string& token, int64_t now) {
    // 32 bytes make 64 hex digits; any other length cannot be a token and is not worth hashing.
    if (token.size() != 2 * TOKEN_BYTES) return nullptr;
    const auto found = sessions_.find(digestOf(token));
    if (found == sessions_.end()) return nullptr;
    if (now - found->second.lastSeen >= SESSION_IDLE_SECONDS) {
        sessions_.erase(found);
        return nullptr;
    }
    found->second.lastSeen = now;
    // The pointer leads into the map. Other sessions coming and going do not move the entry, but
    // it dangles once this one is erased, which a later open() can do too.
    return &found->second;
}

void Sessions::endSession(const std::string& token) { sessions_.erase(digestOf(token)); }
