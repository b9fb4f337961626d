/*
 * Checks the JSON decoders against tables of inputs: submissions with their args, limits and
 * files, batch lists, and the messages a client sends during a run. A row pairs a text with the
 * value it must decode to or with a refusal, and a loop feeds it to the decoder, checks ok() first
 * and only then reads value() or error(). Where a refusal's wording matters, the row also holds
 * the message or a part of it. Some results go back through the encoder, to show that what was
 * read can be written again.
 */
#include "models/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "models/json_writer.hpp"
#include "models/timestamp.hpp"

namespace tavrel::models {

// Readable failures: a record is shown as its JSON text.
void PrintTo(const CodeSubmission& s, std::ostream* os) {
    *os << EncodeJSON(s);
}
// gtest finds a PrintTo overload by argument-dependent lookup in the namespace of the printed
// type, so these two stand outside the unnamed namespace below. Moved into it, they would no
// longer be found that way. Content is printed raw, so quotes and control bytes show up unescaped
// in a failure.
void PrintTo(const ClientInput& in, std::ostream* os) {
    *os << "{Type=\"" << in.Type << "\", Content=\"" << in.Content << "\"}";
}

namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes. The decoders are expected to put it
// in place of an invalid byte or an unpaired surrogate instead of refusing the text.
constexpr char kFFFD[] = "\xEF\xBF\xBD";

// The expected record for the many rows that set nothing but the code. The other fields keep their
// defaults, so comparing with it also catches a decoder that fills in a field the body did not
// give.
CodeSubmission CodeOnly(std::string code) {
    CodeSubmission s;
    s.Code = std::move(code);
    return s;
}

// `n` items "a", comma-separated.
std::string manyArgs(std::size_t n) {
    // No brackets are added: callers wrap the result in "[" and "]". For n = 3 it is "a","a","a",
    // and for n = 0 it is empty.
    std::string items;
    for (std::size_t i = 0; i < n; ++i) {
        // The comma goes in front of each item but the first, so the list has no trailing comma,
        // which would make the body bad JSON and hide the bound under test.
        items += i == 0 ? "\"a\"" : ",\"a\"";
    }
    return items;
}

// Syntax and type rules of a whole submission. Keys match in any letter case, the last of several
// spellings wins, null leaves a plain field as it was, and text after the closing brace is
// ignored. A wrong type is refused even when an earlier spelling of the same key was good.
TEST(JsonReaderTest, DecodesSubmissions) {
    // nullopt: the body must be rejected.
    struct Case {
        // Identifies the row in a failure; some bodies are far too long to print.
        std::string name;
        // A std::string, so that a body can hold NUL bytes. Such rows pass an explicit length,
        // since building from a plain literal would stop at the first NUL: {"code":"a"} is 12
        // bytes, and with two NULs after it 14.
        std::string body;
        std::optional<CodeSubmission> expected;
    };
    // 100000 opening brackets. A decoder that recursed once per level without a limit could run
    // out of stack here, so the rows using this expect an ordinary error instead of a crash.
    const std::string deepArrays(100000, '[');
    const std::string nested100 = std::string(100, '[') + std::string(100, ']');
    // Inside the object that holds it, this makes 1000 levels, the same depth the batch test below
    // takes as the limit for a submit. It must still be accepted.
    const std::string nested999 = std::string(999, '[') + std::string(999, ']');

    // Accepted bodies come first, refused ones after. For startedAt, 00:00:01.5 at +01:00 is one
    // second past midnight less 3600 for the zone, hence 1577836800 - 3599, with the half second
    // in nanoseconds and the offset kept as 3600. The surrogate written as ED A0 80 and the
    // overlong C0 AF give five replacement characters, one for each byte. A number too large for a
    // double is refused in executionTime but harmless under an unknown key. The literal with \xFF
    // is split because a following b would be read as another hex digit.
    const Case cases[] = {
        {"lower-case keys", R"({"code":"print 1","language":"python"})",
         CodeSubmission{.Code = "print 1", .Language = "python"}},
        {"keys in other letter case", R"({"Code":"x","LANGUAGE":"go","iNpUt":"7"})",
         CodeSubmission{.Code = "x", .Language = "go", .Input = "7"}},
        {"every key of the record",
         R"({"id":"my-id","code":"c","language":"l","input":"i","status":"completed",)"
         R"("queuedAt":"2020-01-01T00:00:00Z","startedAt":"2020-01-01T00:00:01.5+01:00",)"
         R"("completedAt":"0001-01-01T00:00:00Z","output":"o","memory":"64m","cpu":"1",)"
         R"("executionTime":2.5})",
         CodeSubmission{.ID = "my-id",
                        .Code = "c",
                        .Language = "l",
                        .Input = "i",
                        .Status = "completed",
                        .QueuedAt = Timestamp::FromUnix(1577836800),
                        .StartedAt = Timestamp::FromUnix(1577836800 - 3599, 500'000'000, 3600),
                        .CompletedAt = Timestamp{},
                        .Output = "o",
                        .Memory = "64m",
                        .CPU = "1",
                        .ExecutionTime = 2.5}},
        {"later value wins", R"({"code":"a","code":"b"})", CodeOnly("b")},
        {"later value wins across spellings", R"({"code":"a","CODE":"b"})", CodeOnly("b")},
        {"exact spelling does not beat a later folded one", R"({"CODE":"a","code":"b","Code":"c"})",
         CodeOnly("c")},
        {"null leaves the field", R"({"code":"a","code":null,"queuedAt":null})", CodeOnly("a")},
        {"top-level null", "null", CodeSubmission{}},
        {"leading white space", " \t\r\n{\"code\":\"a\"}", CodeOnly("a")},
        {"text after the object is ignored", R"({"code":"a"} and then {"code": garbage)",
         CodeOnly("a")},
        {"a second object is ignored", R"({"code":"a"}{"code":"b"})", CodeOnly("a")},
        {"unknown keys with any values are ignored",
         R"({"extra":{"a":[1,2,{"b":null}]},"n":1e999,"t":true,"code":"a"})", CodeOnly("a")},
        {"escaped key", R"({"c\u006fde":"a"})", CodeOnly("a")},
        {"escapes", R"({"code":"\"\\\/\b\f\n\r\t\u00e9\u20AC"})",
         CodeOnly("\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC")},
        {"surrogate pair", R"({"code":"\ud83d\ude00"})", CodeOnly("\xF0\x9F\x98\x80")},
        {"lone high surrogate", R"({"code":"a\ud800b"})", CodeOnly(std::string("a") + kFFFD + "b")},
        {"lone low surrogate", R"({"code":"\udc00"})", CodeOnly(kFFFD)},
        {"reversed pair", R"({"code":"\udc00\ud800"})", CodeOnly(std::string(kFFFD) + kFFFD)},
        {"high surrogate before a plain escape", R"({"code":"\ud800\u0041"})",
         CodeOnly(std::string(kFFFD) + "A")},
        {"high surrogate at the end", R"({"code":"\ud83d"})", CodeOnly(kFFFD)},
        {"invalid UTF-8 bytes",
         "{\"code\":\"a\xFF"
         "b\xC3\"}",
         CodeOnly(std::string("a") + kFFFD + "b" + kFFFD)},
        {"surrogate in UTF-8 and an overlong form", "{\"code\":\"\xED\xA0\x80\xC0\xAF\"}",
         CodeOnly(std::string(kFFFD) + kFFFD + kFFFD + kFFFD + kFFFD)},
        {"escaped NUL", R"({"code":"a\u0000b"})", CodeOnly(std::string("a\0b", 3))},
        {"NUL bytes after the object", std::string("{\"code\":\"a\"}\0\0", 14), CodeOnly("a")},
        {"integer execution time", R"({"executionTime":3})", CodeSubmission{.ExecutionTime = 3}},
        {"huge integer execution time", R"({"executionTime":12345678901234567890123})",
         CodeSubmission{.ExecutionTime = 1.2345678901234568e22}},
        {"execution time rounded correctly", R"({"executionTime":0.30000000000000004})",
         CodeSubmission{.ExecutionTime = 0.30000000000000004}},
        {"underflow reads as zero", R"({"executionTime":1e-400})", CodeSubmission{}},
        {"closeInput true, any spelling", R"({"code":"a","CloseInput":true})",
         CodeSubmission{.Code = "a", .CloseInput = true}},
        {"closeInput false and null", R"({"closeInput":true,"closeInput":false,"closeinput":null})",
         CodeSubmission{}},
        {"a terminal of a given size", R"({"code":"a","tty":true,"ttyCols":1000,"TTYROWS":1})",
         CodeSubmission{.Code = "a", .Tty = true, .TtyCols = 1000, .TtyRows = 1}},
        {"a terminal of the default size", R"({"tty":true,"ttyCols":null})",
         CodeSubmission{.Tty = true, .TtyCols = 80, .TtyRows = 24}},
        {"args verbatim, any spelling, the last wins",
         R"({"args":["x"],"ARGS":["a b","",")" + std::string(kMaxArgBytes, 'x') +
             R"(","$(id) *","l\n2","\u00e9"]})",
         CodeSubmission{.Args = std::vector<std::string>{"a b", "", std::string(kMaxArgBytes, 'x'),
                                                         "$(id) *", "l\n2", "\xC3\xA9"}}},
        {"an empty args list is kept", R"({"args":[]})",
         CodeSubmission{.Args = std::vector<std::string>()}},
        {"args null is absent", R"({"args":null})", CodeSubmission{}},
        {"args at the bound", "{\"args\":[" + manyArgs(kMaxArgs) + "]}",
         CodeSubmission{.Args = std::vector<std::string>(kMaxArgs, "a")}},
        {"args and limits side by side", R"({"limits":{"processes":3},"args":["{}","[]"]})",
         CodeSubmission{.Args = std::vector<std::string>{"{}", "[]"},
                        .Limits = RunLimits{.Processes = 3}}},
        {"measured members of a result are not read",
         R"({"code":"a","exitCode":3,"cpuTime":"x","peakMemory":[1]})", CodeOnly("a")},
        {"nesting within the limit", "{\"x\":" + nested999 + ",\"code\":\"a\"}", CodeOnly("a")},
        {"nested arrays in an unknown member", "{\"x\":" + nested100 + ",\"code\":\"a\"}",
         CodeOnly("a")},

        {"empty body", "", std::nullopt},
        {"only white space", "  \n", std::nullopt},
        {"truncated object", R"({"code":"a")", std::nullopt},
        {"truncated string", R"({"code":"a)", std::nullopt},
        {"truncated after colon", R"({"code":)", std::nullopt},
        {"truncated literal", "nul", std::nullopt},
        {"malformed member", R"({"code" "a"})", std::nullopt},
        {"trailing comma", R"({"code":"a",})", std::nullopt},
        {"single quotes", R"({'code':'a'})", std::nullopt},
        {"plain text", "hello", std::nullopt},
        {"array", R"([{"code":"a"}])", std::nullopt},
        {"string", R"("code")", std::nullopt},
        {"number", "42", std::nullopt},
        {"boolean", "true", std::nullopt},
        {"number for code", R"({"code":42})", std::nullopt},
        {"boolean for language", R"({"language":false})", std::nullopt},
        {"object for code", R"({"code":{"a":"b"}})", std::nullopt},
        {"array for input", R"({"input":["a"]})", std::nullopt},
        {"type error in a later spelling", R"({"code":"a","CODE":1})", std::nullopt},
        {"text for executionTime", R"({"executionTime":"2.5"})", std::nullopt},
        {"text for closeInput", R"({"closeInput":"true"})", std::nullopt},
        {"number for closeInput", R"({"closeInput":1})", std::nullopt},
        {"object for closeInput", R"({"closeInput":{}})", std::nullopt},
        {"text for tty", R"({"tty":"true"})", std::nullopt},
        {"number for tty", R"({"tty":1})", std::nullopt},
        {"no columns", R"({"tty":true,"ttyCols":0})", std::nullopt},
        {"too many rows", R"({"ttyRows":1001})", std::nullopt},
        {"negative columns", R"({"ttyCols":-80})", std::nullopt},
        {"columns with a fraction", R"({"ttyCols":80.5})", std::nullopt},
        {"columns as a decimal", R"({"ttyCols":80.0})", std::nullopt},
        {"columns with an exponent", R"({"ttyCols":8e1})", std::nullopt},
        {"columns as text", R"({"ttyCols":"80"})", std::nullopt},
        {"rows past int64", R"({"ttyRows":99999999999999999999})", std::nullopt},
        {"boolean for executionTime", R"({"executionTime":true})", std::nullopt},
        {"executionTime beyond float64", R"({"executionTime":1e400})", std::nullopt},
        {"negative executionTime beyond float64", R"({"executionTime":-1e400})", std::nullopt},
        {"executionTime just past the largest double",
         R"({"executionTime":1.7976931348623159e308})", std::nullopt},
        {"queuedAt not RFC 3339", R"({"code":"a","queuedAt":"yesterday"})", std::nullopt},
        {"queuedAt without zone", R"({"queuedAt":"2020-01-01T00:00:00"})", std::nullopt},
        {"startedAt on a day that does not exist", R"({"startedAt":"2021-02-29T00:00:00Z"})",
         std::nullopt},
        {"completedAt as a number", R"({"completedAt":0})", std::nullopt},
        {"timestamp spelled with an escape", R"({"queuedAt":"2020-01-01T00:00:00\u005a"})",
         std::nullopt},
        {"raw control byte in a string", "{\"code\":\"a\tb\"}", std::nullopt},
        {"raw NUL in a string", std::string("{\"code\":\"a\0b\"}", 14), std::nullopt},
        {"invalid escape", R"({"code":"\x41"})", std::nullopt},
        {"short unicode escape", R"({"code":"\u12"})", std::nullopt},
        {"deep nesting", "{\"x\":" + deepArrays, std::nullopt},
        {"deep nesting, closed", "{\"x\":" + deepArrays + std::string(100000, ']') + "}",
         std::nullopt},
        {"deep objects",
         [] {
             // Builds {"a":{"a":... to 50000 levels and never closes them, so that nesting through
             // objects is tried as well as nesting through arrays.
             std::string s;
             for (int i = 0; i < 50000; ++i) {
                 s += "{\"a\":";
             }
             return s;
         }(),
         std::nullopt},
    };
    // Refused rows use EXPECT and go on to the next row, so one run reports all that fail.
    // Accepted rows use ASSERT, which ends the test, because value() may not be read from a failed
    // result.
    for (const Case& c : cases) {
        const Result<CodeSubmission> decoded = DecodeCodeSubmission(c.body);
        if (!c.expected) {
            EXPECT_FALSE(decoded.ok()) << c.name;
            if (!decoded.ok()) {
                // The wording is left open here, but a refusal must say something. The guard keeps
                // error() from being read when the decode wrongly succeeded.
                EXPECT_FALSE(decoded.error().message.empty()) << c.name;
            }
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), *c.expected) << c.name;
    }
}

