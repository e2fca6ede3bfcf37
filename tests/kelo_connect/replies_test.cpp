/*
 * Checks, without opening a connection, how connector addresses are built and how replies become
 * text, JSON or an error. The tests in the client namespace run from tables and mostly compare the
 * full display text, so rewording a message breaks a row here. They cover the steps around a
 * request: building its URL, decoding the reply body by its charset, and turning a refused status
 * or a generated-client failure into an error. The reply_json tests at the end cover what the JSON
 * parser refuses. No state is shared between tests, so their order does not matter.
 */
#include "kelo_connect/replies.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "kelo_connect/generated.hpp"
#include "kelo_connect/urls.hpp"
#include "support/json.hpp"

namespace kelo::kelo_connect::client {
namespace {

// The id is percent-encoded as a single path segment, so the slash in "a/b" becomes %2F and cannot
// add a segment. Encoding leaves dots as they are, and URL resolution would let ".." climb out of
// patients/, hence the refusal of "." and "..". Three dots have no such meaning and pass, and
// "%2e" becomes "%252e", which no longer reads as a dot.
TEST(ConnectUrls, IdsAreOneSegmentAndDotsAreRefused) {
    struct Case {
        const char* base;
        const char* id;
        // Empty ends the URL at the id, with no trailing slash.
        const char* suffix;
        const char* result;  // URL, or the display text of the error
    };
    // Trailing slashes of the base are dropped however many there are, while a path such as /pms
    // stays in front of /api/v1. A base can fail in two ways: it does not parse, or, like mailto:,
    // it parses but cannot hold a path.
    const Case cases[] = {
        {"http://h:5088", "17", "detail", "http://h:5088/api/v1/patients/17/detail"},
        {"http://h:5088/", "17", "", "http://h:5088/api/v1/patients/17"},
        {"http://h:5088///", "17", "appointments", "http://h:5088/api/v1/patients/17/appointments"},
        {"http://h:5088/pms", "17", "detail", "http://h:5088/pms/api/v1/patients/17/detail"},
        {"http://h:5088", "a/b", "detail", "http://h:5088/api/v1/patients/a%2Fb/detail"},
        {"http://h:5088", "a b?c#d%e", "", "http://h:5088/api/v1/patients/a%20b%3Fc%23d%25e"},
        {"http://h:5088", "\xC3\xA9\\", "", "http://h:5088/api/v1/patients/%C3%A9%5C"},
        {"http://h:5088", "...", "", "http://h:5088/api/v1/patients/..."},
        {"http://h:5088", "%2e", "", "http://h:5088/api/v1/patients/%252e"},
        {"http://h:5088", ".", "detail", "validation error: id must not be \".\" or \"..\""},
        {"http://h:5088", "..", "appointments", "validation error: id must not be \".\" or \"..\""},
        {"not a url", "17", "", "validation error: invalid Kelo Connect base URL: relative URL without a base"},
        {"http://h:99999", "17", "", "validation error: invalid Kelo Connect base URL: invalid port number"},
        {"mailto:someone", "17", "", "validation error: cannot set path on Kelo Connect base URL"},
    };
    for (const Case& c : cases) {
        auto url = patient_url(c.base, c.id, c.suffix);
        EXPECT_EQ(url ? *url : url.error().display(), c.result) << c.base << " " << c.id;
    }
    // Appointment ids follow the same encoding and dot rules as patient ids.
    auto appointment = appointment_url("http://h:5088", "A/7", "treatment-notes");
    ASSERT_TRUE(appointment);
    EXPECT_EQ(*appointment, "http://h:5088/api/v1/appointments/A%2F7/treatment-notes");
    EXPECT_EQ(appointment_url("http://h", "..", "").error().display(), "validation error: id must not be \".\" or \"..\"");
}

// The message is picked in a fixed order: a JSON string's content, then an object's "message",
// then its "title", then the trimmed body itself. A "message" that is not a string is passed over,
// so {"message":5,"title":"T"} gives T. Blank bodies get a fixed text, and broken JSON is quoted
// like plain words.
TEST(ConnectReplies, MessageOfARefusedRequest) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        {"", "Invalid request"},
        {" \n\t ", "Invalid request"},
        {R"("just text")", "just text"},
        {R"( {"title":"Bad","message":"Date is wrong"} )", "Date is wrong"},
        {R"({"title":"Bad request"})", "Bad request"},
        {R"({"message":5,"title":"T"})", "T"},
        {R"({"detail":"x"})", R"({"detail":"x"})"},
        {R"([1,2])", "[1,2]"},
        {"  plain words  ", "plain words"},
        {"{broken", "{broken"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_message_from_body(c.body), c.message) << c.body;
}

// The three rule sets part only at 400 and 403. Success codes such as 201 and 204 also come out as
// server errors, so a caller must sort out the replies it accepts before asking for an error.
TEST(ConnectReplies, StatusRulesPerOperation) {
    struct Case {
        std::uint16_t status;
        const char* body;
        // A 400 stays a server error here and quotes the body raw, JSON included.
        const char* read;         // patient detail, patient appointments, search, treatment notes
        // A 400 becomes a validation error with the message extracted from the body.
        const char* appointment;  // single appointment read
        // Treats 400 like the appointment read, but a 403 gets a fixed text and its body, such as
        // "nope", is dropped.
        const char* write;        // treatment-note write
    };
    const char* both = R"({"title":"T","message":"M"})";
    // An empty body reads "request failed" below 500 but stays empty for a 503. Bodies quoted in
    // server errors are not trimmed, as " down " shows.
    const Case cases[] = {
        {401, "x", "unauthorized", "unauthorized", "unauthorized"},
        {404, "", "not found", "not found", "not found"},
        {400, both, "server error (400): {\"title\":\"T\",\"message\":\"M\"}", "validation error: M", "validation error: M"},
        {400, "", "server error (400): request failed", "validation error: Invalid request", "validation error: Invalid request"},
        {400, R"("quoted")", "server error (400): \"quoted\"", "validation error: quoted", "validation error: quoted"},
        {403, "", "server error (403): request failed", "server error (403): request failed",
         "validation error: PMS write operation is disabled or forbidden"},
        {403, "nope", "server error (403): nope", "server error (403): nope",
         "validation error: PMS write operation is disabled or forbidden"},
        {503, "", "server error (503): ", "server error (503): ", "server error (503): "},
        {500, " down ", "server error (500):  down ", "server error (500):  down ", "server error (500):  down "},
        {204, "", "server error (204): request failed", "server error (204): request failed", "server error (204): request failed"},
        {201, "{}", "server error (201): {}", "server error (201): {}", "server error (201): {}"},
        {302, "", "server error (302): request failed", "server error (302): request failed", "server error (302): request failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_for_status(c.status, c.body, kReadRules).display(), c.read) << c.status;
        EXPECT_EQ(error_for_status(c.status, c.body, kAppointmentRules).display(), c.appointment) << c.status;
        EXPECT_EQ(error_for_status(c.status, c.body, kWriteRules).display(), c.write) << c.status;
    }
}

// Failures before or during transfer become network errors, while a request that cannot be built
// or a payload that does not fit becomes a validation error. ErrorResponse goes by its status, and
// UnexpectedResponse keeps its status under one fixed text, even for a 204.
TEST(ConnectReplies, GeneratedClientErrors) {
    using Kind = generated::Error::Kind;
    struct Case {
        // Filled in the order kind, message, status, with 0 for the kinds that report no HTTP
        // status.
        generated::Error error;
        const char* display;
    };
    const Case cases[] = {
        {{Kind::InvalidRequest, "bad builder", 0}, "validation error: bad builder"},
        {{Kind::Communication, "error sending request: Timeout was reached", 0},
         "network error: error sending request: Timeout was reached"},
        {{Kind::ResponseBody, "error reading response body: x", 0}, "network error: error reading response body: x"},
        {{Kind::InvalidUpgrade, "", 0}, "network error: invalid upgrade"},
        {{Kind::InvalidResponsePayload, "invalid type: sequence, expected a map at line 1 column 1", 0},
         "validation error: invalid response: invalid type: sequence, expected a map at line 1 column 1"},
        {{Kind::ErrorResponse, "", 401}, "unauthorized"},
        {{Kind::ErrorResponse, "", 404}, "not found"},
        {{Kind::ErrorResponse, "", 500}, "server error (500): server error"},
        {{Kind::ErrorResponse, "", 400}, "server error (400): request failed"},
        {{Kind::ErrorResponse, "", 403}, "server error (403): request failed"},
        {{Kind::ErrorResponse, "", 409}, "server error (409): request failed"},
        {{Kind::UnexpectedResponse, "", 503}, "server error (503): unexpected response"},
        {{Kind::UnexpectedResponse, "", 204}, "server error (204): unexpected response"},
    };
    for (const Case& c : cases) EXPECT_EQ(map_generated_error(c.error).display(), c.display);
}

// A byte order mark outranks the declared charset, which outranks the UTF-8 default; an unknown
// charset name also falls back to UTF-8. Malformed bytes turn into U+FFFD instead of failing the
// decode, and the mark itself is not part of the text.
TEST(ConnectReplies, BodiesAreDecodedByTheirCharset) {
    struct Case {
        const char* name;
        // A std::string, because UTF-16 bytes contain NULs that would end a C string early; those
        // rows pass their length explicitly.
        std::string bytes;
        std::optional<std::string> content_type;
        std::string text;
    };
    // Literals such as "a\xFF" "b" are split because a hex escape would otherwise swallow the b as
    // another digit. In utf16_odd_byte, 68 00 gives "h" and the lone 69 has no partner, so it
    // becomes U+FFFD.
    const Case cases[] = {
        {"utf8_default", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"utf8_invalid", "a\xFF" "b", "application/json", "a\xEF\xBF\xBD" "b"},
        {"latin1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"quoted_charset", "caf\xE9", "text/plain; Charset=\"windows-1252\"", "caf\xC3\xA9"},
        {"bom_wins", "\xEF\xBB\xBF" "caf\xC3\xA9", "text/plain; charset=iso-8859-1", "caf\xC3\xA9"},
        {"utf16le_bom", std::string("\xFF\xFE" "h\0i\0", 6), std::nullopt, "hi"},
        {"utf16be_bom", std::string("\xFE\xFF\0h\0i", 6), "application/json; charset=utf-8", "hi"},
        {"utf16_odd_byte", std::string("h\0i", 3), "text/plain; charset=utf-16le", "h\xEF\xBF\xBD"},
        {"unknown_charset", "caf\xC3\xA9", "text/plain; charset=x-unheard-of", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        // The view points into the string held by the table row, which outlives the call.
        const auto type = c.content_type ? std::optional<std::string_view>(*c.content_type) : std::nullopt;
        EXPECT_EQ(decode_body(c.bytes, type), c.text) << c.name;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::client

#include "kelo_connect/reply_json.hpp"

namespace kelo::kelo_connect::reply_json {
namespace {

// The JSON library stops at a NUL byte; whatever follows the value is still trailing text.
TEST(ConnectReplyJson, TextAfterANulByteIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0; as plain C strings these bodies would end at the NUL
    // and be valid JSON.
    for (const std::string& body : {"{\"items\":[]}\0junk"s, "{\"items\":[]}\0"s, "[1]\0{\"a\":1}"s}) {
        auto parsed = parse(body);
        // The dump is evaluated only when the assertion fails, which is when parsed holds a value.
        // Stopping here also keeps the next line from reading an error that is not there.
        ASSERT_FALSE(parsed) << parsed->dump();
        EXPECT_NE(parsed.error().find("trailing characters"), std::string::npos) << parsed.error();
    }
    EXPECT_TRUE(parse("{\"items\":[\"a\\u0000b\"]}"));  // an escaped NUL inside a string is fine
}

// Replies are held to the strict reader's depth; a deeper one is refused in its words.
TEST(ConnectReplyJson, NestingDeeperThanTheLimitIsRefused) {
    // Depth 3 gives [[[]]], valid JSON at any depth above zero, so only the limit can refuse it.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(support::kMaxJsonDepth)));
    // One level too many and 30000 levels fail at the same column, so reading stops at the bracket
    // that goes too deep and the rest of the input does not matter.
    for (const std::size_t depth : {support::kMaxJsonDepth + 1, std::size_t{30000}}) {
        auto parsed = parse(nested(depth));
        ASSERT_FALSE(parsed) << depth;
        // The column is written out, so this text has to follow a change of kMaxJsonDepth.
        EXPECT_EQ(parsed.error(), "recursion limit exceeded at line 1 column 128") << depth;
    }
}

}  // namespace
}  // namespace kelo::kelo_connect::reply_json
