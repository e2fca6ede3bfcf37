/*
 * Byte-level helpers for proxy authentication: Base64 and MD5 through OpenSSL, a parser for Digest
 * parameters, and the reading and building of NTLM messages. An Authorization value goes through
 * ntlm_message() to become raw bytes, which ntlm_type() and ntlm_user() then read at fixed
 * little-endian offsets. ntlm_challenge() goes the other way, laying out a message field by field
 * and encoding it at the end. The functions share no state, and malformed input yields an empty
 * string or 0.
 */
#include "fakes/proxy_auth.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/utf.hpp"

namespace kelo::fakes::proxy_auth {

namespace {

// "aGk=" gets a buffer of 3 * 1 + 3 = 6 bytes; OpenSSL reports 3 decoded bytes, and the one '='
// takes off the last, leaving "hi". Text that OpenSSL rejects gives an empty string.
std::string base64_decoded_bytes(std::string_view text) {
    std::string out(3 * (text.size() / 4) + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding in its length.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
    return out;
}

// Low byte first: 0x0102 goes out as 02 01. Bits above the sixteenth are dropped.
void put_le16(std::string& out, std::size_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put_le32(std::string& out, std::size_t value) {
    put_le16(out, value & 0xFFFF);
    put_le16(out, (value >> 16) & 0xFFFF);
}

// The caller checks the bounds. The casts to unsigned char keep a byte of 0x80 or more from being
// sign-extended over the upper bits.
std::size_t le16_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]) | (static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}

std::size_t le32_at(std::string_view bytes, std::size_t at) { return le16_at(bytes, at) | (le16_at(bytes, at + 2) << 16); }

// The length is given because the signature includes its zero byte, at which a string_view made
// from the bare literal would stop.
constexpr std::string_view kNtlmSignature{"NTLMSSP\0", 8};

}  // namespace

std::string base64(std::string_view bytes) {
    // One byte more than the text needs, for the terminating zero EVP_EncodeBlock writes; the
    // resize drops it. Five bytes need 4 * 2 + 1 = 9, of which 8 remain.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string md5_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return hex;
}

std::string random_hex() {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    return md5_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The parameters of a Digest answer (`username="kelo", nc=00000001, ...`), unquoted.
std::map<std::string, std::string> digest_parameters(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
        const std::size_t equals = text.find('=');
        // What is left has no '=', so it holds no further parameter and is dropped.
        if (equals == std::string_view::npos) break;
        const std::string name(text.substr(0, equals));
        text.remove_prefix(equals + 1);
        std::string value;
        if (!text.empty() && text.front() == '"') {
            text.remove_prefix(1);
            while (!text.empty() && text.front() != '"') {
                // A backslash is skipped and the character after it kept, so an escaped quote does
                // not end the value.
                if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
                value.push_back(text.front());
                text.remove_prefix(1);
            }
            if (!text.empty()) text.remove_prefix(1);
        } else {
            const std::size_t comma = text.find(',');
            // Without a comma, substr takes all that is left.
            value = std::string(text.substr(0, comma));
            text.remove_prefix(comma == std::string_view::npos ? text.size() : comma);
        }
        // A name given twice keeps its last value.
        out[name] = value;
    }
    return out;
}

std::string proof_of(std::string_view authorization) {
    const std::size_t space = authorization.find(' ');
    if (space == std::string_view::npos) return {};
    // A Digest answer without a response gives an empty string, as operator[] adds the missing
    // entry to the temporary map.
    if (authorization.substr(0, space) == "Digest") return digest_parameters(authorization.substr(space + 1))["response"];
    return std::string(authorization.substr(space + 1));
}

// The type of an NTLM message ("NTLM <Base64>"), 0 when it is none.
std::size_t ntlm_type(std::string_view message) {
    // Twelve bytes are the signature's 8 and the type's 4, so le32_at stays within the message.
    return message.size() >= 12 && message.substr(0, 8) == kNtlmSignature ? le32_at(message, 8) : 0;
}

// The message of an "NTLM <Base64>" value, decoded.
std::string ntlm_message(std::string_view authorization) {
    return authorization.size() > 5 ? base64_decoded_bytes(authorization.substr(5)) : std::string();
}

// A type-2 challenge with a target (a domain name), Unicode: libcurl answers it with an NTLMv2
// response and the user name in UTF-16LE.
std::string ntlm_challenge() {
    std::string target = support::utf16le_bytes("KELO");
    std::string info;
    put_le16(info, 2);  // MsvAvNbDomainName
    put_le16(info, target.size());
    info += target;
    put_le32(info, 0);  // MsvAvEOL
    // The fixed part is 8 signature + 4 type + 8 target name + 4 flags + 8 challenge + 8 zero
    // bytes + 8 target info = 48 bytes; hence both offsets of 48, where info is appended. A field
    // added before it moves them.
    std::string message(kNtlmSignature);
    put_le32(message, 2);
    put_le16(message, 0);
    put_le16(message, 0);
    put_le32(message, 48);  // no target name
    put_le32(message, 0x1 | 0x200 | 0x80000 | 0x800000);  // Unicode, NTLM, extended security, target info
    unsigned char challenge[8];
    RAND_bytes(challenge, sizeof challenge);
    message.append(reinterpret_cast<const char*>(challenge), sizeof challenge);
    message.append(8, '\0');
    put_le16(message, info.size());
    put_le16(message, info.size());
    put_le32(message, 48);
    return base64(message + info);
}

// The user name of a type-3 message, as it carries it in UTF-16LE.
std::string ntlm_user(std::string_view message) {
    // 64 bytes cover the fixed fields read below: the user name's length at 36 and its offset at
    // 40.
    if (message.size() < 64) return {};
    const std::size_t length = le16_at(message, 36);
    const std::size_t offset = le32_at(message, 40);
    // Subtracting from the size, once the offset is known to lie within it, avoids a sum of two
    // values taken from the message.
    if (offset > message.size() || length > message.size() - offset) return {};
    std::string user;
    // Keeps the low byte of each UTF-16LE unit, which is right for ASCII names only. A length of 8
    // gives 4 characters; an odd last byte is ignored.
    for (std::size_t i = 0; i + 1 < length; i += 2) user.push_back(message[offset + i]);
    return user;
}

}  // namespace kelo::fakes::proxy_auth