// Each refusal of args names the member and its bound; other refusals are not taken for one.
TEST(JsonReaderTest, RefusesArgsNamingTheMemberAndTheBound) {
    // Ends in a space, because each row appends what was found: "string" for a value that is no
    // list, "number items" for a list with a wrong item. The bounds 64 and 4096 are spelled out in
    // these texts while the bodies are built from kMaxArgs and kMaxArgBytes, so a change of either
    // constant calls for a look here.
    const std::string notAList = "\"args\" must be a list of at most 64 strings, not ";
    // The bodies stand one step past each bound: kMaxArgs + 1 items, then a single item of
    // kMaxArgBytes + 1 bytes. The submission table above accepts both bounds exactly, so together
    // they pin the edge from both sides. An escaped NUL is fine in code but refused in an arg.
    const struct {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"args":"a b"})", notAList + "string"},
        {R"({"args":7})", notAList + "number"},
        {R"({"args":true})", notAList + "bool"},
        {R"({"args":{"a":"b"}})", notAList + "object"},
        {R"({"args":["a",1]})", notAList + "number items"},
        {R"({"args":["a",null]})", notAList + "null items"},
        {R"({"args":[false]})", notAList + "bool items"},
        {R"({"args":[["a"]]})", notAList + "array items"},
        {R"({"args":[{}]})", notAList + "object items"},
        {R"({"Args":["a"],"args":7})", notAList + "number"},
        {"{\"args\":[" + manyArgs(kMaxArgs + 1) + "]}", "\"args\" holds at most 64 items"},
        {R"({"args":[")" + std::string(kMaxArgBytes + 1, 'x') + R"("]})",
         "\"args\": each item holds at most 4096 bytes"},
        {R"({"args":["a\u0000b"]})", "\"args\": an item cannot hold a NUL character"},
    };
    for (const auto& c : cases) {
        const Result<CodeSubmission> decoded = DecodeCodeSubmission(c.body);
        // Cut to 80 characters, since the bodies at the bounds run to hundreds or thousands of
        // bytes.
        ASSERT_FALSE(decoded.ok()) << c.body.substr(0, 80);
        EXPECT_EQ(decoded.error().message, c.message) << c.body.substr(0, 80);
        EXPECT_TRUE(RefusesArgs(decoded.error())) << c.body.substr(0, 80);
    }
    // The last of these breaks off inside the args list. That is a syntax error of the body, so
    // RefusesArgs must say no although the decoder was reading args at the time.
    for (const char* other : {R"({"ttyCols":0})", R"({"code":1})", R"({"args":["a")"}) {
        const Result<CodeSubmission> decoded = DecodeCodeSubmission(other);
        ASSERT_FALSE(decoded.ok()) << other;
        EXPECT_FALSE(RefusesArgs(decoded.error())) << other << ": " << decoded.error().message;
    }
}

