// The interface's file commands, the dialogs that grant their paths, shell
// open and the capability table.
#include "app/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/capability.hpp"
#include "app/command_list.hpp"
#include "core/command.hpp"
#include "platform/desktop.hpp"
#include "platform/file_grants.hpp"
#include "platform/paths.hpp"
#include "support/temp_home.hpp"

using namespace talvenora;
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is complete and closed when this returns; an existing
// file is replaced.
void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Sets a file's modification time in milliseconds since 1970.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ms / 1000;
    // For example, 1700000000123 becomes 1700000000 s and 123000000 ns. The value must not be
    // negative: the remainder would be negative too, and utimensat refuses that.
    times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
    // A failed ASSERT leaves only this helper; the calling test goes on. Links are not followed,
    // so a link would get the time itself.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Gives each test a fresh home, registries, states and event bus, and sends every command through
// call(), which turns results and exceptions alike into an Answer. The plugin registry is filled
// with empty hooks, so dialogs are answered from a script file unless a test registers a second
// registry with hooks of its own.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Grants and environment variables live outside the fixture object, so what an earlier
        // test left would decide what this one may read or write.
        platform::clear_grants();
        unsetenv("TALVENORA_DIALOG_SCRIPT");
        app::register_app_commands(commands_);
        app::register_plugin_commands(plugins_, hooks_);
        dir_ = home_.root() / "files";
        fs::create_directories(dir_);
    }
    // Runs after a failed ASSERT in the test body as well, so a test that stops early does not
    // pass its grants or dialog script on.
    void TearDown() override {
        platform::clear_grants();
        unsetenv("TALVENORA_DIALOG_SCRIPT");
    }

    // Names that begin with "plugin:" pass through the capability check in call_plugin; other
    // names go straight to the handler registered under them and must therefore be registered app
    // commands.
    core::Answer call(const std::string& name, const core::Json& args) {
        core::Payload payload;
        payload.value = args;
        if (name.rfind("plugin:", 0) == 0) {
            auto a = app::call_plugin(plugins_, states_, events_, name, payload);
            // An empty result means the capability did not admit the name. It becomes a refusal
            // here, so tests that must tell the two apart call call_plugin themselves.
            return a ? *a
                     : core::Answer::refused(
                           core::CommandError(std::string(core::kFaultCode), "refused by the capability"));
        }
        const auto* entry = commands_.find(name);
        // Handlers report failure by throwing. A CommandError is passed on as it is, while other
        // standard exceptions are wrapped under the fault code with their own text.
        try {
            core::Args a(name, payload);
            core::CommandContext cx(states_, events_, name);
            // Read as the dispatcher gives it: file bytes in their JSON form.
            auto answer = core::Answer::success(entry->handler(cx, a));
            return answer.with_value();
        } catch (const core::CommandError& e) {
            return core::Answer::refused(e);
        } catch (const std::exception& e) {
            return core::Answer::refused(core::CommandError(std::string(core::kFaultCode), e.what()));
        }
    }
    // Expects a refusal and returns its text. If the command succeeds, the failure is recorded and
    // an empty text comes back, so a comparison by the caller fails as well instead of throwing on
    // a value that is no string.
    std::string error_of(const std::string& name, const core::Json& args) {
        auto a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " " << args.dump() << " answered " << a.value.dump();
        return a.ok ? std::string() : a.value.get<std::string>();
    }

    // Queues dialog answers for the headless dialogs.
    void script(const core::Json& answers) {
        // A second call overwrites the file, so a test lists all the answers it needs in one
        // array, in the order the dialogs will ask.
        fs::path f = home_.root() / "dialogs.json";
        write(f, answers.dump());
        setenv("TALVENORA_DIALOG_SCRIPT", f.c_str(), 1);
    }

    // Members are destroyed in reverse order, so the home declared first outlives the registries
    // and states below it.
    talvenora::testing::TempHome home_;
    fs::path dir_;
    core::CommandRegistry commands_;
    app::PluginRegistry plugins_;
    app::PluginHooks hooks_;
    core::SharedStates states_;
    core::EventBus events_;
};

}  // namespace

