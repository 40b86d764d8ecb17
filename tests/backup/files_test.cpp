// The small shared pieces of a backup: sizes, names, the manifest's written
// and read forms, the list order and the no-replace move.
#include "backup/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/events.hpp"
#include "core/text.hpp"
#include "platform/file_util.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {
namespace {

using namespace backup;
namespace fs = std::filesystem;

// Checks the helpers around a backup file against tables of inputs and expected results, then the
// pacing of progress events. The manifest tests go from exact written text to reading it back, and
// the carry-over test builds on both by writing a manifest, carrying it to a copy and parsing the
// result. Tests that touch the disk work under a temporary home. The two progress tests subscribe
// to an event bus, drive a ProgressSender and judge it only by the events that arrive, first from
// two threads under load and then step by step on one thread.
TEST(BackupFiles, FormatSize) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},       {1, "1 bytes"},          {1023, "1023 bytes"},
        {1024, "1.00 KB"},    {1536, "1.50 KB"},       {1048575, "1024.00 KB"},
        {1048576, "1.00 MB"}, {1ull << 30, "1.00 GB"}, {1ull << 40, "1024.00 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(format_size(n), text) << n;
}

TEST(BackupFiles, FileNameValidation) {
    const std::string traversal = "Invalid filename: must not contain path separators or traversal: ";
    // An empty second string means the name is accepted. The names with separators also end in
    // .db, so their refusal comes from the separator and not the extension; "..db" is refused for
    // its two dots alone, and "X.DB" shows that the extension's case does not matter.
    const std::pair<std::string, std::string> cases[] = {
        {"talvenora_backup_20240101_000000.db", ""},
        {"X.DB", ""},
        {".db", ""},
        {"", "Invalid filename: empty"},
        {"a/b.db", traversal + "a/b.db"},
        {"a\\b.db", traversal + "a\\b.db"},
        {"..db", traversal + "..db"},
        {"../x.db", traversal + "../x.db"},
        {std::string("a\0.db", 5), traversal + "a"},  // what() ends at the NUL it quotes
        {"backup.sqlite", "Invalid filename: must end with .db extension"},
    };
    for (const auto& [name, refusal] : cases) {
        try {
            validate_backup_filename(name);
            // Reached only when nothing was thrown, so a name that should have been refused fails
            // here with its expected text.
            EXPECT_EQ(refusal, "") << name;
        } catch (const core::CommandError& e) {
            EXPECT_EQ(e.what(), refusal) << name;
        }
    }
}

TEST(BackupFiles, ManifestWrittenByteForByte) {
    // The values are matched to the fields by position, so a field added or moved in
    // BackupManifest changes what this list means. The three empty optionals at the end must leave
    // no trace in the text.
    BackupManifest m{"talvenora_backup_20240102_030405.db",
                     "2024-01-02T03:04:05+00:00",
                     4096,
                     std::string(64, 'a'),
                     "org-1.db",
                     "1.0.22",
                     99,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt};
    // Key order, two-space indent and the missing newline at the end are all fixed here. With no
    // optional set, schema_version is the last key and takes no comma.
    EXPECT_EQ(serialize_backup_manifest(m),
              "{\n"
              "  \"filename\": \"talvenora_backup_20240102_030405.db\",\n"
              "  \"created_at\": \"2024-01-02T03:04:05+00:00\",\n"
              "  \"size_bytes\": 4096,\n"
              "  \"sha256\": \"" +
                  std::string(64, 'a') +
                  "\",\n"
                  "  \"source_db\": \"org-1.db\",\n"
                  "  \"app_version\": \"1.0.22\",\n"
                  "  \"schema_version\": 99\n"
                  "}");
    m.attachments_filename = "x.db.attachments";
    m.attachments_sha256 = std::string(64, 'b');
    // A quote inside a value has to be escaped when written and restored when read, or the round
    // trip below breaks.
    m.source_db = "quote\"d.db";
    const std::string text = serialize_backup_manifest(m);
    EXPECT_NE(text.find("  \"schema_version\": 99,\n  \"attachments_filename\": \"x.db.attachments\",\n"),
              std::string::npos);
    BackupManifest back = parse_backup_manifest(text);
    EXPECT_EQ(back.source_db, "quote\"d.db");
    EXPECT_EQ(back.attachments_sha256, m.attachments_sha256);
    // Writing the parsed manifest again must give the same text, which also covers the fields not
    // compared one by one.
    EXPECT_EQ(serialize_backup_manifest(back), text);
}

