/*
 * Pins the exact output of the core text helpers: argument redaction, time text, digests and
 * base64, ids and shortest decimals. Most tests compare literal input with literal output, so a
 * change of format shows up here before it reaches stored data or logs. The tests share no
 * fixture, but the clock source and the id generator belong to the whole process. The clock test
 * therefore puts the real source back, and the fork test makes its child leave without returning
 * to the test runner.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>

#include "core/clock.hpp"
#include "core/trace.hpp"

using namespace talvenora::core;

// Only arguments shaped like a URL are changed; the Windows path, the Unix path and the sentence
// with "?code=1" come back as they were. A query value is replaced by its length unless its name
// is one of the harmless ones, which pass in mixed case too (Status, VERSION). A value runs from
// the first "=", so "name=a=b" counts 3. An empty name is still redacted, and a bare "flag" has no
// value to hide. Everything after "#" counts as one value, so "frag?code=1" gives 11.
TEST(RedactArg, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:\\Program Files\\talvenora.exe", "C:\\Program Files\\talvenora.exe"},
        {"/usr/bin/talvenora", "/usr/bin/talvenora"},
        {"talvenora://auth?code=abc&state=xyz&error=denied",
         "talvenora://auth?code=<redacted:3>&state=<redacted:3>&error=denied"},
        {"talvenora://x?Status=ok&VERSION=2&v=1&app=a&provider=p&error_description=e",
         "talvenora://x?Status=ok&VERSION=2&v=1&app=a&provider=p&error_description=e"},
        {"talvenora://x?=abc&flag&name=a=b", "talvenora://x?=<redacted:3>&flag&name=<redacted:3>"},
        {"talvenora://x?a=1&&b=", "talvenora://x?a=<redacted:1>&&b=<redacted:0>"},
        {"talvenora://x#0123456789", "talvenora://x#<redacted:10>"},
        {"talvenora://x#frag?code=1", "talvenora://x#<redacted:11>"},
        {"talvenora://x?", "talvenora://x?"},
        {"talvenora://x#", "talvenora://x#<redacted:0>"},
        {"https://h/p?token=secret#t", "https://h/p?token=<redacted:6>#<redacted:1>"},
        {"not a url ?code=1", "not a url ?code=1"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_arg(c.in), c.out) << c.in;
}

// The fraction has 0, 3, 6 or 9 digits, the smallest group that loses nothing. 120 ms therefore
// prints as .120 and not .12, and a single microsecond needs all six digits.
TEST(Rfc3339, FewestFractionDigitsThatHoldTheTime) {
    using namespace std::chrono;
    TimePoint base = sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
    EXPECT_EQ(rfc3339(base), "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(rfc3339(base + milliseconds(120)), "2026-01-02T03:04:05.120+00:00");
    EXPECT_EQ(rfc3339(base + microseconds(1)), "2026-01-02T03:04:05.000001+00:00");
    EXPECT_EQ(rfc3339(base + nanoseconds(1)), "2026-01-02T03:04:05.000000001+00:00");
    // The SQL form cuts the fraction off and does not round: 5.999 seconds stays 05.
    EXPECT_EQ(sql_datetime(base + milliseconds(999)), "2026-01-02 03:04:05");
}

// Half a second before 1970 is a negative count, so the seconds must be rounded down: rounding
// toward zero would land on 1970-01-01T00:00:00. The other rows cover a leap day, the day after
// February in 1700 (divisible by 4 but no leap year), and years near both ends of what a signed
// 64-bit nanosecond count from 1970 can hold.
TEST(Rfc3339, DateAndTimeFieldsAcrossTheCalendar) {
    using namespace std::chrono;
    const struct {
        TimePoint at;
        const char* text;
    } cases[] = {
        {sys_days{year{1969} / 12 / 31} + hours(23) + minutes(59) + seconds(59) + milliseconds(500),
         "1969-12-31T23:59:59.500+00:00"},
        {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00+00:00"},
        {sys_days{year{2024} / 2 / 29} + hours(12) + seconds(7), "2024-02-29T12:00:07+00:00"},
        {sys_days{year{1700} / 3 / 1} + minutes(1), "1700-03-01T00:01:00+00:00"},
        {sys_days{year{2262} / 1 / 1} + hours(23) + minutes(59) + seconds(59), "2262-01-01T23:59:59+00:00"},
        {sys_days{year{2000} / 10 / 10} + hours(10) + minutes(10) + seconds(10) + microseconds(10),
         "2000-10-10T10:10:10.000010+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(rfc3339(c.at), c.text) << c.text;
}

TEST(Rfc3339, ParsesTheFormsTheSystemWrites) {
    TimePoint a, b, c;
    ASSERT_TRUE(parse_time("2026-01-02T03:04:05.120+00:00", a));
    // 05:04:05.12 at +02:00 is 03:04:05.120 in UTC, the same instant as the first text. Fewer
    // fraction digits than the writer uses are accepted.
    ASSERT_TRUE(parse_time("2026-01-02T05:04:05.12+02:00", b));
    // The form with a space carries no zone and is read as UTC, while the same time with a "T" and
    // no zone is refused below.
    ASSERT_TRUE(parse_time("2026-01-02 03:04:05", c));
    EXPECT_EQ(a, b);
    // Flooring drops the 120 ms that the SQL form cannot carry.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(a), c);
    TimePoint z;
    EXPECT_FALSE(parse_time("2026-01-02T03:04:05", z));  // no zone
    EXPECT_FALSE(parse_time("yesterday", z));
    // The offset is checked digit by digit and by range. "+1:300" is as long as "+01:30" but has
    // its colon in the wrong place; hour 24 and minute 60 are one past the largest values.
    for (const char* bad : {"2026-01-02T03:04:05+ab:cd", "2026-01-02T03:04:05+1:300", "2026-01-02T03:04:05+24:00",
                            "2026-01-02T03:04:05-05:60"})
        EXPECT_FALSE(parse_time(bad, z)) << bad;
}

TEST(Clock, CanBePinned) {
    TimePoint fixed = TimePoint{} + std::chrono::hours(24);
    // The source is shared by the whole process, so a test that pins it has to unpin it, or later
    // tests would see a frozen time.
    Clock::set_source([fixed] { return fixed; });
    EXPECT_EQ(Clock::now(), fixed);
    // An empty function brings the real clock back; the next line proves it, since the pinned time
    // was 1970-01-02.
    Clock::set_source({});
    EXPECT_GT(Clock::now(), fixed);
}

TEST(Encodings, DigestsAndBase64) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(md5_hex("unknown"), "ad921d60486366258809553a3db49a4a");
    EXPECT_EQ(base64_encode(std::string_view("foob")), "Zm9vYg==");
    auto d = base64_decode("Zm9vYg==");
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), "foob");
    EXPECT_FALSE(base64_decode("Zm9vYg="));   // padding required
    EXPECT_FALSE(base64_decode("Zm9v!g=="));  // alphabet
    // The bits of fb ff split into 62, 63 and 60, which are "-", "_" and "8" in the URL alphabet.
    // Standard base64 would write "+/8=", so these two bytes show both the other symbols and the
    // missing padding.
    const std::uint8_t raw[] = {0xfb, 0xff};
    EXPECT_EQ(base64url_encode(raw, 2), "-_8");
    EXPECT_EQ(*base64url_decode("-_8"), Bytes(raw, raw + 2));
}

// The reason names the character by its decimal code and its offset counted from 0: the colon in
// "data:" is 58 at offset 4. Bits left over in the last symbol must be zero. "Zg==" ends in g (32,
// low four bits 0) and is read, while "Zh==" ends in h (33, low bit set) and is refused, so one
// byte string has one accepted spelling.
TEST(Encodings, StrictBase64NamesWhyItRefuses) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
        const char* reason;
    } cases[] = {
        {"", "", ""},
        {"Zg==", "f", ""},
        {"Zm8=", "fo", ""},
        {"Zm9vYmFy", "foobar", ""},
        {"data:image/png;base64,Zm9v", nullptr, "Invalid symbol 58, offset 4."},
        {"Zm9v\nYmFy", nullptr, "Invalid symbol 10, offset 4."},
        {"Zm9v YmFy", nullptr, "Invalid symbol 32, offset 4."},
        {"Zg==Zg==", nullptr, "Invalid symbol 61, offset 2."},
        {"Zm9vY", nullptr, "Invalid input length: 5"},
        {"Zm9vY===", nullptr, "Invalid input length: 8"},
        {"Zg", nullptr, "Invalid padding"},
        {"Zg=", nullptr, "Invalid padding"},
        {"Zm8==", nullptr, "Invalid padding"},
        {"Zm9v=", nullptr, "Invalid padding"},
        {"Zh==", nullptr, "Invalid last symbol 104, offset 1."},
        {"Zm9=", nullptr, "Invalid last symbol 57, offset 2."},
        {"Zm9vYmF-", nullptr, "Invalid symbol 45, offset 7."},
    };
    for (const auto& c : cases) {
        std::string reason;
        auto got = base64_decode_strict(c.text, reason);
        // The reason is compared only for refused rows; for accepted ones it just helps the
        // failure message.
        if (c.decoded) {
            ASSERT_TRUE(got) << c.text << ": " << reason;
            EXPECT_EQ(std::string(got->begin(), got->end()), c.decoded) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
            EXPECT_EQ(reason, c.reason) << c.text;
        }
    }
    // Every byte value and every tail length reads back.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // 253, 254 and 255 leave 1, 2 and 0 bytes after the last full group of three, which covers
    // both paddings and none. Only 256 takes in the byte 255.
    for (std::size_t len : {253u, 254u, 255u, 256u}) {
        Bytes part(all.begin(), all.begin() + static_cast<long>(len));
        std::string reason;
        EXPECT_EQ(base64_decode_strict(base64_encode(part), reason), part) << len;
    }
}

TEST(Ids, UuidsAreVersion4AndDistinct) {
    // The fixed 4 is the version digit, and 8, 9, a or b is the variant digit.
    std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = new_uuid();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    // A repeated id would collapse in the set and make it smaller than 200.
    EXPECT_EQ(seen.size(), 200u);
}

// Ids are cut from a block of random bytes; a forked child must not cut the
// same ids as its parent from a copy of that block.
TEST(Ids, AForkedChildDrawsOtherIdsThanItsParent) {
    (void)new_uuid();  // the parent holds a partly used block
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through the pipe and its exit status only. It leaves by _exit, so it
    // neither runs the remaining tests nor flushes output buffers copied from the parent.
    if (child == 0) {
        const std::string id = new_uuid();
        const bool written = ::write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    // The parent has closed its own write end by now; otherwise the read loop would never see end
    // of file if the child died early.
    const std::string mine = new_uuid();
    std::string theirs(36, '\0');
    std::size_t got = 0;
    // A pipe may hand over fewer bytes than asked for, so the loop goes on until all 36 characters
    // are in, or stops on end of file or an error.
    while (got < theirs.size()) {
        const ssize_t n = ::read(pipe_fds[0], theirs.data() + got, theirs.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the child has been waited for, so a failure here leaves no zombie process
    // behind.
    ASSERT_EQ(got, theirs.size());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(mine, theirs);
}

// The text has the fewest digits that read back as the same double. 0.1 + 0.2 is not the double
// nearest 0.3 and needs 17 digits, and a whole number gets no ".0".
TEST(Numbers, ShortestRoundTrip) {
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    EXPECT_EQ(shortest_decimal(1.5), "1.5");
    EXPECT_EQ(shortest_decimal(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(shortest_decimal(100.0), "100");
}