TEST_F(FileCommands, ReadOnlyWhatADialogReturned) {
    fs::path photo = dir_ / "Foto.JPG";
    write(photo, "jpeg bytes");
    // rfind with position 0 tests for a prefix: it gives 0 only when the text starts with these
    // words, and whatever follows them is left open.
    std::string refusal = error_of("read_picked_file", {{"path", photo.string()}});
    EXPECT_EQ(refusal.rfind("Could not read file: it was not chosen in a file dialog", 0), 0u) << refusal;

    script(core::Json::array({{{"kind", "open"}, {"result", photo.string()}}}));
    // The dialog command does the granting: the same read was refused above and succeeds below,
    // with nothing but this call in between.
    auto picked = call("plugin:dialog|open", {{"options", {{"multiple", false}}}});
    ASSERT_TRUE(picked.ok) << picked.value;
    EXPECT_EQ(picked.value, photo.string());

    auto read = call("read_picked_file", {{"path", photo.string()}});
    ASSERT_TRUE(read.ok) << read.value;
    // Comparing the dumped text fixes the order of the members too. The 10 bytes make three groups
    // of three and one byte left over, hence 16 base64 characters ending in "==".
    EXPECT_EQ(read.value.dump(),
              R"({"file_name":"Foto.JPG","mime":"image/jpeg","base64":"anBlZyBieXRlcw==","byte_len":10})");

    // Another file of the same folder was not chosen.
    write(dir_ / "other.txt", "x");
    EXPECT_FALSE(call("read_picked_file", {{"path", (dir_ / "other.txt").string()}}).ok);
    // The same file named another way is the same choice.
    EXPECT_TRUE(call("read_picked_file", {{"path", (dir_ / "." / "Foto.JPG").string()}}).ok);
}

// The grant covers a folder, so each path is judged by where it really ends. The nested image lies
// inside; the link and the ".." path both start in the folder but end at secret.txt beside it.
TEST_F(FileCommands, AChosenFolderGrantsWhatLiesInsideItAndNoLinkOut) {
    fs::path outside = home_.root() / "secret.txt";
    write(outside, "private");
    fs::create_directories(dir_ / "inner");
    write(dir_ / "inner" / "scan.png", "png");
    fs::create_symlink(outside, dir_ / "link.txt");

    script(core::Json::array({{{"kind", "open"}, {"result", dir_.string()}}}));
    ASSERT_TRUE(call("plugin:dialog|open", {{"options", {{"directory", true}}}}).ok);

    EXPECT_TRUE(call("read_picked_file", {{"path", (dir_ / "inner" / "scan.png").string()}}).ok);
    EXPECT_FALSE(call("read_picked_file", {{"path", (dir_ / "link.txt").string()}}).ok);
    // dir_ is "files" in the home, so going up one step reaches the existing secret.txt; the
    // refusal cannot come from a missing file.
    EXPECT_FALSE(call("read_picked_file", {{"path", (dir_ / ".." / "secret.txt").string()}}).ok);
    EXPECT_FALSE(call("read_picked_file", {{"path", outside.string()}}).ok);
    EXPECT_FALSE(call("read_picked_file", {{"path", "inner/scan.png"}}).ok);  // relative: never granted
}

TEST_F(FileCommands, ReadingHoldsTheSizeLimitAtItsBoundary) {
    platform::grant_path(dir_, platform::GrantKind::Folder);
    // Creates a file of the given size with ftruncate, which extends it with zero bytes without
    // writing them, so files around the limit cost little time.
    auto sized = [&](const char* name, off_t size) {
        fs::path p = dir_ / name;
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return p.string();
    };
    // The limit is 100 * 1024 * 1024 = 104857600 bytes, and a file of exactly that size is still
    // read.
    auto at_limit = call("read_picked_file", {{"path", sized("limit.pdf", 104857600)}});
    ASSERT_TRUE(at_limit.ok) << at_limit.value;
    EXPECT_EQ(at_limit.value["byte_len"], 104857600u);
    EXPECT_EQ(at_limit.value["mime"], "application/pdf");
    // 104857600 is 3 * 34952533 + 1, so base64 needs 34952534 groups of 4 characters, which is
    // 139810136.
    EXPECT_EQ(at_limit.value["base64"].get_ref<const std::string&>().size(), 139810136u);
    fs::remove(dir_ / "limit.pdf");

    EXPECT_EQ(error_of("read_picked_file", {{"path", sized("over.pdf", 104857601)}}),
              "File is too large: 104857601 bytes (limit 104857600 bytes)");
    EXPECT_EQ(error_of("read_picked_file", {{"path", sized("empty.txt", 0)}}),
              "The selected file is empty, so there is nothing to store.");
    // The folder carries an image extension, so the refusal has to come from what the item is and
    // not from its name.
    fs::create_directory(dir_ / "folder.png");
    EXPECT_EQ(error_of("read_picked_file", {{"path", (dir_ / "folder.png").string()}}),
              "The chosen item is not a regular file (it may be a folder, a pipe or a device), so Talvenora does not "
              "read it. Choose the file itself.");
    // The path lies in the granted folder, so it passes the grant check and fails with the
    // system's reason instead of the "not chosen" text.
    EXPECT_EQ(error_of("read_picked_file", {{"path", (dir_ / "missing.png").string()}}),
              "Could not read file: No such file or directory");
}