TEST(BackupFiles, ManifestReading) {
    // Builds a manifest of the seven required keys, leaving out the one named in drop and putting
    // extra before the closing brace. Each key is written with a comma after it, so extra can
    // follow directly; when extra is empty the last comma is taken off again.
    auto manifest = [](const std::string& extra, const std::string& drop = "") {
        std::string out = "{";
        const std::pair<std::string, std::string> keys[] = {
            {"filename", "\"a.db\""},  {"created_at", "\"t\""},  {"size_bytes", "10"},    {"sha256", "\"h\""},
            {"source_db", "\"s.db\""}, {"app_version", "\"1\""}, {"schema_version", "99"}};
        for (const auto& [k, v] : keys)
            if (k != drop) out += "\"" + k + "\": " + v + ",";
        out += extra;
        if (out.back() == ',') out.pop_back();
        return out + "}";
    };
    // The plain manifest with one value's text replaced.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = manifest("");
        // Replaces the first match only, so the text must occur first in the value meant: "10" is
        // first found in size_bytes. Text that is not found makes replace throw std::out_of_range.
        return text.replace(text.find(from), from.size(), to);
    };
    // The companion flag is compared only when the text parses; for a refused text it has no
    // effect.
    struct Case {
        std::string text;
        bool ok;
        bool companion;
    };
    // Null attachment keys count as absent, and unknown keys are passed over even when nested. A
    // missing or repeated required key is refused, as are a negative or fractional size, a number
    // for the hash and anything after the closing brace. 4294967296 is 2^32, one more than an
    // unsigned 32-bit number can hold.
    const Case cases[] = {
        {manifest(""), true, false},
        {manifest("\"attachments_filename\": null, \"attachments_sha256\": null"), true, false},
        {manifest("\"attachments_filename\": \"a.db.attachments\", \"attachments_sha256\": \"c\""), true, true},
        {manifest("\"later_key\": [1, {\"x\": 2}]"), true, false},
        {"  " + manifest("") + "\n", true, false},
        {manifest("", "source_db"), false, false},
        {manifest("", "sha256"), false, false},
        {manifest("\"source_db\": \"again.db\""), false, false},  // repeated key
        {with("10", "-1"), false, false},
        {with("10", "1.0"), false, false},
        {with("\"h\"", "7"), false, false},
        {with("99", "4294967296"), false, false},
        {manifest("") + " {}", false, false},
        {"[]", false, false},
    };
    for (const auto& c : cases) {
        try {
            BackupManifest m = parse_backup_manifest(c.text);
            EXPECT_TRUE(c.ok) << c.text;
            EXPECT_EQ(m.attachments_filename.has_value(), c.companion) << c.text;
            EXPECT_EQ(m.size_bytes, 10u);
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.ok) << c.text;
        }
    }
}

TEST(BackupFiles, ListOrder) {
    std::vector<BackupFileEntry> entries = {
        {"b.db", "Unknown", 0},
        {"old.db", "2024-01-01 09:00:00", 0},
        {"a.db", "Unknown", 0},
        {"new.db", "2024-01-02 08:00:00", 0},
        {"same_a.db", "2024-01-01 10:00:00", 0},
        {"same_b.db", "2024-01-01 10:00:00", 0},
    };
    // Newest date first, and equal dates by name in descending order, so same_b.db comes before
    // same_a.db. "Unknown" goes last although "U" sorts after the digits, so a plain descending
    // comparison of the text would put it first. std::sort is not stable, so the comparison itself
    // has to settle ties.
    std::sort(entries.begin(), entries.end(), compare_backup_entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.filename);
    EXPECT_EQ(names, (std::vector<std::string>{"new.db", "same_b.db", "same_a.db", "old.db", "b.db", "a.db"}));
}