// "limits": what each member takes, how keys match, and which errors reach the client (those
// starting with "limits").
TEST(JsonReaderTest, DecodesRunLimits) {
    // RunLimits{} and nullopt are different results: an empty object means limits were given with
    // nothing set, while null or no member at all means none were given.
    struct Case {
        std::string body;
        std::optional<RunLimits> expected;  // nullopt: no "limits" in the record
        std::string error;                  // non-empty: the body is refused with it
    };
    // A later "limits" replaces the earlier one whole instead of merging with it: processes 3
    // followed by an object with memory "1g" leaves memory alone, and a later null removes the
    // limits again. Within one object the last duplicate wins. Integers must be written as such,
    // so 1e3 is refused though it equals 1000, and so is a number past 64 bits. An unknown member
    // is an error here, unlike at the top level, and its name is shown decoded.
    const Case cases[] = {
        {R"({"code":"a"})", std::nullopt, ""},
        {R"({"limits":null})", std::nullopt, ""},
        {R"({"limits":{}})", RunLimits{}, ""},
        {R"({"limits":{"timeSeconds":1.5,"memory":"64m","outputBytes":10,"processes":5}})",
         RunLimits{.TimeSeconds = 1.5, .Memory = "64m", .OutputBytes = 10, .Processes = 5}, ""},
        {R"({"LIMITS":{"TimeSeconds":2,"MEMORY":null}})", RunLimits{.TimeSeconds = 2.0}, ""},
        {R"({"limits":{"processes":3},"limits":{"memory":"1g"}})", RunLimits{.Memory = "1g"}, ""},
        {R"({"limits":{"processes":3,"processes":4}})", RunLimits{.Processes = 4}, ""},
        {R"({"limits":{"processes":3},"limits":null})", std::nullopt, ""},
        {R"({"limits":{"processes":3},"Limits":null})", std::nullopt, ""},
        {R"({"limits":null,"LIMITS":{"processes":3}})", RunLimits{.Processes = 3}, ""},
        {R"({"limits":{"timeSeconds":1e400}})", std::nullopt,
         "limits.timeSeconds must be a number greater than 0"},
        {R"({"limits":{"outputBytes":1e3}})", std::nullopt,
         "limits.outputBytes must be an integer greater than 0"},
        {R"({"limits":{"processes":99999999999999999999}})", std::nullopt,
         "limits.processes must be an integer greater than 0"},
        {R"({"limits":{"memory":["64m"]}})", std::nullopt,
         "limits.memory must be a size such as \"128m\""},
        {R"({"limits":true})", std::nullopt, "limits must be an object"},
        {R"({"limits":{"x\u00e9":1}})", std::nullopt,
         "limits.x\xC3\xA9 is not a limit: the limits are timeSeconds, memory, outputBytes and "
         "processes"},
    };
    for (const Case& c : cases) {
        // Adds the body to any failure until the end of this turn of the loop, so the checks below
        // need not repeat it.
        SCOPED_TRACE(c.body);
        const Result<CodeSubmission> decoded = DecodeCodeSubmission(c.body);
        // The error text decides whether a row is a refusal. The nullopt in such a row is a filler
        // and is not compared.
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        // Compares two optionals, so a row expecting nullopt passes only if the record holds no
        // limits.
        EXPECT_EQ(decoded.value().Limits, c.expected);
        if (c.expected) {
            // The stored form reads back as the same limits.
            const auto again = DecodeRunLimits(EncodeJSON(*c.expected));
            // Runs for the empty limits too, so these must also encode to a text that
            // DecodeRunLimits takes.
            ASSERT_TRUE(again.ok());
            EXPECT_EQ(again.value(), *c.expected);
        }
    }
}