TEST_F(FileCommands, MediaTypesComeFromTheLastExtension) {
    // Letter case does not matter. In "b.tar.gz" only "gz" counts, and it has no row of its own. A
    // leading dot as in ".png" starts a name without an extension, and "dot." ends in an empty
    // one; all of these fall back to the general type.
    const std::pair<const char*, const char*> rows[] = {
        {"a.png", "image/png"},
        {"Foto.JPG", "image/jpeg"},
        {"x.jpeg", "image/jpeg"},
        {"x.TIF", "image/tiff"},
        {"r.csv", "text/csv"},
        {"d.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"s.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"b.tar.gz", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {".png", "application/octet-stream"},
        {"dot.", "application/octet-stream"},
    };
    for (const auto& [name, mime] : rows) EXPECT_EQ(app::mime_for_file_name(name), mime) << name;
}

TEST_F(FileCommands, WriteOnlyWhereASaveDialogPointed) {
    fs::path target = dir_ / "report.csv";
    std::string refusal = error_of("write_text_file_to_path", {{"path", target.string()}, {"contents", "a,b\n"}});
    EXPECT_EQ(refusal.rfind("Could not write file: ", 0), 0u) << refusal;
    EXPECT_FALSE(fs::exists(target));

    // The answers are used up in order: the first save dialog returns the target, and the second,
    // further down, gets null as if the user had cancelled.
    script(
        core::Json::array({{{"kind", "save"}, {"result", target.string()}}, {{"kind", "save"}, {"result", nullptr}}}));
    ASSERT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "report.csv"}}}}).value, target.string());
    // The line break and the non-ASCII letter must arrive byte for byte, with no conversion on the
    // way to the file.
    ASSERT_TRUE(call("write_text_file_to_path", {{"path", target.string()}, {"contents", "a,b\r\nñ"}}).ok);
    EXPECT_EQ(talvenora::testing::read_file(target), "a,b\r\nñ");
    // The grant outlasts the first write. Empty contents are valid here and cut the file to 0
    // bytes, whereas reading an empty file is refused.
    ASSERT_TRUE(call("write_text_file_to_path", {{"path", target.string()}, {"contents", ""}}).ok);
    EXPECT_EQ(fs::file_size(target), 0u);

    // A cancelled dialog answers null and grants nothing.
    EXPECT_TRUE(call("plugin:dialog|save", core::Json::object()).value.is_null());
    EXPECT_EQ(error_of("write_text_file_to_path", {{"path", (dir_ / "x").string()}, {"contents", "y"}})
                  .rfind("Could not write file: ", 0),
              0u);
    // A granted path in a folder that does not exist fails with the system's reason.
    platform::grant_path(dir_ / "nope" / "f.txt", platform::GrantKind::File);
    EXPECT_EQ(error_of("write_text_file_to_path", {{"path", (dir_ / "nope" / "f.txt").string()}, {"contents", "y"}}),
              "Could not write file: No such file or directory");
}