TEST(BackupFiles, CompanionPaths) {
    EXPECT_EQ(manifest_path_for("/x/y/talvenora_backup_1.db"), fs::path("/x/y/talvenora_backup_1.db.manifest.json"));
    EXPECT_EQ(companion_path_for("/x/y/b.db"), fs::path("/x/y/b.db.attachments"));
    // A path that ends in a slash has no file name, and "backup.db" stands in for it.
    EXPECT_EQ(companion_path_for("/x/y/"), fs::path("/x/y/backup.db.attachments"));
    // The byte 0xff cannot occur in UTF-8. The expected name falls back to "backup", here without
    // the .db.
    EXPECT_EQ(manifest_path_for(std::string("/x/\xff.db")), fs::path("/x/backup.manifest.json"));
    const std::string tmp = temporary_path_for("/x/b.db").filename().string();
    // The name is 5 + 32 + 4 = 41 characters: "b.db.", 32 lowercase hex digits and ".tmp". The
    // size is asserted first because the substr calls below rely on it.
    ASSERT_EQ(tmp.size(), std::string("b.db.").size() + 32 + 4);
    EXPECT_EQ(tmp.substr(tmp.size() - 4), ".tmp");
    EXPECT_EQ(tmp.substr(5, 32).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(BackupFiles, MoveIntoPlaceNeverReplaces) {
    TempHome home;
    const fs::path wanted = home.root() / "imported_backup_20240101_000000.db";
    std::vector<fs::path> finals;
    for (int i = 0; i < 3; ++i) {
        const fs::path tmp = temporary_path_for(wanted);
        // The unnamed stream closes at the end of the statement, so the contents are written out
        // before the file is moved.
        std::ofstream(tmp) << "copy " << i;
        // All three rounds ask for the same name. The first gets it, the second finds it taken and
        // gets _2, the third gets _3.
        finals.push_back(move_into_place_no_replace(tmp, wanted));
        EXPECT_FALSE(fs::exists(tmp));
    }
    EXPECT_EQ(finals[0].filename(), "imported_backup_20240101_000000.db");
    EXPECT_EQ(finals[1].filename(), "imported_backup_20240101_000000_2.db");
    EXPECT_EQ(finals[2].filename(), "imported_backup_20240101_000000_3.db");
    // Reading all three back shows that no later move overwrote an earlier file.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(finals[static_cast<std::size_t>(i)]), "copy " + std::to_string(i));
}

// A copy of a backup takes its manifest along, renamed and written durably;
// a manifest that is there but does not read is said (logged and returned
// to the caller), and the copy carries none rather than a wrong one.
TEST(BackupFiles, ACarriedManifestIsWrittenDurablyAndAnUnreadableOneIsSaid) {
    TempHome home;
    std::vector<fs::path> durable;
    platform::file_testing::durable_write_observer() = [&](const fs::path& p) { durable.push_back(p); };
    // The observer outlives this test and refers to the local vector, so it must be cleared on
    // every way out. Being declared after the vector, this guard is destroyed before it.
    struct Reset {
        ~Reset() { platform::file_testing::durable_write_observer() = {}; }
    } reset;
    BackupManifest good;
    good.filename = "talvenora_backup_20240101_000000.db";
    good.created_at = "2024-01-01T00:00:00Z";
    good.sha256 = std::string(64, 'a');
    good.source_db = "personal.db";
    // "carried" says whether the copy ends up with a manifest, "said" whether the call returns a
    // message. A missing manifest gives neither: it is normal and not worth a warning.
    struct Case {
        const char* name;
        std::function<void(const fs::path& manifest)> make;  // none: no manifest at all
        bool carried;
        bool said;
    };
    const std::vector<Case> cases{
        {"no manifest", nullptr, false, false},
        {"a readable manifest", [&](const fs::path& m) { std::ofstream(m) << serialize_backup_manifest(good); }, true,
         false},
        {"not a manifest", [](const fs::path& m) { std::ofstream(m) << "{not json"; }, false, true},
        {"empty", [](const fs::path& m) { std::ofstream{m}; }, false, true},
        {"a folder in its place", [](const fs::path& m) { fs::create_directories(m); }, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        durable.clear();
        // A folder for each case keeps a manifest left by one from being found by the next.
        const fs::path dir = home.root() / ("case" + std::to_string(n++));
        fs::create_directories(dir);
        // The backup file itself is not created; only its path is needed to find the manifest
        // beside it.
        const fs::path source = dir / good.filename;
        const fs::path copy = dir / "imported_backup_20240101_000000.db";
        if (c.make) c.make(manifest_path_for(source));
        const auto said = carry_over_manifest(source, copy, copy.filename().string());
        EXPECT_EQ(said.has_value(), c.said);
        if (said) {
            EXPECT_NE(said->find(manifest_path_for(source).filename().string()), std::string::npos) << *said;
        }
        EXPECT_EQ(fs::exists(manifest_path_for(copy)), c.carried);
        if (c.carried) {
            // Exactly one durable write, and it is the copy's manifest; an ordinary write would
            // leave the list empty.
            EXPECT_EQ(durable, std::vector<fs::path>{manifest_path_for(copy)});
            BackupManifest carried = parse_backup_manifest(read_file(manifest_path_for(copy)));
            // The manifest now names the copy, while the hash stays that of the original, since
            // the contents are meant to be the same.
            EXPECT_EQ(carried.filename, copy.filename().string());
            EXPECT_EQ(carried.sha256, good.sha256);
        }
    }
}

TEST(BackupFiles, Sha256StreamsWholeFileInChunks) {
    TempHome home;
    const fs::path p = home.root() / "f.bin";
    std::string data(200000, '\0');
    // The cast keeps the low byte, so the values wrap: i = 37 gives 259, stored as 3. The data
    // therefore includes zero bytes and line ends, which is why the file is opened in binary mode.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::ofstream(p, std::ios::binary) << data;
    std::uint64_t last = 0;
    EXPECT_EQ(sha256_file(p,
                          [&](std::uint64_t done, std::uint64_t total) {
                              EXPECT_EQ(total, data.size());
                              last = done;
                          }),
              core::sha256_hex(data));
    // The last report must reach the full size, or a progress display would stop short of the end.
    EXPECT_EQ(last, data.size());
    try {
        sha256_file(home.root() / "missing");
        FAIL();
    } catch (const core::CommandError& e) {
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open file for hashing: ", 0), 0u);
    }
}

// The copy's bytes and the check's pages, reported from two threads as fast
// as they come, reach the interface together at most four times a second
// (beside the first of each and the check's last): each event carries the
// latest of both, and the check's last figure goes once, at once.
TEST(ProgressPace, TwoFiguresShareOneQuarterSecondPace) {
    core::EventBus bus;
    std::mutex m;
    std::vector<std::pair<std::chrono::steady_clock::time_point, core::Json>> events;
    bus.subscribe([&](const std::string& name, const core::Json& payload) {
        // Events can come from the copier thread as well as this one, so the vector needs the
        // lock.
        std::lock_guard lock(m);
        if (name == "backup://progress") events.emplace_back(std::chrono::steady_clock::now(), payload);
    });
    const auto start = std::chrono::steady_clock::now();
    {
        backup::ProgressSender progress(&bus, "create");
        progress.phase("Copying");
        const auto until = start + std::chrono::milliseconds(1100);
        std::thread copier([&] {
            // The count stays far below its total of 2^30 in the time given, so the byte figure
            // has no final event that would skip the pacing.
            for (std::uint64_t i = 0; std::chrono::steady_clock::now() < until; ++i) progress.report(i, 1u << 30);
        });
        // The remainder runs from 0 to 999, so the check does not reach its total of 1000 inside
        // the loop.
        for (std::uint64_t i = 0; std::chrono::steady_clock::now() < until; ++i) progress.check(i % 1000, 1000);
        // The copier must be finished before the final check figure is sent; otherwise a byte
        // figure could follow it and the test of the last event would fail.
        copier.join();
        progress.check(1000, 1000);
        // The same final figure again must send nothing, which the count of exactly one below
        // verifies.
        progress.check(1000, 1000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().second["phase"], "Copying");
    EXPECT_FALSE(events.front().second.contains("message"));
    std::size_t figures = 0, last_figures = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        const auto& p = events[i].second;
        ++figures;
        if (p.contains("check") && p["check"]["done"] == 1000) ++last_figures;
        // The first figure is left out because only one of the two kinds may have been reported by
        // then.
        if (i > 1 && i + 1 < events.size()) {
            // Between the first and the last, each event carries both figures.
            EXPECT_TRUE(p.contains("message") && p.contains("check")) << p.dump();
        }
    }
    // Four a second, plus three sent at once: the first of each kind and the check's last. For 1.1
    // seconds that is 7.4, so at most seven. The time is measured, so a slow machine gets a larger
    // allowance.
    EXPECT_LE(static_cast<double>(figures), 4 * seconds + 3) << figures << " figures in " << seconds << " s";
    EXPECT_EQ(last_figures, 1u);
    EXPECT_EQ(events.back().second["check"]["done"], 1000);
}

// However quickly a phase runs, its first and its last figure of each kind
// reach the interface at once, the last once; a phase the check goes on
// into opens with the check's latest figure, and any other phase without it.
// (Figures in between are paced, and not asserted here.)
TEST(ProgressPace, EveryPhaseShowsItsFirstAndLastFigures) {
    core::EventBus bus;
    std::vector<core::Json> events;
    bus.subscribe([&](const std::string& name, const core::Json& payload) {
        if (name == "backup://progress") events.push_back(payload);
    });
    backup::ProgressSender progress(&bus, "create");
    enum Kind { Phase, KeepCheck, Bytes, Check };
    struct Step {
        Kind kind;
        const char* phase;
        std::uint64_t done, total;
        int sent;           // events the call sends; -1: either, as paced
        const char* shows;  // the check figure of the call's event, "" none
    };
    // The steps share one sender, so their order matters: each result depends on the figures and
    // the phase left by those before. For example 4/4 is sent at once, its repeat sends nothing,
    // and the byte figure after it still carries 4/4. Opening "Copying" again drops that figure,
    // while "Checking" keeps 1/8.
    const Step steps[] = {
        {Phase, "Copying", 0, 0, 1, ""},
        {Bytes, nullptr, 10, 1000, 1, ""},
        {Check, nullptr, 0, 4, 1, "0/4"},
        {Check, nullptr, 2, 4, -1, nullptr},
        {Check, nullptr, 4, 4, 1, "4/4"},
        {Check, nullptr, 4, 4, 0, nullptr},
        {Bytes, nullptr, 1000, 1000, 1, "4/4"},
        {Bytes, nullptr, 1000, 1000, 0, nullptr},
        // The check runs on past the copy.
        {Phase, "Copying", 0, 0, 1, ""},
        {Check, nullptr, 1, 8, 1, "1/8"},
        {KeepCheck, "Checking", 0, 0, 1, "1/8"},
        {Check, nullptr, 3, 8, -1, nullptr},
        {Check, nullptr, 8, 8, 1, "8/8"},
        {Check, nullptr, 8, 8, 0, nullptr},
        {Phase, "Writing manifest", 0, 0, 1, ""},
        {Check, nullptr, 0, 2, 1, "0/2"},
        {Check, nullptr, 2, 2, 1, "2/2"},
        // A check that ended before its phase began shows its total there, once.
        {Phase, "Copying", 0, 0, 1, ""},
        {Check, nullptr, 5, 5, 1, "5/5"},
        {KeepCheck, "Checking", 0, 0, 1, "5/5"},
        {Check, nullptr, 5, 5, 0, nullptr},
        {Bytes, nullptr, 1, 9, 1, "5/5"},
    };
    std::string phase;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        // The events of a step are counted as the growth of the vector during the call, which
        // relies on the bus delivering before the call returns.
        const std::size_t before = events.size();
        switch (s.kind) {
            case Phase:
                // The assignment inside the argument also records the phase that later events are
                // expected to name.
                progress.phase(phase = s.phase);
                break;
            case KeepCheck:
                progress.phase_keeping_check(phase = s.phase);
                break;
            case Bytes:
                progress.report(s.done, s.total);
                break;
            case Check:
                progress.check(s.done, s.total);
                break;
        }
        const int sent = static_cast<int>(events.size() - before);
        // Paced steps are not counted, since whether they send depends on the time passed.
        if (s.sent >= 0) {
            EXPECT_EQ(sent, s.sent) << "step " << i;
        }
        if (s.shows == nullptr || sent == 0) continue;
        const core::Json& p = events.back();
        EXPECT_EQ(p["phase"], phase) << "step " << i;
        // Stays empty when the event has no check figure, so a step that expects "" fails if a
        // figure is carried along.
        std::string check;
        if (p.contains("check"))
            check = std::to_string(p["check"]["done"].get<std::uint64_t>()) + "/" +
                    std::to_string(p["check"]["total"].get<std::uint64_t>());
        EXPECT_EQ(check, s.shows) << "step " << i << ": " << p.dump();
        if (s.kind == Bytes) {
            // For the first byte step this is "10 bytes of 1000 bytes".
            EXPECT_EQ(p["message"], format_size(s.done) + " of " + format_size(s.total)) << "step " << i;
        }
    }
}

}  // namespace
}  // namespace talvenora::testing
