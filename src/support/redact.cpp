#include "support/redact.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Where a decoded byte stands in its line: the first of a line (after a line break, raw or
// escaped), the first of a line that went on after indentation (a folded header line), or
// neither.
enum class LineStart : unsigned char { No, Yes, Indented };

// A byte of a decoded text that starts a line.
struct LineMark {
    std::size_t at;
    LineStart kind;
};

// Where the bytes of a decoded text came from in the text before the decoding, from `at` on up
// to the next span: one for one from `source` on, or, for an escape, all of them from
// [source, source_end).
struct Span {
    std::size_t at;
    std::size_t source;
    std::size_t source_end;
    bool escape;
};

// A text after a pass of decoding, with where its bytes came from and where its lines start.
struct Decoded {
    std::string text;
    std::vector<Span> spans;
    std::vector<LineMark> lines;
};

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

bool is_line_break(unsigned char c) { return c == '\n' || c == '\r'; }

// The bytes a pass of decoding looks at; every other byte is copied as it is.
constexpr std::array<bool, 256> kDecodeBytes = [] {
    std::array<bool, 256> bytes{};
    for (const unsigned char c : {'\\', '%', '\n', '\r', ' ', '\t'}) bytes[c] = true;
    return bytes;
}();

// One pass of decoding: JSON escapes and percent escapes become the bytes they stand for, and
// line breaks (raw or escaped) are dropped with the spaces and tabs that indent the next line.
// `lines` are where the pass before found lines starting (breaks it decoded).
class Decoder {
public:
    Decoder(std::string_view in, const std::vector<LineMark>& lines) : in_(in), lines_(lines) { out_.text.reserve(in.size()); }

    Decoded run() && {
        for (std::size_t i = 0; i < in_.size();) i = step(i);
        return std::move(out_);
    }

private:
    // Decodes what starts at `i`; returns where the next step starts.
    std::size_t step(std::size_t i) {
        // A line the pass before found starting here.
        while (next_mark_ < lines_.size() && lines_[next_mark_].at < i) ++next_mark_;
        const bool marked = next_mark_ < lines_.size() && lines_[next_mark_].at == i;
        if (line_ == LineStart::No && marked) line_ = lines_[next_mark_].kind;
        const unsigned char c = static_cast<unsigned char>(in_[i]);
        if (!kDecodeBytes[c] || (line_ == LineStart::No && (c == ' ' || c == '\t'))) return copy_run(i, marked);
        if (c == '\\') {
            if (const std::size_t used = backslash_escape(i)) return i + used;
        }
        if (c == '%') {
            if (const std::size_t used = percent_escape(i)) return i + used;
        }
        if (is_line_break(c)) return i + line_break(1);
        if (line_ != LineStart::No && (c == ' ' || c == '\t')) {
            line_ = LineStart::Indented;
            return i + 1;
        }
        copy(i, i + 1);
        return i + 1;
    }

    // A run of bytes copied as they are from `i`, up to the next one a decoding looks at or the
    // next line the pass before found.
    std::size_t copy_run(std::size_t i, bool marked) {
        const std::size_t after = next_mark_ + (marked ? 1 : 0);
        const std::size_t stop = after < lines_.size() ? lines_[after].at : in_.size();
        std::size_t end = i + 1;
        while (end < stop) {
            const unsigned char d = static_cast<unsigned char>(in_[end]);
            if (kDecodeBytes[d] && d != ' ' && d != '\t') break;
            ++end;
        }
        copy(i, end);
        return end;
    }