TEST_F(FileCommands, DialogsWithoutAnAnswerRefuseClearly) {
    // SetUp removed the script variable and the fixture's hooks hold no dialog, so there is
    // nothing that could answer.
    EXPECT_EQ(error_of("plugin:dialog|open", core::Json::object()),
              "File dialogs are not available: Talvenora runs without a window.");
    script(core::Json::array({{{"kind", "save"}, {"result", "/x"}}}));
    EXPECT_NE(error_of("plugin:dialog|open", core::Json::object()).find("not for this \"open\" dialog"),
              std::string::npos);
    // The save answer is still there: the open dialog above was refused because of the kind and
    // did not use it up. This call takes it, so the next one finds the queue empty.
    ASSERT_TRUE(call("plugin:dialog|save", core::Json::object()).ok);
    EXPECT_EQ(error_of("plugin:dialog|save", core::Json::object()),
              "No scripted dialog answer is left for this save dialog.");

    // With a window, its dialogs answer, and what they answer is granted.
    unsetenv("TALVENORA_DIALOG_SCRIPT");
    fs::path a = dir_ / "a.png", b = dir_ / "b.png";
    write(a, "1");
    write(b, "2");
    // The fixture's registry was filled with empty hooks, so a window is imitated by a second
    // registry whose dialog hook returns two paths.
    app::PluginRegistry with_window;
    app::PluginHooks hooks;
    std::string asked;
    hooks.dialog = [&](const std::string& kind, const core::Json& options) {
        asked = kind + " " + options.dump();
        return core::Json::array({a.string(), b.string()});
    };
    app::register_plugin_commands(with_window, hooks);
    core::Payload p;
    p.value = {{"options", {{"multiple", true}}}};
    auto answer = app::call_plugin(with_window, states_, events_, "plugin:dialog|open", p);
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(asked, R"(open {"multiple":true})");
    // Reads the second of the two paths, so a grant for the first alone would not be enough. It
    // goes through the fixture's registries, which shows that grants are not tied to the registry
    // that made them.
    EXPECT_TRUE(call("read_picked_file", {{"path", b.string()}}).ok);
}

TEST_F(FileCommands, DialogOptionsOfTheWrongTypeAreRefusedBeforeAnyDialog) {
    app::PluginRegistry with_window;
    app::PluginHooks hooks;
    std::vector<std::string> asked;
    // Records each call that gets through to the window, so an empty list proves that the options
    // were refused beforehand.
    hooks.dialog = [&](const std::string& kind, const core::Json& options) {
        asked.push_back(kind + " " + options.dump());
        return core::Json(nullptr);
    };
    app::register_plugin_commands(with_window, hooks);
    auto ask = [&](const char* name, const core::Json& options) {
        core::Payload p;
        p.value = {{"options", options}};
        return *app::call_plugin(with_window, states_, events_, name, p);
    };
    // Each row breaks one option. For filters the check goes down into the list: a number among
    // the extensions or a null name is refused, although null for a whole option counts as not
    // given.
    const std::pair<core::Json, const char*> refused[] = {
        {{{"title", 7}}, "The open dialog's option \"title\" must be a text."},
        {{{"defaultPath", core::Json::array()}}, "The open dialog's option \"defaultPath\" must be a text."},
        {{{"directory", "yes"}}, "The open dialog's option \"directory\" must be true or false."},
        {{{"multiple", 1}}, "The open dialog's option \"multiple\" must be true or false."},
        {{{"filters", "png"}}, "The open dialog's option \"filters\" must be a list of {name, extensions} with texts."},
        {{{"filters", {{{"name", "Images"}, {"extensions", {"png", 1}}}}}},
         "The open dialog's option \"filters\" must be a list of {name, extensions} with texts."},
        {{{"filters", {{{"name", nullptr}}}}},
         "The open dialog's option \"filters\" must be a list of {name, extensions} with texts."},
    };
    for (const auto& [options, text] : refused) {
        auto a = ask("plugin:dialog|open", options);
        EXPECT_FALSE(a.ok) << options.dump();
        EXPECT_EQ(a.value, text) << options.dump();
    }
    // The message is evaluated only when the expectation fails, and then the list has a first
    // element.
    EXPECT_TRUE(asked.empty()) << asked.front();

    // Members sent as null are not given; the well-typed ones reach the window as they are.
    auto a =
        ask("plugin:dialog|save",
            {{"title", nullptr}, {"defaultPath", "r.csv"}, {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}});
    ASSERT_TRUE(a.ok) << a.value;
    ASSERT_EQ(asked.size(), 1u);
    // The null title is gone, and the remaining members keep the order in which they were sent.
    EXPECT_EQ(asked[0], R"(save {"defaultPath":"r.csv","filters":[{"name":"CSV","extensions":["csv"]}]})");
}

