/*
 * Hands single lines to the request and hello parsers and checks what they read, or the id and
 * message they refuse with; the writers of replies, errors, events and hellos are compared with
 * exact text or read back. No socket or loop is involved. One rule runs through most of the tests:
 * a refusal carries the request's id only when that id was read whole and is the only one, so a
 * client never gets an error under an id that might belong to something else.
 */
#include "framework/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kelo::framework::ipc {
namespace {

using nlohmann::json;

TEST(IpcProtocol, ReadsWellFormedRequests) {
    struct Case {
        const char* name;
        std::string line;
        json id;
        std::string cmd;
        // Holds either a json value or bytes, and the comparison covers which of the two it is:
        // empty bytes are not the same as an empty object.
        InvokeBody body;
    };
    // Args left out and args given as null both read as an empty object. AAH/ is base64 for the
    // bytes 00 01 ff.
    const Case cases[] = {
        {"named args", R"({"id":1,"cmd":"echo","args":{"a":[1,2]}})", 1, "echo", json{{"a", {1, 2}}}},
        {"string id", R"({"id":"x-7","cmd":"echo","args":{}})", "x-7", "echo", json::object()},
        {"args left out", R"({"id":2,"cmd":"get_agent_status"})", 2, "get_agent_status", json::object()},
        {"null args", R"({"id":3,"cmd":"c","args":null})", 3, "c", json::object()},
        {"bytes payload", R"({"id":4,"cmd":"c","bytes":"AAH/"})", 4, "c", Bytes{0x00, 0x01, 0xff}},
        {"empty bytes", R"({"id":5,"cmd":"c","bytes":""})", 5, "c", Bytes{}},
    };
    for (const auto& c : cases) {
        auto request = parse_request(c.line);
        // Stops the test at a refused row, since the checks below read through the result.
        ASSERT_TRUE(request) << c.name << ": " << request.error().message;
        EXPECT_EQ(request->id, RequestId(c.id)) << c.name;
        EXPECT_EQ(request->cmd, c.cmd) << c.name;
        EXPECT_EQ(request->body, c.body) << c.name;
    }
}

// The same fault is tried before and after the id where that matters: an id completed before the
// fault is reported, one that only follows it is not.
TEST(IpcProtocol, RefusesBadRequestsWithTheIdWhenReadable) {
    struct Case {
        const char* name;
        std::string line;
        json id;  // null: no id could be read
        std::string message;
    };
    // Columns count from 1. The request naming get_platform_capabilities is 43 characters long, so
    // the NUL behind it stands at column 44; the shorter one has 19 characters and a blank, which
    // puts its NUL at 21. The rows nested too deep open 600 arrays against a limit of 512.
    const Case cases[] = {
        {"not JSON", "{\"id\":1,", 1, "invalid request: not valid JSON"},
        {"not JSON before the id", "{\"cmd\":,\"id\":1}", nullptr, "invalid request: not valid JSON"},
        // A number the fault cut short is no id: "-", "1." or "1e" would not read back.
        {"id cut to a sign", std::string("{\"id\":-") + '\0' + "\"cmd\":\"c\"}", nullptr, "invalid request: not valid JSON"},
        {"id cut after its point", "{\"id\":1.,\"cmd\":\"c\"}", nullptr, "invalid request: not valid JSON"},
        {"id cut after its exponent", "{\"id\":1e}", nullptr, "invalid request: not valid JSON"},
        {"id of two minus signs", "{\"id\":--1,\"cmd\":\"c\"}", nullptr, "invalid request: not valid JSON"},
        {"not UTF-8", "{\"id\":1,\"cmd\":\"\xff\xfe\"}", 1, "invalid request: not valid JSON"},
        {"not an object", "[1,2]", nullptr, "invalid request: expected a JSON object"},
        {"no id", R"({"cmd":"c"})", nullptr, "invalid request: missing id"},
        {"id of the wrong type", R"({"id":[1],"cmd":"c"})", nullptr, "invalid request: id must be a number or a string"},
        {"no cmd", R"({"id":9})", 9, "invalid request: missing cmd"},
        {"cmd not a string", R"({"id":9,"cmd":5})", 9, "invalid request: cmd must be a string"},
        {"args not an object", R"({"id":"a","cmd":"c","args":[1]})", "a", "invalid request: args must be a JSON object"},
        {"args and bytes", R"({"id":9,"cmd":"c","args":{},"bytes":""})", 9, "invalid request: args and bytes cannot both be given"},
        {"bytes not base64", R"({"id":9,"cmd":"c","bytes":"a b="})", 9, "invalid request: bytes is not valid base64"},
        {"bytes not a string", R"({"id":9,"cmd":"c","bytes":[1]})", 9, "invalid request: bytes must be a base64 string"},
        {"unknown field", R"({"id":9,"cmd":"c","extra":1})", 9, "invalid request: unknown field `extra`"},
        // The JSON library stops reading at a NUL byte; the line does not.
        {"NUL then text", std::string(R"({"id":12,"cmd":"get_platform_capabilities"})") + '\0' + "junk", 12,
         "invalid request: not valid JSON (trailing characters at column 44)"},
        {"NUL alone after blanks", std::string(R"({"id":12,"cmd":"c"} )") + '\0', 12,
         "invalid request: not valid JSON (trailing characters at column 21)"},
        {"NUL inside the id", std::string(R"({"id":"a)") + '\0' + R"(b","cmd":"c"})", nullptr,
         "invalid request: not valid JSON (parse error at line 1, column 9: syntax error while parsing value - invalid "
         "string: control character U+0000 (NUL) must be escaped"},
        {"nested too deep", "{\"id\":1,\"cmd\":\"c\",\"args\":{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}}",
         1, "invalid request: nested deeper than 512 levels"},
        {"nested too deep before the id", "{\"args\":{\"a\":" + std::string(600, '[') + std::string(600, ']') + "},\"id\":1}",
         nullptr, "invalid request: nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        auto request = parse_request(c.line);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().id, RequestId(c.id)) << c.name;
        // Compares only the beginning, so a row may leave out the details that follow, such as
        // where the JSON library met the fault.
        EXPECT_EQ(request.error().message.substr(0, c.message.size()), c.message) << c.name << ": " << request.error().message;
    }
}

TEST(IpcProtocol, ANumberIdComesBackAsItWasWritten) {
    // Each row is the id's raw JSON text, with quotes where it is a string, so it can be put into
    // a line and expected back unchanged. An id read into a number would fail here: 1.50 would
    // return as 1.5, and 18446744073709551616 would lose its last digits in a double.
    const std::string ids[] = {
        "18446744073709551616",              // one past the unsigned 64-bit range
        "18446744073709551615",              // the largest unsigned 64-bit integer
        "-9223372036854775809",              // one below the signed range
        "123456789012345678901234567890",    // far beyond any double's digits
        "1.50",                              // a fraction keeps its digits
        "7",
        "-0",                                // not 0
        "-0.0",
        "1E2",
        "1e400",                             // beyond the range of a double
        "-1e400",
        std::string(400, '9'),
        "\"x-7\"",
    };
    for (const auto& id : ids) {
        auto request = parse_request("{\"id\":" + id + ",\"cmd\":\"c\"}");
        ASSERT_TRUE(request) << id << ": " << request.error().message;
        // Both kinds of answer are checked, since a client must recognise its id in a success and
        // in a refusal alike.
        EXPECT_EQ(reply_line(request->id, ReplyValue{true, nullptr}), "{\"id\":" + id + ",\"ok\":null}\n") << id;
        EXPECT_EQ(error_line(request->id, "e"), "{\"id\":" + id + ",\"err\":\"e\"}\n") << id;
    }
    // Of two ids the client waits for one, which cannot be told.
    auto duplicate = parse_request(R"({"id":18446744073709551616,"id":18446744073709551617,"cmd":5})");
    ASSERT_FALSE(duplicate);
    // The two ids differ only past the 64-bit range, and cmd is wrong as well; still no id is
    // given.
    EXPECT_TRUE(duplicate.error().id.empty());
    auto nested = parse_request(R"({"id":2,"cmd":"c","args":{"id":18446744073709551616}})");
    ASSERT_TRUE(nested);
    // An id key inside the arguments is the command's own data and does not replace the request's.
    EXPECT_EQ(nested->id.text(), "2");
    // Blanks around it and escapes in its key change nothing; past the range, the id is still
    // named when the rest is refused, and a number too large elsewhere is still refused.
    auto spaced = parse_request("{ \"i\\u0064\" :\t-0 , \"cmd\":\"c\"}");
    ASSERT_TRUE(spaced) << spaced.error().message;
    EXPECT_EQ(spaced->id.text(), "-0");
    auto refused = parse_request(R"({"id":-1e400,"cmd":5})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().id.text(), "-1e400");
    EXPECT_EQ(refused.error().message, "invalid request: cmd must be a string");
    auto elsewhere = parse_request(R"({"id":3,"cmd":"c","args":{"n":1e400}})");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().id.text(), "3");
    // Only the id is kept as text. The same 1e400 inside the arguments has to become a number, and
    // that fails.
    EXPECT_NE(elsewhere.error().message.find("number overflow"), std::string::npos) << elsewhere.error().message;
}

// The request's own object is the first level: arguments may nest to kMaxNesting in all.
TEST(IpcProtocol, NestingIsReadUpToTheLimitAndRefusedOneLevelPast) {
    // Builds a line with the given depth: the request object and the args object take two levels,
    // and arrays make up the rest. A limit of 512 means 510 arrays for the deepest line allowed
    // and 511 for the first one refused.
    auto line = [](int levels) {
        const auto arrays = static_cast<std::size_t>(levels - 2);
        return R"({"id":1,"cmd":"c","args":{"a":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
    };
    auto deepest = parse_request(line(kMaxNesting));
    ASSERT_TRUE(deepest) << deepest.error().message;
    auto deeper = parse_request(line(kMaxNesting + 1));
    ASSERT_FALSE(deeper);
    // The id comes before the deep part, so the refusal can still name it.
    EXPECT_EQ(deeper.error().id.text(), "1");
    EXPECT_EQ(deeper.error().message, "invalid request: nested deeper than 512 levels");
}

// The client waits for one of them, and which cannot be told: refused, with no id in the reply.
TEST(IpcProtocol, ARequestWithMoreThanOneIdIsRefusedWithoutAnId) {
    // The second id may be spelled with an escape, be of another type, or repeat the first one
    // exactly. In the last two rows it comes after a bad byte or after nesting that is too deep,
    // so the search for it has to go on past the fault, and its message wins over that of the
    // fault.
    const std::string lines[] = {
        R"({"id":1,"id":2,"cmd":"get_platform_capabilities"})",
        R"({"id":1,"\u0069d":2,"cmd":"get_platform_capabilities"})",
        R"({"id":1,"id":"x","cmd":"get_platform_capabilities"})",
        R"({"id":1e400,"id":2,"cmd":"get_platform_capabilities"})",
        R"({"id":1,"cmd":"get_platform_capabilities","args":{},"id":1})",
        "{\"id\":1,\"cmd\":\"c\",\"x\":\"\xff\",\"id\":2}",
        "{\"id\":1,\"x\":" + std::string(600, '[') + std::string(600, ']') + ",\"id\":2}",
    };
    for (const auto& line : lines) {
        auto request = parse_request(line);
        ASSERT_FALSE(request) << line;
        EXPECT_TRUE(request.error().id.empty()) << line;
        EXPECT_EQ(request.error().message, "invalid request: more than one `id` field") << line;
        // With an empty id the line has no id key at all, rather than one set to null.
        EXPECT_EQ(error_line(request.error().id, request.error().message),
                  "{\"err\":\"invalid request: more than one `id` field\"}\n");
    }
    // One at the top and others inside the arguments, or after the request has ended, are not two.
    auto nested = parse_request(R"({"id":1,"cmd":"c","args":{"id":2,"x":{"id":3}}})");
    ASSERT_TRUE(nested) << nested.error().message;
    EXPECT_EQ(nested->id.text(), "1");
    auto trailing = parse_request(R"({"id":1,"cmd":"c"} {"id":2})");
    ASSERT_FALSE(trailing);
    // The second object follows a finished request, so the line is refused for its trailing text,
    // but under the first object's id.
    EXPECT_EQ(trailing.error().id.text(), "1");
}

// Of two "cmd", "args" or "bytes" keys the reader keeps the second, while a log or a person reading the
// line sees the first: refused under the request's id, and nothing runs.
TEST(IpcProtocol, ARequestWithMoreThanOneCmdArgsOrBytesIsRefusedUnderItsId) {
    struct Case {
        const char* name;
        std::string line;
        json id;  // null: refused without one
        std::string message;
    };
    const Case cases[] = {
        {"two cmds", R"({"id":1,"cmd":"secure_load_refresh_token","cmd":"secure_clear_refresh_token"})", 1,
         "invalid request: more than one `cmd` field"},
        {"an escaped second cmd", R"({"id":"a","cmd":"c","\u0063md":"d"})", "a", "invalid request: more than one `cmd` field"},
        {"two cmds around the id", R"({"cmd":"c","id":2,"args":{},"cmd":"d"})", 2, "invalid request: more than one `cmd` field"},
        {"the same cmd twice", R"({"id":3,"cmd":"c","cmd":"c"})", 3, "invalid request: more than one `cmd` field"},
        {"two args", R"({"id":4,"cmd":"secure_store_refresh_token","args":{"token":"FIRST"},"args":{"token":"SECOND"}})", 4,
         "invalid request: more than one `args` field"},
        {"an escaped second args", R"({"id":5,"cmd":"c","args":{},"\u0061rg\u0073":null})", 5,
         "invalid request: more than one `args` field"},
        {"two cmds and two args", R"({"id":6,"cmd":"c","args":{},"cmd":"d","args":{}})", 6,
         "invalid request: more than one `cmd` field"},
        {"two bytes", R"({"id":5,"cmd":"nope","bytes":"AA==","bytes":"AQ=="})", 5, "invalid request: more than one `bytes` field"},
        {"an escaped second bytes", R"({"id":"b","cmd":"c","bytes":"","\u0062ytes":"AQ=="})", "b",
         "invalid request: more than one `bytes` field"},
        {"two bytes beside args", R"({"id":9,"bytes":"","cmd":"c","args":{},"bytes":""})", 9,
         "invalid request: more than one `bytes` field"},
        // Which request the client waits for cannot be told: that comes first.
        {"two ids as well", R"({"id":7,"id":8,"cmd":"c","cmd":"d"})", nullptr, "invalid request: more than one `id` field"},
    };
    for (const auto& c : cases) {
        auto request = parse_request(c.line);
        ASSERT_FALSE(request) << c.name;
        // The id is found wherever it stands, also between the two cmd keys or ahead of them.
        EXPECT_EQ(request.error().id, RequestId(c.id)) << c.name;
        EXPECT_EQ(request.error().message, c.message) << c.name;
    }
    // Inside the arguments, or after the request has ended, they are no second key of the request.
    auto nested = parse_request(R"({"id":1,"cmd":"c","args":{"cmd":"d","bytes":"","args":{"args":1,"bytes":2}}})");
    ASSERT_TRUE(nested) << nested.error().message;
    EXPECT_EQ(nested->cmd, "c");
    auto trailing = parse_request(R"({"id":1,"cmd":"c"} {"cmd":"d"})");
    ASSERT_FALSE(trailing);
    // The text after the request is what refuses this line; its cmd key is not taken for a second
    // one.
    EXPECT_NE(trailing.error().message.find("not valid JSON"), std::string::npos) << trailing.error().message;
}

// A web view writes the escape of half a surrogate pair when its text was cut inside an emoji: it
// reads as U+FFFD. A byte that is not UTF-8 refuses the request, under its id when that came first.
TEST(IpcProtocol, HalfASurrogatePairReadsAsReplacementAndABadByteIsRefusedUnderTheId) {
    // The three UTF-8 bytes of U+FFFD.
    const std::string kReplacement = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string token;  // the string's JSON text
        std::string read;   // what it reads as
    };
    // A high half, d800 to dbff, makes a character only with a low half, dc00 to dfff, right
    // behind it. In the row with \n between them the two halves stay apart, and each becomes a
    // replacement of its own. In the last row the backslash itself is escaped, so ud800 is plain
    // text.
    const Case strings[] = {
        {"lone high", R"("ab\ud800cd")", "ab" + kReplacement + "cd"},
        {"lone low", R"("ab\uDC00cd")", "ab" + kReplacement + "cd"},
        {"reversed pair", R"("\udc00\ud800")", kReplacement + kReplacement},
        {"high at the end", R"("ab\ud83d")", "ab" + kReplacement},
        {"high before another escape", R"("\ud83d\n\ude00")", kReplacement + "\n" + kReplacement},
        {"a pair is one character", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"an escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
    };
    for (const auto& c : strings) {
        // Run with the id before and after the string, because half a pair is no fault: the id has
        // to be read in either place.
        for (bool id_first : {true, false}) {
            const std::string line = id_first ? R"({"id":7,"cmd":"secure_store_refresh_token","args":{"token":)" + c.token + "}}"
                                              : R"({"cmd":"secure_store_refresh_token","args":{"token":)" + c.token + R"(},"id":7})";
            auto request = parse_request(line);
            ASSERT_TRUE(request) << c.name << ": " << request.error().message;
            EXPECT_EQ(request->id.text(), "7") << c.name;
            EXPECT_EQ(std::get<json>(request->body).at("token"), c.read) << c.name;
        }
    }
    // The same reading applies to an id and to a key inside the arguments, not only to values.
    auto in_key = parse_request(R"({"id":"\ud800","cmd":"c","args":{"\udfff":1}})");
    ASSERT_TRUE(in_key) << in_key.error().message;
    EXPECT_EQ(in_key->id, RequestId(kReplacement));
    EXPECT_EQ(std::get<json>(in_key->body), (json{{kReplacement, 1}}));

    struct Bad {
        const char* name;
        std::string line;
        json id;  // null: refused without one
        std::string message;
    };
    // Columns count bytes of the line as it was sent. In the first row 33 bytes come before the
    // bad one, so it is at 34. In the row with a lone surrogate the escape counts as its six
    // characters, which puts the bad byte at 38.
    const Bad bad[] = {
        {"in a string after the id", "{\"id\":1,\"cmd\":\"c\",\"args\":{\"t\":\"ab\xff\"}}", 1,
         "invalid request: not valid JSON (parse error at line 1, column 34: syntax error while parsing value - invalid "
         "string: ill-formed UTF-8 byte; last read: '\"ab\xff'"},
        {"outside a string after the id", "{\"id\":\"k\",\"cmd\":\"c\",\xff}", "k",
         "invalid request: not valid JSON (parse error at line 1, column 21: syntax error while parsing object key - "
         "invalid literal; last read: '\"c\",\xff'; expected string literal)"},
        {"after a lone surrogate after the id", "{\"id\":2,\"cmd\":\"c\",\"args\":{\"t\":\"\\ud800\xff\"}}", 2,
         "invalid request: not valid JSON (parse error at line 1, column 38: syntax error while parsing value - invalid "
         "string: ill-formed UTF-8 byte; last read: '\"\\uFFFD\xff'"},
        {"in a string before the id", "{\"cmd\":\"c\",\"args\":{\"t\":\"ab\xff\"},\"id\":1}", nullptr,
         "invalid request: not valid JSON (parse error at line 1, column 27: syntax error while parsing value"},
        {"outside a string before the id", "{\"cmd\":\"c\",\xff,\"id\":1}", nullptr,
         "invalid request: not valid JSON (parse error at line 1, column 12: syntax error while parsing object key"},
        {"inside the id", "{\"id\":\"a\xff\",\"cmd\":\"c\"}", nullptr,
         "invalid request: not valid JSON (parse error at line 1, column 9: syntax error while parsing value"},
    };
    for (const auto& c : bad) {
        auto request = parse_request(c.line);
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.error().id, RequestId(c.id)) << c.name;
        EXPECT_EQ(request.error().message.substr(0, c.message.size()), c.message) << c.name << ": " << request.error().message;
        // The JSON library starts its exception texts with this name; the message meant for a
        // client leaves it out.
        EXPECT_EQ(request.error().message.find("json.exception"), std::string::npos) << c.name;
    }
}

// 600 brackets would be past the limit of 512 if they were counted, so a depth count has to know
// when it is inside a string.
TEST(IpcProtocol, BracketsInsideStringsDoNotCountAsNesting) {
    auto request = parse_request("{\"id\":1,\"cmd\":\"c\",\"args\":{\"t\":\"" + std::string(600, '[') + "\"}}");
    ASSERT_TRUE(request) << request.error().message;
}

TEST(IpcProtocol, ReadsHellos) {
    auto webview = parse_hello(R"({"hello":"webview","label":"main"})");
    ASSERT_TRUE(webview);
    EXPECT_EQ(webview->kind, Hello::Kind::WebView);
    EXPECT_EQ(webview->label, "main");

    // The arguments and the working directory come through as given, with the program's name as
    // the first argument.
    auto handover = parse_hello(R"({"hello":"handover","args":["kelo","--flag"],"cwd":"/home/x"})");
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->kind, Hello::Kind::Handover);
    EXPECT_EQ(handover->args, (std::vector<std::string>{"kelo", "--flag"}));
    EXPECT_EQ(handover->cwd, "/home/x");

    EXPECT_TRUE(parse_hello(R"({"hello":"tool"})"));

    // Each kind has its own fields, and the label shows both sides: a web view needs one that is
    // not empty, and a tool may not have one. As with requests, a NUL does not end the line, so
    // text behind it refuses a hello that was complete.
    const std::string refused[] = {
        R"({"id":1,"cmd":"c"})",                  // a request before the hello
        R"({"hello":"webview"})",                 // no label
        R"({"hello":"webview","label":""})",
        R"({"hello":"robot"})",
        R"({"hello":"tool","label":"main"})",     // a field that kind does not have
        R"({"hello":"handover","args":[1]})",
        "hello",
        std::string(R"({"hello":"tool"})") + '\0' + "x",
    };
    for (const auto& line : refused) EXPECT_FALSE(parse_hello(line)) << line;
}

TEST(IpcProtocol, HelloLinesReadBack) {
    Hello handover;
    handover.kind = Hello::Kind::Handover;
    // The second argument contains a blank and must come back as one argument, not two.
    handover.args = {"kelo", "a b"};
    handover.cwd = "/tmp";
    auto line = hello_line(handover);
    ASSERT_EQ(line.back(), '\n');
    // The parser takes the line without its newline, which only marks where the line ends on the
    // connection.
    auto parsed = parse_hello(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->args, handover.args);
    EXPECT_EQ(parsed->cwd, handover.cwd);
}

TEST(IpcProtocol, WritesRepliesAndEventsAsOneLineEach) {
    // An ordered_json keeps its keys as they were added: zeta has to stay ahead of alpha, where a
    // plain json would sort them the other way round.
    nlohmann::ordered_json record;
    record["zeta"] = 1;
    record["alpha"] = "a\nb";
    // The line break inside the value is written as a backslash and an n, so the only real newline
    // is the one that ends the line.
    EXPECT_EQ(reply_line(RequestId(7), ReplyValue{true, record}), "{\"id\":7,\"ok\":{\"zeta\":1,\"alpha\":\"a\\nb\"}}\n");
    // The flag in the ReplyValue picks the key: true writes ok, false writes err.
    EXPECT_EQ(reply_line(RequestId("q"), ReplyValue{false, "Command x not found"}), "{\"id\":\"q\",\"err\":\"Command x not found\"}\n");
    EXPECT_EQ(error_line(RequestId(), "bad"), "{\"err\":\"bad\"}\n");
    EXPECT_EQ(event_line("workflow-progress", nlohmann::ordered_json{{"step", 2}}),
              "{\"event\":\"workflow-progress\",\"payload\":{\"step\":2}}\n");
    // Invalid UTF-8 from a command body must not take the host down.
    EXPECT_EQ(reply_line(RequestId(1), ReplyValue{true, std::string("\xff")}), "{\"id\":1,\"ok\":\"\xef\xbf\xbd\"}\n");
}

// The host writes plain values itself: byte for byte what the JSON library writes, every kind of
// value and every byte a string may hold, in keys too.
TEST(IpcProtocol, DumpWritesWhatTheLibraryWrites) {
    // Holds the values 1 to 127, which takes in the control characters, the quote and the
    // backslash. NUL has a row of its own, and bytes from 0x80 up appear in rows of their own
    // because they mean something only in sequences.
    std::string every_byte;
    for (int b = 1; b < 0x80; ++b) every_byte.push_back(static_cast<char>(b));
    // The integers include both ends of the 64-bit ranges. The malformed strings each break UTF-8
    // differently: a stray byte, an encoded surrogate half, an overlong form and a code point past
    // U+10FFFF. A malformed key and a binary value are covered as well.
    const nlohmann::ordered_json values[] = {
        nullptr, true, false, 0, -1, INT64_MIN, UINT64_MAX, "", every_byte, std::string(1, '\0'),
        "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f",  // 2-, 3- and 4-byte characters, DEL
        std::string("a\xff") + "b", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80",  // not UTF-8: replaced
        1.5, -0.0, 1e300, 0.1, 1e-7, 12345678901234567890.0,  // floats
        nlohmann::ordered_json::array(), nlohmann::ordered_json::object(),
        nlohmann::ordered_json{{"zeta", {1, "x", nullptr}}, {"alpha", {{"\n\"", false}}}, {every_byte, 2}},
        nlohmann::ordered_json{{"a", 1}, {"b", 2.5}}, nlohmann::ordered_json{{"k\xff", 1}},
        nlohmann::ordered_json::binary({1, 2, 3}),
    };
    for (const auto& value : values) {
        // The library's compact form: no indentation, characters beyond ASCII left as they are,
        // and malformed bytes replaced instead of throwing.
        const std::string expected = value.dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(dump(value), expected);
        // Converting to json sorts the keys, so this text can differ from the one above and needs
        // its own expected value.
        EXPECT_EQ(dump(json(value)), json(value).dump(-1, ' ', false, json::error_handler_t::replace));
        // The value has to appear in a reply exactly as it does when written alone.
        EXPECT_EQ(reply_line(RequestId(3), ReplyValue{true, value}), "{\"id\":3,\"ok\":" + expected + "}\n");
    }
}

TEST(IpcProtocol, Base64RoundTripsAndRefusesOtherText) {
    // Lengths 0 to 4 cover each way a text can end: one byte is padded with two signs, two bytes
    // with one, three with none, and four begin a second group.
    const Bytes samples[] = {{}, {0x61}, {0x61, 0x62}, {0x61, 0x62, 0x63}, {0x00, 0xff, 0x10, 0x80}};
    for (const auto& bytes : samples) {
        auto text = base64_encode(bytes);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes) << text;
    }
    // 0x61 is 01100001: its first six bits are 24, the letter Y, and the last two filled up with
    // zeros are 16, the letter Q. Two padding signs complete the group of four.
    EXPECT_EQ(base64_encode({0x61}), "YQ==");
    EXPECT_EQ(*base64_decode("YWI="), (Bytes{0x61, 0x62}));
    // Refused are missing padding, a group with a single letter, a letter or a whole group after
    // padding, a blank, the signs - and _ of the URL alphabet, and padding at the front.
    for (const char* bad : {"YQ", "Y===", "YQ=a", "Y Q=", "YQ==YQ==", "YW-_", "=YQ="}) {
        EXPECT_FALSE(base64_decode(bad)) << bad;
    }
}

}  // namespace
}  // namespace kelo::framework::ipc