// "files": what a list of files decodes to, how its keys match, and each refusal with its
// message (all starting with "files", so that the client gets them).
TEST(JsonReaderTest, DecodesFilesAndRefusesEachBrokenRule) {
    using Files = std::vector<SourceFile>;
    // The defaults let a row leave out its tail: {"null"} expects an empty list and no error. For
    // files, null and [] therefore give the same result, while args above keeps an empty list
    // apart from an absent one.
    struct Case {
        std::string files;    // the member's value
        Files expected{};     // when accepted
        std::string error{};  // non-empty: the body is refused with it
    };
    // `n` files "f0", "f1", ...
    const auto many = [](std::size_t n) {
        // The index makes each name different, since a repeated name is refused on its own account
        // and would hide the bound on the count.
        std::string list = "[";
        for (std::size_t i = 0; i < n; ++i) {
            // The explicit std::string turns the + into a string concatenation; two plain literals
            // cannot be added.
            list += (i == 0 ? "" : ",") + std::string(R"({"name":"f)") + std::to_string(i) +
                    R"(","content":""})";
        }
        return list + "]";
    };
    const std::string deep = "a/b/c/d/e/f/g/h";                  // 8 components
    // 251 letters and the 4 bytes of "/x.c" make 255, the most a name may have. A refused row puts
    // one more n in front to reach 256, just as another appends /i to the 8 components above for a
    // ninth.
    const std::string longest = std::string(251, 'n') + "/x.c";  // 255 bytes
    const std::string notAList =
        R"(files must be a list of at most 100 objects of "name" and "content")";
    // Follows the index prefix, as in "files[0]" + shape. Names with an empty component, such as
    // /etc/passwd, a//b and dir/, get this same message.
    const std::string shape = ".name must be a relative path of letters, digits, '.', '_' and '-'";
    // Messages give the index of the file at fault and, for a clash between two names, also the
    // earlier file it clashes with. A file and a directory of the same name clash in either order:
    // lib after lib/a.c, or lib/a/b.c after lib. Dots are legal characters, so ../x.c gets past
    // the character rule and is refused by the one on components, while a..b-c_d is an ordinary
    // name.
    const Case cases[] = {
        {"null"},
        {"[]"},
        {R"([{"name":"pkg/__init__.py","content":""},{"name":"pkg/mod.py","content":"x = 1\n"}])",
         Files{{"pkg/__init__.py", ""}, {"pkg/mod.py", "x = 1\n"}}},
        {R"([{"NAME":"a.h","Content":"nul\u0000 \u00e9","content":"last"}])",
         Files{{"a.h", "last"}}},
        {R"([{"name":"a.c","content":"\ud800"}])", Files{{"a.c", kFFFD}}},
        {R"([{"name":")" + deep + R"(","content":"x"}])", Files{{deep, "x"}}},
        {R"([{"name":")" + longest + R"(","content":"x"}])", Files{{longest, "x"}}},
        {R"([{"name":".hidden","content":""},{"name":"a..b-c_d","content":""}])",
         Files{{".hidden", ""}, {"a..b-c_d", ""}}},
        {many(kMaxFiles), Files{}},  // checked by count below
        {R"("a.c")", {}, notAList},
        {"7", {}, notAList},
        {"true", {}, notAList},
        {R"({"name":"a.c","content":""})", {}, notAList},
        {many(kMaxFiles + 1), {}, "files holds at most 100 files"},
        {R"([{"name":"a","content":""},"b.c"])",
         {},
         R"(files[1] must be an object of "name" and "content")"},
        {"[null]", {}, R"(files[0] must be an object of "name" and "content")"},
        {"[[]]", {}, R"(files[0] must be an object of "name" and "content")"},
        {"[1]", {}, R"(files[0] must be an object of "name" and "content")"},
        {R"([{"name":"a.c","content":"","mode":"0755"}])",
         {},
         "files[0].mode is not a member of a file: a file has name and content"},
        {R"([{"content":""}])", {}, "files[0].name is missing"},
        {R"([{"name":"a.c"}])", {}, "files[0].content is missing"},
        {R"([{"name":null,"content":""}])", {}, "files[0].name is missing"},
        {R"([{"name":1,"content":""}])", {}, "files[0].name must be a string"},
        {R"([{"name":"a.c","content":["x"]}])", {}, "files[0].content must be a string"},
        {R"([{"name":"a.c","content":{}}])", {}, "files[0].content must be a string"},
        {R"([{"name":"a.c","content":false}])", {}, "files[0].content must be a string"},
        {R"([{"name":"","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"/etc/passwd","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"a//b","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"dir/","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"a b.c","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"a\\b","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"caf\u00e9.c","content":""}])", {}, "files[0]" + shape},
        {R"([{"name":"x.c","content":""},{"name":"../x.c","content":""}])",
         {},
         "files[1].name must not have a component '.' or '..'"},
        {R"([{"name":"a/./b","content":""}])",
         {},
         "files[0].name must not have a component '.' or '..'"},
        {R"([{"name":")" + deep + R"(/i","content":""}])",
         {},
         "files[0].name must have at most 8 components"},
        {R"([{"name":"n)" + longest + R"(","content":""}])",
         {},
         "files[0].name must be at most 255 bytes"},
        {R"([{"name":"a.c","content":""},{"name":"b.c","content":""},{"name":"a.c","content":""}])",
         {},
         "files[2].name repeats files[0].name"},
        {R"([{"name":"lib/a.c","content":""},{"name":"lib","content":""}])",
         {},
         "files[1].name is a directory of files[0].name"},
        {R"([{"name":"lib","content":""},{"name":"lib/a/b.c","content":""}])",
         {},
         "files[1].name is inside files[0].name, which is a file"},
    };
    for (const Case& c : cases) {
        // Shortened, because the lists at the bound of 100 files are a few thousand bytes long.
        SCOPED_TRACE(c.files.substr(0, 120));
        const Result<CodeSubmission> decoded =
            DecodeCodeSubmission(R"({"code":"c","files":)" + c.files + "}");
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().message, c.error);
            EXPECT_TRUE(RefusesFiles(decoded.error()));
            // The two predicates must not overlap: a refusal of files is never reported as one of
            // args.
            EXPECT_FALSE(RefusesArgs(decoded.error()));
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().message;
        // Among the accepted rows, the list of kMaxFiles files is the one longer than 1000 bytes:
        // about 27 bytes per file come to some 2800, while the next longest stays near 300. A new
        // accepted row above 1000 bytes would have its count compared with kMaxFiles and its
        // contents left unchecked.
        if (c.files.size() > 1000) {
            EXPECT_EQ(decoded.value().Files.size(), kMaxFiles);
            continue;
        }
        EXPECT_EQ(decoded.value().Files, c.expected);
        // Shows that the member before the list survived the reading of the list.
        EXPECT_EQ(decoded.value().Code, "c");
    }
    // A later "files" replaces an earlier one whole; members around the list are still read.
    const auto later = DecodeCodeSubmission(
        R"({"files":[{"name":"a","content":"1"}],"Files":[{"name":"b","content":"2"}],"input":"i"})");
    ASSERT_TRUE(later.ok()) << later.error().message;
    // The extra parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(later.value().Files, (Files{{"b", "2"}}));
    EXPECT_EQ(later.value().Input, "i");
    // The record's JSON never shows them.
    EXPECT_EQ(EncodeJSON(later.value()).find("files"), std::string::npos);
    // As with args, the last body breaks off inside the list, and such a syntax error must not
    // count as a refusal of files.
    for (const char* other : {R"({"ttyCols":0})", R"({"code":1})", R"({"files":[{"name":"a")"}) {
        const Result<CodeSubmission> decoded = DecodeCodeSubmission(other);
        ASSERT_FALSE(decoded.ok()) << other;
        EXPECT_FALSE(RefusesFiles(decoded.error())) << other << ": " << decoded.error().message;
    }
}