TEST_F(FileCommands, ListAcquisitionImagesOfTheChosenFolder) {
    fs::path acq = dir_ / "acq";
    // A folder with an image name, which must not be listed; neither must the .gif file nor the
    // link e.png created below.
    fs::create_directories(acq / "d.jpg");
    write(acq / "a.png", "aa");
    write(acq / "b.JPEG", "bbb");
    write(acq / "c.gif", "c");
    // Both get the same time further down and are created in reverse name order, so the expected
    // order has to come from sorting by name.
    write(acq / "same2.jpg", "s");
    write(acq / "same1.jpg", "s");
    fs::create_symlink(acq / "a.png", acq / "e.png");
    // Newest comes first: b.JPEG is 4877 ms younger than a.png, and the two "same" files share an
    // older time.
    set_mtime_ms(acq / "a.png", 1700000000123);
    set_mtime_ms(acq / "b.JPEG", 1700000005000);
    set_mtime_ms(acq / "same1.jpg", 1600000000000);
    set_mtime_ms(acq / "same2.jpg", 1600000000000);

    std::string refusal = error_of("list_acquisition_images", {{"folder", acq.string()}});
    EXPECT_EQ(refusal.rfind("Could not read acquisition folder: ", 0), 0u) << refusal;

    // The acquisition folder configured for this computer counts as chosen.
    platform::set_configured_folders_source([&] { return std::vector<std::string>{acq.string()}; });
    // A null sinceMs sets no lower bound, so the old files are listed as well.
    auto listed = call("list_acquisition_images", {{"folder", acq.string()}, {"sinceMs", nullptr}});
    ASSERT_TRUE(listed.ok) << listed.value;
    std::vector<std::string> names;
    for (const auto& e : listed.value) names.push_back(e["file_name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"b.JPEG", "a.png", "same1.jpg", "same2.jpg"}));
    EXPECT_EQ(listed.value[1].dump(), core::Json({{"path", (acq / "a.png").string()},
                                                  {"file_name", "a.png"},
                                                  {"modified_ms", 1700000000123},
                                                  {"size_bytes", 2}})
                                          .dump());

    // An image exactly at sinceMs stays; older ones go.
    auto since = call("list_acquisition_images", {{"folder", acq.string()}, {"sinceMs", 1700000000123}});
    ASSERT_EQ(since.value.size(), 2u);
    EXPECT_EQ(since.value[1]["file_name"], "a.png");

    // A folder can be granted before it exists; listing it then gets past the grant and fails with
    // the system's reason.
    fs::path gone = dir_ / "gone";
    platform::grant_path(gone, platform::GrantKind::Folder);
    EXPECT_EQ(error_of("list_acquisition_images", {{"folder", gone.string()}}),
              "Could not read acquisition folder: No such file or directory");
}

TEST(Capability, AdmitsExactlyTheGrantedFrameworkCommands) {
    // Fixes the size of the whole table, so a command added or removed has to be matched here even
    // if it appears in neither list below.
    EXPECT_EQ(app::capability_commands().size(), 132u);
    for (const char* admitted :
         {"plugin:window|title", "plugin:shell|open", "plugin:deep-link|get_current", "plugin:app|version",
          "plugin:fs|write_text_file", "plugin:http|fetch", "plugin:process|exit", "plugin:process|restart",
          "plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen", "plugin:updater|download_and_install",
          "plugin:notification|notify"})
        EXPECT_TRUE(app::capability_allows(admitted)) << admitted;
    // Names are compared exactly: a trailing space, a capital letter or a "core:" prefix is enough
    // for a refusal, and so is an app command without the "plugin:" prefix.
    for (const char* refused : {"plugin:window|set_title",
                                "plugin:window|minimize",
                                "plugin:window|close",
                                "plugin:window|start_dragging",
                                "plugin:shell|execute",
                                "plugin:shell|spawn",
                                "plugin:shell|kill",
                                "plugin:shell|stdin_write",
                                "plugin:deep-link|register",
                                "plugin:deep-link|unregister",
                                "plugin:deep-link|is_registered",
                                "plugin:app|app_hide",
                                "plugin:app|app_show",
                                "plugin:app|set_app_theme",
                                "plugin:app|remove_data_store",
                                "plugin:fs|remove",
                                "plugin:fs|rename",
                                "plugin:fs|write_file",
                                "plugin:fs|copy_file",
                                "plugin:core:window|title",
                                "plugin:Window|title",
                                "get_patients",
                                "plugin:shell|open "})
        EXPECT_FALSE(app::capability_allows(refused)) << refused;
}

TEST_F(FileCommands, FrameworkCommandsAnswerLikeTheInterfaceExpects) {
    // The version is spelled out, so this line has to follow when the app's version changes.
    EXPECT_EQ(call("plugin:app|version", core::Json::object()).value, "1.0.22");
    EXPECT_TRUE(call("plugin:deep-link|get_current", core::Json::object()).value.is_null());
    // A granted command without an implementation here is refused with a sentence.
    auto title = call("plugin:window|title", core::Json::object());
    EXPECT_FALSE(title.ok);
    EXPECT_NE(title.value.get<std::string>().find("not available"), std::string::npos);
    // The capability, not the plugin registry, decides what is admitted at all.
    core::Payload p;
    // Calls call_plugin directly, because the fixture's call() would turn the empty result into an
    // ordinary refusal and hide the difference.
    EXPECT_FALSE(app::call_plugin(plugins_, states_, events_, "plugin:shell|execute", p).has_value());

    EXPECT_EQ(error_of("plugin:process|restart", core::Json::object()),
              "Talvenora cannot be restarted from the interface in this run.");
    app::PluginRegistry wired;
    app::PluginHooks hooks;
    // Starts at -1 so that 3 can only come from the hook. The hook records the code instead of
    // ending the test process.
    int exit_code = -1;
    hooks.exit = [&](int code) { exit_code = code; };
    app::register_plugin_commands(wired, hooks);
    core::Payload exit_args;
    exit_args.value = {{"code", 3}};
    ASSERT_TRUE(app::call_plugin(wired, states_, events_, "plugin:process|exit", exit_args)->ok);
    EXPECT_EQ(exit_code, 3);

    // The capability admits the shell command itself; the refusal comes from the check of what is
    // to be opened.
    EXPECT_NE(error_of("plugin:shell|open", {{"path", "/etc/passwd"}}).find("opens only"), std::string::npos);
}

TEST(ShellOpen, AdmitsLinksAndTheAttachmentsFolderOnly) {
    talvenora::testing::TempHome home;
    fs::create_directories(platform::temp_attachments_dir());
    // The file is never created: a path in the attachments folder is admitted even when nothing
    // exists there yet.
    std::string inside = (platform::temp_attachments_dir() / "scan.pdf").string();
    const std::pair<std::string, bool> rows[] = {
        {"mailto:ab", true},
        {"tel:12", true},
        {"sms:12", true},
        {"http://a/x", true},
        {"https://example.org/path?q=1", true},
        {"https://ñandu.example", true},
        {"mailto:a", false},
        {"tel:1", false},
        {"sms:1", false},
        {"https://a", false},
        {"https:///etc/passwd", false},
        {"https://.x", false},
        {"HTTPS://example.org", false},
        {"ftp://example.org/file", false},
        {"file:///etc/passwd", false},
        {"https://\nx", false},
        {inside, true},
        {(platform::temp_attachments_dir() / ".." / "talvenora-trace.log").string(), false},
        {"/home/someone/talvenora-attachments/x.pdf", false},
        {"C:\\Users\\x\\AppData\\Local\\Temp\\talvenora-attachments\\a.pdf", false},
        {"/etc/passwd", false},
        {"-h", false},
    };
    for (const auto& [target, allowed] : rows) EXPECT_EQ(platform::shell_open_allowed(target), allowed) << target;

    // A link inside the folder that leads out is judged by where it leads.
    fs::create_symlink("/etc/passwd", platform::temp_attachments_dir() / "out.pdf");
    EXPECT_FALSE(platform::shell_open_allowed((platform::temp_attachments_dir() / "out.pdf").string()));
}

TEST_F(FileCommands, AnImageFromBefore1970IsListedAtTimeZero) {
    fs::path acq = dir_ / "old-scans";
    fs::create_directories(acq);
    write(acq / "early.png", "e");
    write(acq / "epoch.jpg", "z");
    // Nanoseconds count forward from the second, so -2 s plus 500000000 ns is 1.5 s before 1970.
    // It is written out because set_mtime_ms cannot express a negative time with a fraction.
    timespec early[2] = {{-2, 500000000}, {-2, 500000000}};  // 1969-12-31T23:59:58.5Z
    ASSERT_EQ(::utimensat(AT_FDCWD, (acq / "early.png").c_str(), early, 0), 0);
    set_mtime_ms(acq / "epoch.jpg", 0);
    platform::grant_path(acq, platform::GrantKind::Folder);

    auto listed = call("list_acquisition_images", {{"folder", acq.string()}});
    ASSERT_TRUE(listed.ok) << listed.value;
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["file_name"], "early.png");  // equal times: by name
    // The real time would be -1500 ms; it is reported as 0 and so ties with epoch.jpg.
    EXPECT_EQ(listed.value[0]["modified_ms"], 0);
    EXPECT_EQ(listed.value[1]["modified_ms"], 0);
    // Both images count as time 0, which is below 1, so the answer is an empty list and not null.
    EXPECT_EQ(call("list_acquisition_images", {{"folder", acq.string()}, {"sinceMs", 1}}).value, core::Json::array());
}

// One thread keeps exchanging real entries with links that lead outside while the other reads and
// writes through the same paths. Refusals are fine at any moment; a success must have touched the
// inside files only.
TEST_F(FileCommands, SwappingInALinkNeverLeadsOutsideTheGrant) {
    // Outside the grant: files a misbehaving page would like to read or overwrite.
    fs::path outside = home_.root() / "outside";
    fs::create_directories(outside);
    write(outside / "a.txt", "secret");
    write(outside / "f.txt", "secret");
    // Inside: a folder and a file, each with a link beside it that the loop
    // below swaps into its place and back, as fast as it can.
    fs::create_directories(dir_ / "sub");
    write(dir_ / "sub" / "a.txt", "inside");
    write(dir_ / "f.txt", "inside");
    fs::create_directory_symlink(outside, dir_ / "sub_swap");
    fs::create_symlink(outside / "f.txt", dir_ / "f_swap");
    platform::grant_path(dir_, platform::GrantKind::Folder);

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two names in one step, so each path exists all the time and is
    // either the real entry or the link.
    std::thread swapper([&] {
        while (!stop) {
            ::renameat2(AT_FDCWD, (dir_ / "sub").c_str(), AT_FDCWD, (dir_ / "sub_swap").c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (dir_ / "f.txt").c_str(), AT_FDCWD, (dir_ / "f_swap").c_str(), RENAME_EXCHANGE);
        }
    });
    int reads = 0, writes = 0;
    // Only EXPECT is used while the thread runs: an ASSERT would leave the test before join(), and
    // destroying a joinable thread ends the whole process.
    for (int i = 0; i < 3000; ++i) {
        for (const fs::path& p : {dir_ / "sub" / "a.txt", dir_ / "f.txt"}) {
            auto read = call("read_picked_file", {{"path", p.string()}});
            if (read.ok) {
                ++reads;
                EXPECT_EQ(read.value["base64"], "aW5zaWRl") << "read outside the grant through " << p;
            }
            // Writes the text the file already holds, so later reads can still be compared with
            // the same base64 value.
            writes += call("write_text_file_to_path", {{"path", p.string()}, {"contents", "inside"}}).ok ? 1 : 0;
        }
    }
    // The flag must be set before join(), or the swapper would loop forever.
    stop = true;
    swapper.join();
    // Without at least one success of each kind the test would also pass if everything were
    // refused, and would show nothing.
    EXPECT_GT(reads, 0);
    EXPECT_GT(writes, 0);
    EXPECT_EQ(talvenora::testing::read_file(outside / "a.txt"), "secret") << "written outside the grant";
    EXPECT_EQ(talvenora::testing::read_file(outside / "f.txt"), "secret") << "written outside the grant";
}