    // The bytes a JSON escape at `i` uses (0 for none): \n and \r break the line, \/ \\ \" \'
    // and \uXXXX (a surrogate pair as one) stand for what they escape.
    std::size_t backslash_escape(std::size_t i) {
        if (i + 1 >= in_.size()) return 0;
        const char next = in_[i + 1];
        if (next == 'n' || next == 'r') return line_break(2);
        if (next == '/' || next == '\\' || next == '"' || next == '\'') {
            escaped(in_.substr(i + 1, 1), i, i + 2);
            return 2;
        }
        if (next != 'u') return 0;
        const int unit = hex_value(in_, i + 2, 4);
        if (unit < 0) return 0;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        std::size_t used = 6;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < in_.size() && in_[i + 6] == '\\' && in_[i + 7] == 'u') {
            const int low = hex_value(in_, i + 8, 4);
            if (low >= 0xDC00 && low < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                used = 12;
            }
        }
        if (cp == '\n' || cp == '\r') return line_break(used);
        std::string bytes;
        append_utf8(bytes, cp);
        escaped(bytes, i, i + used);
        return used;
    }

    // The bytes a percent escape at `i` uses (0 for none).
    std::size_t percent_escape(std::size_t i) {
        const int byte = hex_value(in_, i + 1, 2);
        if (byte < 0) return 0;
        if (is_line_break(static_cast<unsigned char>(byte))) return line_break(3);
        const char decoded = static_cast<char>(byte);
        escaped(std::string_view(&decoded, 1), i, i + 3);
        return 3;
    }

    // A line break of `used` bytes, dropped: the next byte kept starts a line.
    std::size_t line_break(std::size_t used) {
        line_ = LineStart::Yes;
        return used;
    }

    [[gnu::always_inline]] void mark() {
        if (line_ != LineStart::No) out_.lines.push_back({out_.text.size(), line_});
        line_ = LineStart::No;
    }

    // The bytes [begin, end) of the input copied as they are.
    [[gnu::always_inline]] void copy(std::size_t begin, std::size_t end) {
        mark();
        const bool goes_on = !out_.spans.empty() && !out_.spans.back().escape &&
                             out_.spans.back().source + (out_.text.size() - out_.spans.back().at) == begin;
        if (!goes_on) out_.spans.push_back({out_.text.size(), begin, end, false});
        out_.text.append(in_.substr(begin, end - begin));
    }

    // What the escape [begin, end) of the input stands for.
    [[gnu::always_inline]] void escaped(std::string_view bytes, std::size_t begin, std::size_t end) {
        mark();
        out_.spans.push_back({out_.text.size(), begin, end, true});
        out_.text.append(bytes);
    }

    std::string_view in_;
    const std::vector<LineMark>& lines_;
    Decoded out_;
    LineStart line_ = LineStart::No;
    std::size_t next_mark_ = 0;
};

Decoded decode(std::string_view in, const std::vector<LineMark>& lines) { return Decoder(in, lines).run(); }

// Each byte of the word A-Z made a-z, every other byte kept: eight at a time.
constexpr std::uint64_t lower_word(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const std::uint64_t low_bits = word & (0x7F * kOnes);
    const std::uint64_t from_a = low_bits + (0x80 - 'A') * kOnes;     // top bit: at least 'A'
    const std::uint64_t past_z = low_bits + (0x80 - 'Z' - 1) * kOnes;  // top bit: past 'Z'
    const std::uint64_t upper = from_a & ~past_z & ~word & (0x80 * kOnes);
    return word ^ (upper >> 2);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A-Z made a-z in the text, every other byte kept.
void lower(std::string& text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        word = lower_word(word);
        std::memcpy(text.data() + i, &word, sizeof word);
    }
    for (; i < text.size(); ++i) text[i] = lower(text[i]);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    lower(out);
    return out;
}