// The moment and its zone survive: +05:00 is written back and not converted to UTC. The fraction
// .120 returns as .12, the same value without its trailing zero.
TEST(JsonReaderTest, DecodedTimestampIsWrittenBackUnchanged) {
    const Result<CodeSubmission> decoded =
        DecodeCodeSubmission(R"({"queuedAt":"2020-01-01T00:00:00.120+05:00"})");
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(FormatRFC3339(decoded.value().QueuedAt, true), "2020-01-01T00:00:00.12+05:00");
}

// A batch body: one valid JSON list, split into its items' texts, or refused whole.
TEST(JsonReaderTest, SplitsOnlyAValidListOfBoundedLength) {
    using Items = std::vector<std::string_view>;
    constexpr std::size_t kDepth = 1000;  // the nesting a submit may have
    // Items are the exact texts between the commas, with outer white space removed and nothing
    // decoded. Brackets, commas and an escaped quote inside a string must not end an item, as the
    // first row with items shows. The nested row has kDepth + 2 brackets, a list around an item
    // one level too deep.
    const struct {
        std::string body;
        std::optional<Items> items;  // none: refused
    } cases[] = {
        {" [ ] ", Items{}},
        {R"([{"a":"],}[{\""}, 5 ,"x,]" ,[1,[2]],null])",
         Items{R"({"a":"],}[{\""})", "5", R"("x,]")", "[1,[2]]", "null"}},
        {"[{}]\n\t ", Items{"{}"}},
        {R"(["\ud800"])", Items{R"("\ud800")"}},  // left to the item's decoder, as in a submit
        {"[\"\xff\"]", Items{"\"\xff\""}},
        {"[1,2,3,4,5]", Items{"1", "2", "3", "4", "5"}},
        {"[1,2,3,4,5,6]", std::nullopt},  // past the bound of 5
        {"[{} {}]", std::nullopt},
        {"[{}garbage]", std::nullopt},
        {"[{} , 5 ,]", std::nullopt},
        {"[1,,2]", std::nullopt},
        {"[1] 2", std::nullopt},
        {"[1", std::nullopt},
        {"[{]", std::nullopt},
        {"{}", std::nullopt},
        {"5", std::nullopt},
        {"", std::nullopt},
        {std::string(kDepth + 2, '[') + std::string(kDepth + 2, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = SplitJSONList(c.body, 5);
        // Compares both outcomes at once: a list wrongly accepted fails here just like one wrongly
        // refused.
        ASSERT_EQ(split.ok(), c.items.has_value()) << c.body.substr(0, 80);
        if (c.items) {
            EXPECT_EQ(split.value(), *c.items) << c.body;
        }
    }
    // An item as deep as a submit may be is still an item.
    const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
    const std::string wrapped = "[" + deep + "]";  // the items view into the body: keep it
    const auto one = SplitJSONList(wrapped, 5);
    ASSERT_TRUE(one.ok()) << one.error().message;
    EXPECT_EQ(one.value(), Items{deep});
    // Far more items than the bound: refused, the items past it never read as items.
    std::string zeros = "[0";
    // Makes 1000001 valid items in all, so that nothing but their number can be the reason for the
    // refusal.
    for (int i = 0; i < 1000000; ++i) {
        zeros += ",0";
    }
    // The joined body is a temporary that is gone after this statement. Views into it would
    // dangle, so the lines below read nothing but the error.
    const auto many = SplitJSONList(zeros + "]", 20);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message, "more than 20 items");
}

