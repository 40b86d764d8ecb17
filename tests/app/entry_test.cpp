// The "main_entry" trace details: each argument redacted, then written as a
// quoted string literal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/application.hpp"

using talvenora::app::main_entry_details;

TEST(MainEntry, ArgumentsAreRedactedAndQuoted) {
    // The arguments are std::string because one holds a NUL: its explicit length of 3 keeps the
    // `f` after it.
    struct Case {
        std::vector<std::string> args;
        const char* details;
    } cases[] = {
        {{"/usr/bin/talvenora"}, R"(argc=1 argv=["/usr/bin/talvenora"])"},
        {{"C:\\Program Files\\Talvenora\\talvenora.exe"},
         R"(argc=1 argv=["C:\\Program Files\\Talvenora\\talvenora.exe"])"},
        {{"/usr/bin/talvenora", "talvenora://auth?code=abc&status=ok#state", "--headless"},
         R"(argc=3 argv=["/usr/bin/talvenora", "talvenora://auth?code=<redacted:3>&status=ok#<redacted:5>", "--headless"])"},
        {{"say \"hi\"\tthen\r\nend"}, R"(argc=1 argv=["say \"hi\"\tthen\r\nend"])"},
        {{std::string("a\x01"
                      "b\x1b"
                      "c\x7f"
                      "d",
                      7),
          std::string("e\0f", 3)},
         R"(argc=2 argv=["a\u{1}b\u{1b}c\u{7f}d", "e\u{0}f"])"},
        {{"next\xc2\x85line \xc2\xa0nbsp \xc3\xa9t\xc3\xa9"},
         "argc=1 argv=[\"next\\u{85}line \xc2\xa0nbsp \xc3\xa9t\xc3\xa9\"]"},
        {{}, "argc=0 argv=[]"},
    };
    // The expected text labels a failure, telling which case broke.
    for (const auto& c : cases) EXPECT_EQ(main_entry_details(c.args), c.details) << c.details;
}