// The range [begin, end) of a decoded text in the text before its decoding.
std::pair<std::size_t, std::size_t> source_of(const std::vector<Span>& spans, std::size_t begin, std::size_t end) {
    const auto span_at = [&](std::size_t at) {
        return *(std::upper_bound(spans.begin(), spans.end(), at, [](std::size_t a, const Span& s) { return a < s.at; }) - 1);
    };
    const Span& first = span_at(begin);
    const Span& last = span_at(end - 1);
    return {first.escape ? first.source : first.source + (begin - first.at),
            last.escape ? last.source_end : last.source + (end - 1 - last.at) + 1};
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The bytes and their Base64 forms, appended to `forms`, each with where in it the secret part
// starts (`secret_from` in the bytes): a Base64 letter holds some of it from the one that holds
// the first of its bits on.
void add_forms(std::vector<SecretText>& forms, const std::string& bytes, std::size_t secret_from) {
    forms.push_back({bytes, secret_from});
    for (std::size_t shift = 0; shift < 3; ++shift) {
        const std::string encoded = base64(std::string(shift, '\0') + bytes);
        const std::size_t letter = 4 * (secret_from + shift) / 3;
        SecretText form;
        if (shift == 0) {
            form = {encoded.substr(0, encoded.find('=')), letter};
        } else {
            // Inside a longer Base64 text, a letter that holds bits of the bytes before the secret
            // or after it is spelled otherwise: the form is the letters made of the secret's bits
            // alone. Fewer than a piece are too few to tell from other letters: passed over.
            const std::size_t first = (8 * shift + 5) / 6;
            const std::size_t end = 8 * (shift + bytes.size()) / 6;
            if (end < first + kSecretPieceLength) continue;
            form = {encoded.substr(first, end - first), letter < first ? 0 : letter - first};
        }
        forms.push_back(form);
        std::replace(form.text.begin(), form.text.end(), '+', '-');
        std::replace(form.text.begin(), form.text.end(), '/', '_');
        forms.push_back(std::move(form));
    }
}

// The texts whose every piece (that holds some of the secret part) gives the secret away: the
// secret and its UTF-16LE form, and the Base64 forms of each; a secret longer than
// kMaxSecretBytesInEveryForm is looked for as it stands alone.
std::vector<SecretText> forms_of(const SecretText& secret) {
    if (secret.text.size() > kMaxSecretBytesInEveryForm) return {secret};
    std::vector<SecretText> forms;
    add_forms(forms, secret.text, secret.secret_from);
    add_forms(forms, utf16le_bytes(secret.text), 2 * utf16_length(std::string_view(secret.text).substr(0, secret.secret_from)));
    return forms;
}

// What a search finds: the ranges that a piece holding some of a secret matches, and those that
// only a piece wholly outside the secret part of its text matches (a user name's), which are
// taken out only where they overlap one of the first (the user name of "user:password" with it).
struct Found {
    Ranges secret;
    Ranges outside;
};

[[gnu::always_inline]] inline void add_hit(Ranges& hits, std::size_t begin, std::size_t end) {
    if (!hits.empty() && hits.back().first <= begin && begin <= hits.back().second) {
        hits.back().second = std::max(hits.back().second, end);
    } else {
        hits.emplace_back(begin, end);
    }
}

// The texts of one length that a search looks for at every place at once: the `length` bytes at
// a place are looked up in a table of them (open addressing), behind a bit filter that passes
// over most places at the cost of one bit read. A place costs the same however many texts the
// table holds.
class PieceTable {
public:
    // A table for up to `most` texts of `length` (1 to kSecretPieceLength) bytes.
    PieceTable(std::size_t length, std::size_t most)
        : length_(length),
          head_mask_(length >= sizeof(std::uint64_t) ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1),
          tail_mask_(length <= sizeof(std::uint64_t) ? 0 : static_cast<std::uint32_t>((std::uint64_t{1} << (8 * (length - sizeof(std::uint64_t)))) - 1)) {
        // About 1 in 32 places passes the filter of a text that holds none.
        filter_bits_ = std::clamp(static_cast<std::size_t>(std::bit_width(most * 32)), std::size_t{12}, std::size_t{23});
        filter_.assign((std::size_t{1} << filter_bits_) / 64, 0);
        slots_.assign(std::bit_ceil(std::max<std::size_t>(2 * most, 16)), Slot{});
    }

    std::size_t length() const { return length_; }

    // The `length` bytes at `at`; `outside` when they lie wholly outside the secret part of the
    // form they come from: they count as such only if every form that holds them says so.
    void add(const char* at, bool outside) {
        const auto [head, tail] = key_at(at);
        const std::uint64_t hash = hash_of(head, tail);
        const std::uint64_t bit = hash >> (64 - filter_bits_);
        filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        std::size_t slot = slot_of(hash);
        while (slots_[slot].used && !(slots_[slot].head == head && slots_[slot].tail == tail)) slot = (slot + 1) & (slots_.size() - 1);
        slots_[slot] = {head, tail, true, (!slots_[slot].used || slots_[slot].outside) && outside};
    }

    // The ranges of `text` (lowered) that a text of the table matches, of those that start
    // within [from, to]: merged where they overlap, appended to `found`.
    void find(std::string_view text, std::size_t from, std::size_t to, Found& found) const {
        if (length_ == kSecretPieceLength) {
            scan<kSecretPieceLength>(text, from, to, found);
        } else {
            scan<0>(text, from, to, found);
        }
    }

private:
    struct Slot {
        std::uint64_t head = 0;
        std::uint32_t tail = 0;
        bool used = false;
        bool outside = false;
    };

    // `kLength` is the table's length, or 0 for a shorter one: its bytes are read as those of a
    // piece and masked, but near the end of the text, where they are read one by one.
    template <std::size_t kLength>
    void scan(std::string_view text, std::size_t from, std::size_t to, Found& found) const {
        if (text.size() < length_) return;
        const std::size_t last = std::min(to, text.size() - length_);
        for (std::size_t at = from; at <= last; ++at) {
            auto [head, tail] = kLength != 0 || at + kSecretPieceLength <= text.size() ? full_key_at(text.data() + at)
                                                                                       : key_at(text.data() + at);
            if constexpr (kLength == 0) {
                head &= head_mask_;
                tail &= tail_mask_;
            }
            const std::uint64_t hash = hash_of(head, tail);
            const std::uint64_t bit = hash >> (64 - filter_bits_);
            if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) continue;
            for (std::size_t slot = slot_of(hash); slots_[slot].used; slot = (slot + 1) & (slots_.size() - 1)) {
                if (slots_[slot].head == head && slots_[slot].tail == tail) {
                    add_hit(slots_[slot].outside ? found.outside : found.secret, at, at + length_);
                    break;
                }
            }
        }
    }

    static std::pair<std::uint64_t, std::uint32_t> full_key_at(const char* at) {
        std::uint64_t head;
        std::uint32_t tail;
        std::memcpy(&head, at, sizeof head);
        std::memcpy(&tail, at + sizeof head, sizeof tail);
        return {head, tail};
    }
    std::pair<std::uint64_t, std::uint32_t> key_at(const char* at) const {
        if (length_ == kSecretPieceLength) return full_key_at(at);
        std::uint64_t head = 0;
        std::uint32_t tail = 0;
        std::memcpy(&head, at, std::min(length_, sizeof head));
        if (length_ > sizeof head) std::memcpy(&tail, at + sizeof head, length_ - sizeof head);
        return {head, tail};
    }
    static std::uint64_t hash_of(std::uint64_t head, std::uint32_t tail) {
        return (head ^ (std::uint64_t{tail} * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    }
    std::size_t slot_of(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> 20) & (slots_.size() - 1); }

    static_assert(kSecretPieceLength == sizeof(std::uint64_t) + sizeof(std::uint32_t), "a piece is looked up as two words");

    std::size_t length_;
    std::uint64_t head_mask_;  // the bytes of a piece's first word that a text of this length has
    std::uint32_t tail_mask_;  // and of its second
    std::size_t filter_bits_ = 12;
    std::vector<std::uint64_t> filter_;
    std::vector<Slot> slots_;
};

// The pieces of every form of the secrets, looked for in a text at once: every kSecretPieceLength
// bytes in a row of a form, and each form shorter than that whole, in one table for each length
// (so that a place of the text costs one look-up for each length, however many secrets there
// are). Built once for a set of secrets and kept for the redactions after it.
class Pieces {
public:
    explicit Pieces(std::vector<SecretText> secrets) : secrets_(std::move(secrets)) {
        std::vector<SecretText> forms;
        std::array<std::size_t, kSecretPieceLength + 1> most{};  // texts of each length, at most
        for (const SecretText& secret : secrets_) {
            for (SecretText& form : forms_of(secret)) {
                lower(form.text);
                if (form.text.empty()) continue;
                if (form.text.size() < kSecretPieceLength) {
                    ++most[form.text.size()];
                } else {
                    most[kSecretPieceLength] += form.text.size() - kSecretPieceLength + 1;
                }
                forms.push_back(std::move(form));
            }
        }
        std::array<PieceTable*, kSecretPieceLength + 1> table_of{};
        tables_.reserve(most.size());
        for (std::size_t length = 1; length < most.size(); ++length) {
            if (most[length] == 0) continue;
            tables_.emplace_back(length, most[length]);
        }
        for (PieceTable& table : tables_) table_of[table.length()] = &table;
        for (const SecretText& form : forms) {
            // A form shorter than a piece always holds some of the secret part.
            if (form.text.size() < kSecretPieceLength) {
                table_of[form.text.size()]->add(form.text.data(), false);
                add_start(form.text);
                continue;
            }
            // A piece holds some of the secret part from here on.
            const std::size_t first = form.secret_from < kSecretPieceLength ? 0 : form.secret_from - kSecretPieceLength + 1;
            for (std::size_t start = 0; start + kSecretPieceLength <= form.text.size(); ++start) {
                table_of[kSecretPieceLength]->add(form.text.data() + start, start < first);
                add_start(std::string_view(form.text).substr(start, 2));
            }
        }
    }

    // Whether a match may start with the two bytes at `at` (lowered): a cheap test before the
    // tables are looked in, for places that are few and apart (one in each escape).
    bool may_start(const char* at) const {
        const std::size_t pair = static_cast<unsigned char>(at[0]) << 8 | static_cast<unsigned char>(at[1]);
        return (starts_[pair / 64] >> (pair % 64) & 1) != 0;
    }

    const std::vector<SecretText>& secrets() const { return secrets_; }
    // One table for each length of text a match spans, shortest first.
    const std::vector<PieceTable>& tables() const { return tables_; }

private:
    // The first two bytes of a text of the tables (every second byte after a lone first one).
    void add_start(std::string_view text) {
        const std::size_t first = static_cast<unsigned char>(text[0]);
        const auto add = [&](std::size_t second) {
            const std::size_t pair = first << 8 | second;
            starts_[pair / 64] |= std::uint64_t{1} << (pair % 64);
        };
        if (text.size() > 1) {
            add(static_cast<unsigned char>(text[1]));
        } else {
            for (std::size_t second = 0; second < 256; ++second) add(second);
        }
    }

    std::vector<SecretText> secrets_;
    std::vector<PieceTable> tables_;
    std::vector<std::uint64_t> starts_ = std::vector<std::uint64_t>(256 * 256 / 64);
};

// The pieces of these secrets, built anew only when they are not those of the last redaction
// (the held secrets change seldom: a key stored, a request's proxy credentials held or let go).
// Never destroyed: errors may still be worded, and so redacted, while the process exits.
std::shared_ptr<const Pieces> pieces_of(std::vector<SecretText> secrets) {
    struct Last {
        std::mutex mutex;
        std::shared_ptr<const Pieces> pieces;
    };
    static auto* last = new Last;
    {
        std::lock_guard lock(last->mutex);
        if (last->pieces && last->pieces->secrets() == secrets) return last->pieces;
    }
    auto pieces = std::make_shared<const Pieces>(std::move(secrets));
    std::lock_guard lock(last->mutex);
    last->pieces = pieces;
    return pieces;
}

// The places [from, to] of a decoded text at which a match of `length` bytes would not lie
// within bytes copied one for one from the text before the decoding (where the search of that
// text found all there is): those that take in an escape or a place where bytes were dropped.
Ranges changed_places(const Decoded& level, std::size_t length) {
    Ranges places;
    const std::size_t size = level.text.size();
    if (size < length) return places;
    for (std::size_t i = 0; i < level.spans.size(); ++i) {
        const Span& span = level.spans[i];
        const std::size_t end = i + 1 < level.spans.size() ? level.spans[i + 1].at : size;
        if (!span.escape && end == size) continue;
        const std::size_t from = (span.escape ? span.at : end) + 1 < length ? 0 : (span.escape ? span.at : end) + 1 - length;
        const std::size_t to = std::min(end - 1, size - length);
        if (from > to) continue;
        if (!places.empty() && from <= places.back().second + 1) {
            places.back().second = std::max(places.back().second, to);
        } else {
            places.emplace_back(from, to);
        }
    }
    return places;
}

// The matches that start inside an escape of a decoded text, after its first byte, and run on
// past it, as ranges of `input` (the text decoded, lowered): where the "%" or "\" before a
// secret was the text's own ("100%" and an encoded key after it), decoding took the secret's
// first characters into an escape of its own, and neither the text as written nor the decoded
// one holds them.
void find_from_inside_escapes(const Pieces& pieces, const Decoded& level, std::string_view input, Found& found) {
    // The longest escape (a surrogate pair, 12 bytes) after its first byte, and a piece after it.
    std::array<char, 11 + kSecretPieceLength> window;
    Found here;
    for (std::size_t i = 0; i < level.spans.size(); ++i) {
        const Span& span = level.spans[i];
        if (!span.escape) continue;
        const std::size_t after = i + 1 < level.spans.size() ? level.spans[i + 1].at : level.text.size();
        const std::string_view tail = input.substr(span.source + 1, span.source_end - span.source - 1);
        const std::string_view next = std::string_view(level.text).substr(after, kSecretPieceLength);
        std::copy(tail.begin(), tail.end(), window.begin());
        std::copy(next.begin(), next.end(), window.begin() + static_cast<std::ptrdiff_t>(tail.size()));
        const std::string_view text(window.data(), tail.size() + next.size());
        bool may_match = false;
        for (std::size_t at = 0; at < tail.size(); ++at) may_match = may_match || at + 1 == text.size() || pieces.may_start(text.data() + at);
        if (!may_match) continue;
        here.secret.clear();
        here.outside.clear();
        for (const PieceTable& table : pieces.tables()) table.find(text, 0, tail.size() - 1, here);
        for (const Ranges* side : {&here.secret, &here.outside}) {
            for (const auto& [begin, end] : *side) {
                const std::size_t source_end = end <= tail.size()
                                                   ? span.source + 1 + end
                                                   : source_of(level.spans, after, after + (end - tail.size())).second;
                (side == &here.secret ? found.secret : found.outside).emplace_back(span.source + 1 + begin, source_end);
            }
        }
    }
}

// The header lines whose value is taken out by their name, whatever it is: those the program
// sends a key or token in ("x-api-key" to the connector and a model service, "Authorization" to
// the speech service) and those libcurl sends a proxy or a server credentials in.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"proxy-authorization", "authorization", "x-api-key"};

// Where `name` ends in `plain` from `at`, followed by spaces or tabs and ":", and after those
// the first byte of the value; npos where it is not there.
std::size_t value_after(std::string_view plain, std::size_t at, std::string_view name) {
    if (plain.substr(at, name.size()) != name) return std::string_view::npos;
    std::size_t i = at + name.size();
    while (i < plain.size() && (plain[i] == ' ' || plain[i] == '\t')) ++i;
    if (i >= plain.size() || plain[i] != ':') return std::string_view::npos;
    ++i;
    while (i < plain.size() && (plain[i] == ' ' || plain[i] == '\t')) ++i;
    return i;
}

// The values of the Authorization and Proxy-Authorization header lines the decoded text
// quotes, whatever their scheme, as decoded ranges [begin, end): a header line starts the text
// or a line of it (or follows the ">" of a markup tag, as in a page's <pre>), and its value
// runs to the end of the line, folded lines (indented) included. One pass over the places a
// header line can start.
Ranges credential_values(const Decoded& level, std::string_view plain) {
    Ranges values;
    std::vector<std::size_t> line_ends;  // the lines that are not folded
    for (const LineMark& mark : level.lines) {
        if (mark.kind == LineStart::Yes) line_ends.push_back(mark.at);
    }
    const auto value_at = [&](std::size_t at) {
        for (const std::string_view name : kCredentialHeaders) {
            const std::size_t begin = value_after(plain, at, name);
            if (begin == std::string_view::npos) continue;
            const auto next = std::upper_bound(line_ends.begin(), line_ends.end(), begin);
            // A value that starts a line of its own is none.
            if (begin < plain.size() && !(next != line_ends.begin() && *(next - 1) == begin)) {
                const std::size_t end = next == line_ends.end() ? plain.size() : *next;
                if (!values.empty() && values.back().first <= begin && begin <= values.back().second) {
                    values.back().second = std::max(values.back().second, end);
                } else {
                    values.emplace_back(begin, end);
                }
            }
            return;
        }
    };
    const std::size_t first = std::min(plain.find_first_not_of(" \t"), plain.size());
    std::size_t tag = plain.find('>');
    std::size_t mark = 0;
    std::size_t at = std::min(first, level.lines.empty() ? plain.size() : level.lines.front().at);
    while (at < plain.size()) {
        value_at(at);
        // The next place after `at` that starts the text or a line or follows a ">".
        while (mark < level.lines.size() && level.lines[mark].at <= at) ++mark;
        while (tag != std::string_view::npos && tag + 1 <= at) tag = plain.find('>', tag + 1);
        const std::size_t after_tag = tag == std::string_view::npos ? plain.size() : tag + 1;
        at = std::min({mark < level.lines.size() ? level.lines[mark].at : plain.size(), after_tag, first > at ? first : plain.size()});
    }
    return values;
}

}  // namespace