// A message must be the whole text: white space may follow the object, but a second object, other
// text or a NUL byte is refused, where a submission would ignore them. Members that are absent or
// null leave empty strings.
TEST(JsonReaderTest, DecodesClientInput) {
    struct Case {
        std::string name;
        std::string message;
        std::optional<ClientInput> expected;
    };
    const Case cases[] = {
        {"input message", R"({"type":"input","content":"42"})", ClientInput{"input", "42"}},
        {"type in other case is kept as sent", R"({"type":"Input","content":"x"})",
         ClientInput{"Input", "x"}},
        {"keys in other case", R"({"TYPE":"input","Content":"x"})", ClientInput{"input", "x"}},
        {"later spelling wins", R"({"content":"a","CONTENT":"b"})", ClientInput{"", "b"}},
        {"no content", R"({"type":"input"})", ClientInput{"input", ""}},
        {"null content", R"({"type":"input","content":null})", ClientInput{"input", ""}},
        {"other members ignored", R"({"type":"input","content":"x","n":[1,{"a":2}],"b":true})",
         ClientInput{"input", "x"}},
        {"trailing white space", "{\"type\":\"input\",\"content\":\"x\"} \t\r\n",
         ClientInput{"input", "x"}},
        {"null", "null", ClientInput{}},
        {"escapes and bad bytes", "{\"content\":\"\\u003c\xFF\\ud800\"}",
         ClientInput{"", std::string("<") + kFFFD + kFFFD}},

        {"content is a number", R"({"type":"input","content":42})", std::nullopt},
        {"type is an array", R"({"type":["input"],"content":"x"})", std::nullopt},
        {"content is an object", R"({"type":"input","content":{}})", std::nullopt},
        {"text after the object", R"({"type":"input","content":"x"} more)", std::nullopt},
        {"second object", R"({"type":"input"}{})", std::nullopt},
        {"plain text", "hello", std::nullopt},
        {"empty message", "", std::nullopt},
        {"white space only", " ", std::nullopt},
        {"bare string", R"("input")", std::nullopt},
        {"bare number", "42", std::nullopt},
        {"number then text", "42 x", std::nullopt},
        {"truncated", R"({"type":"input","content":"x")", std::nullopt},
        {"NUL after the object", std::string("{\"type\":\"input\"}\0", 17), std::nullopt},
    };
    for (const Case& c : cases) {
        const Result<ClientInput> decoded = DecodeClientInput(c.message);
        if (!c.expected) {
            EXPECT_FALSE(decoded.ok()) << c.name;
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), *c.expected) << c.name;
    }
}

