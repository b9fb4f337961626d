#include "engine/runners.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::engine {
namespace {

TEST(ExtractJavaClassName, FirstPublicClassThenFirstClassThenSolution) {
    const struct {
        const char* code;
        const char* name;
    } cases[] = {
        {"public class Main { }", "Main"},
        {"class Counter { }", "Counter"},
        {"interface X {}", "Solution"},
        {"", "Solution"},
        {"// public class Demo\npublic class Main {}", "Demo"},
        {"class Helper {}\npublic class Main {}", "Main"},
        {"public final class Main {}", "Main"},
        {"abstract subclass Shape", "Shape"},
        {"public\tclass\r\n\fTabbed_1 {}", "Tabbed_1"},
        {"public class Ünicode {} class Plain {}", "Plain"},
        {"classes Foo", "Solution"},
        {"String s = \"class Quoted\"; public class Real {}", "Real"},
        {"class\vVertical {}", "Solution"},  // \v is not white space here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extractJavaClassName(c.code), c.name) << c.code;
    }
}

TEST(ExtractJavaClassName, LongIdentifierAndInvalidUtf8) {
    const std::string longName(2'000'000, 'A');
    EXPECT_EQ(extractJavaClassName("public class " + longName + " {}"), longName);
    EXPECT_EQ(extractJavaClassName("\xff\xfe class Bytes\xff {}"), "Bytes");
}

TEST(LanguageKey, LowerCasesForTheTableLookup) {
    const struct {
        const char* language;
        const char* key;
    } cases[] = {
        {"python", "python"},
        {"Python", "python"},
        {"PYTHON", "python"},
        {"JavaScript", "javascript"},
        {"JAVASCR\u0130PT", "javascript"},
        {"\u212Aotlin", "kotlin"},
        {"C++", "c++"},
        {"Ünicode", "Ünicode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LanguageKey(c.language), c.key) << c.language;
    }
}

}  // namespace
}  // namespace tavrel::engine