std::vector<std::string> secret_forms(std::string_view secret) {
    std::vector<std::string> forms;
    for (SecretText& form : forms_of({std::string(secret), 0})) forms.push_back(std::move(form.text));
    return forms;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           const std::vector<SecretText>& partly_secret) {
    if (text.empty()) return std::string(text);
    std::vector<SecretText> all;
    for (const std::string& secret : secrets) {
        if (!secret.empty()) all.push_back({secret, 0});
    }
    for (const SecretText& secret : partly_secret) {
        if (!secret.text.empty()) all.push_back(secret);
    }
    const std::shared_ptr<const Pieces> pieces = pieces_of(std::move(all));

    // The text as written, once decoded and twice: each searched where it differs from the one
    // before, every match taken back to the bytes of the text it stands for.
    const std::string written = lowered(text);
    Decoded once = decode(text, {});
    Decoded twice = decode(once.text, once.lines);
    Found found;
    for (const PieceTable& table : pieces->tables()) table.find(written, 0, text.size(), found);
    Decoded* levels[] = {&once, &twice};
    std::string_view input = written;  // what the level was decoded from, lowered
    for (std::size_t level = 0; level < 2; ++level) {
        Decoded& decoded = *levels[level];
        lower(decoded.text);
        const std::string_view plain = decoded.text;
        Found here;    // ranges of `plain`
        Found before;  // ranges of `input`
        for (const PieceTable& table : pieces->tables()) {
            for (const auto& [from, to] : changed_places(decoded, table.length())) table.find(plain, from, to, here);
        }
        find_from_inside_escapes(*pieces, decoded, input, before);
        if (level == 1) {
            const Ranges values = credential_values(twice, plain);
            here.secret.insert(here.secret.end(), values.begin(), values.end());
        }
        const auto take_back = [&](const Found& ranges, std::size_t levels_back) {
            for (const Ranges* side : {&ranges.secret, &ranges.outside}) {
                for (auto [begin, end] : *side) {
                    for (std::size_t back = levels_back; back-- > 0;) std::tie(begin, end) = source_of(levels[back]->spans, begin, end);
                    (side == &ranges.secret ? found.secret : found.outside).emplace_back(begin, end);
                }
            }
        };
        take_back(here, level + 1);
        take_back(before, level);
        input = plain;
    }
    std::vector<std::pair<std::size_t, std::size_t>>& hits = found.secret;
    std::sort(hits.begin(), hits.end());
    // A match wholly outside the secret part counts where it overlaps one that is not.
    std::vector<std::size_t> reach(hits.size());  // the furthest end of hits[0..i]
    for (std::size_t i = 0; i < hits.size(); ++i) reach[i] = std::max(hits[i].second, i > 0 ? reach[i - 1] : 0);
    const std::size_t secret_hits = hits.size();
    for (const auto& [begin, end] : found.outside) {
        const auto after = std::lower_bound(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(secret_hits),
                                            std::pair<std::size_t, std::size_t>(end, 0));
        const auto before = static_cast<std::size_t>(after - hits.begin());
        if (before > 0 && reach[before - 1] > begin) hits.emplace_back(begin, end);
    }
    if (hits.empty()) return std::string(text);
    std::sort(hits.begin(), hits.end());
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t begin = hits[i].first;
        std::size_t end = hits[i].second;
        for (++i; i < hits.size() && hits[i].first <= end; ++i) end = std::max(end, hits[i].second);
        begin = std::max(begin, copied);
        out.append(text.substr(copied, begin - copied));
        out.append(kRedacted);
        copied = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    return redact_secrets(text, secrets, {});
}

std::string redact_secret(std::string_view text, std::string_view secret) {
    return redact_secrets(text, {std::string(secret)});
}

}  // namespace kelo::support