// Covers the two steps for a terminal message: DecodeMessageType reads the type, and DecodeResize
// then reads the size from the same kind of text.
TEST(JsonReaderTest, DecodesTerminalMessages) {
    // The type alone, whatever the other members hold; nullopt: not a message at all.
    struct TypeCase {
        std::string message;
        std::optional<std::string> expected;
    };
    // A wrong type in another member does not matter here: content 42 passes, though
    // DecodeClientInput refuses it. An absent type gives an empty string and no error, while a
    // type that is no string is refused.
    const TypeCase types[] = {
        {R"({"type":"keys","content":42})", "keys"},
        {R"({"TYPE":"resize","cols":"x"})", "resize"},
        {R"({"content":"x"})", ""},
        {R"({"type":7})", std::nullopt},
        {"plain text", std::nullopt},
    };
    for (const TypeCase& c : types) {
        const Result<std::string> decoded = DecodeMessageType(c.message);
        ASSERT_EQ(decoded.ok(), c.expected.has_value()) << c.message;
        if (decoded.ok()) {
            EXPECT_EQ(decoded.value(), *c.expected) << c.message;
        }
    }

    // The error must name what was wrong.
    struct ResizeCase {
        // The error holds just a part of the expected message, such as the quoted member name, so
        // the rest of the wording may change. It stays empty in accepted rows, where it is not
        // looked at.
        std::string message;
        std::optional<TerminalSize> expected;
        std::string error;
    };
    // Both sides must lie between 1 and 1000, and the two accepted rows with 132x43 and 1x1000
    // touch both ends. Neither side has a default: an absent or null one is refused, while a
    // submission with a null ttyCols falls back to 80.
    const ResizeCase resizes[] = {
        {R"({"type":"resize","cols":132,"rows":43})", TerminalSize{132, 43}, ""},
        {R"({"type":"resize","Cols":1,"ROWS":1000} )", TerminalSize{1, 1000}, ""},
        {R"({"type":"resize","cols":1001,"rows":24})", std::nullopt, "\"cols\""},
        {R"({"type":"resize","cols":80,"rows":0})", std::nullopt, "\"rows\""},
        {R"({"type":"resize","cols":80})", std::nullopt, "\"rows\""},
        {R"({"type":"resize","cols":null,"rows":24})", std::nullopt, "\"cols\""},
        {R"({"type":"resize","cols":"80","rows":24})", std::nullopt, "\"cols\""},
        {R"({"type":"resize","cols":80,"rows":2.5})", std::nullopt, "\"rows\""},
        {R"({"type":"resize","cols":80,"rows":24} x)", std::nullopt, "text after"},
    };
    for (const ResizeCase& c : resizes) {
        const Result<TerminalSize> decoded = DecodeResize(c.message);
        ASSERT_EQ(decoded.ok(), c.expected.has_value()) << c.message;
        if (decoded.ok()) {
            EXPECT_EQ(decoded.value(), *c.expected) << c.message;
        } else {
            // find returns npos when the part is absent, so this passes if the message holds it
            // anywhere.
            EXPECT_NE(decoded.error().message.find(c.error), std::string::npos)
                << c.message << ": " << decoded.error().message;
        }
    }
}

}  // namespace
}  // namespace tavrel::models
