// Every command under hostile arguments, through the real dispatcher on a real
// database: a refusal costs no more than its text, whatever the text repeats
// of its input, and no argument stops the core.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/command_fixture.hpp"
#include "support/sanitizers.hpp"

using namespace talvenora;
using core::Json;

namespace {

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// Commands left out: their effect reaches past this test's private home (a
// browser, the network, the window, another process) or ends what the rest
// of the run needs (a restore waiting for the restart, another database key).
bool left_out(const std::string& name) {
    static const char* const kParts[] = {
        "open",
        "browser",
        "url",
        "reveal",
        "restore",
        "recover",
        "switch_organization",
        "local_sync_start",
        "join",
        "sign_in",
        "connect",
        "oauth",
        "auth_",
        "register",
        "exchange_desktop",
        "qf_api",
        "restart",
        "exit",
        "relaunch",
        "updater",
        "plugin:",
        "crypto_bootstrap",
        "rotate_org_key",
    };
    for (const char* part : kParts)
        if (name.find(part) != std::string::npos) return true;
    return false;
}

// Writes to a value the kind of JSON an "expected …" reason names.
Json value_for(const std::string& reason) {
    auto expects = [&](const char* what) { return reason.find(std::string("expected ") + what) != std::string::npos; };
    if (expects("a boolean")) return true;
    if (expects("f32") || expects("f64")) return 1.5;
    if (expects("i") || expects("u")) return 1;
    if (expects("a sequence")) return Json::array();
    if (expects("struct") || expects("a map")) return Json::object();
    return "x";
}

// The peak resident memory of this process since the last reset, in MiB.
long peak_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    return -1;
}

struct HostileArguments : talvenora::testing::CommandFixture {
    void SetUp() override {
        // The account service's address: a port nobody listens on, refused at once.
        ::setenv("TALVENORA_API_BASE_URL", "http://127.0.0.1:9", 1);
        CommandFixture::SetUp();
        ok("create_patient", {{"input", {{"first_name", "Ana"}, {"last_name", "Prueba"}}}});
    }
    void TearDown() override {
        CommandFixture::TearDown();
        ::unsetenv("TALVENORA_API_BASE_URL");
    }

    // An argument object the command's argument reader accepts, learnt from
    // its own refusals of what is missing or of the wrong kind.
    Json shape_of(const std::string& name) {
        Json args = Json::object();
        std::string last_field;
        for (int step = 0; step < 24; ++step) {
            core::Answer a = call(name, args);
            if (a.ok || a.code != core::kInvalidArgs || a.params.size() != 2) break;
            const std::string& key = a.params[0];
            const std::string& reason = a.params[1];
            auto field_at = reason.find("missing field `");
            if (reason.find("missing required key") != std::string::npos) {
                args[key] = "x";
                last_field.clear();
            } else if (field_at != std::string::npos) {
                if (!args[key].is_object()) args[key] = Json::object();
                auto start = field_at + 15;
                last_field = reason.substr(start, reason.find('`', start) - start);
                args[key][last_field] = "x";
            } else if (reason.find("expected") != std::string::npos) {
                Json& slot = (!last_field.empty() && args[key].is_object()) ? args[key][last_field] : args[key];
                Json next = value_for(reason);
                if (slot == next) break;  // nothing more to learn
                slot = std::move(next);
            } else {
                break;
            }
        }
        return args;
    }

    std::map<std::string, Json> shapes() {
        std::map<std::string, Json> out;
        for (const auto& name : app_->registry.names())
            if (!left_out(name)) out.emplace(name, shape_of(name));
        return out;
    }

    // The core still answers: a plain read of the open database.
    void expect_still_answering(const std::string& after) {
        core::Answer a = call("get_patients", Json::object());
        ASSERT_TRUE(a.ok) << "after " << after << ": " << a.value.dump().substr(0, 300);
    }
};

// Each string a command reads, given a whole MiB of text, in turn: the answer
// is a result or a refusal whose text is a bounded copy, and the next call is
// answered.
TEST_F(HostileArguments, AMebibyteInAnyTextArgumentIsAnsweredAndTheCoreGoesOn) {
    const std::string huge(kMiB, 'x');
    const auto all = shapes();
    ASSERT_GE(all.size(), 200u);
    std::size_t calls = 0;
    std::size_t echoed = 0;
    for (const auto& [name, shape] : all) {
        for (auto it = shape.begin(); it != shape.end(); ++it) {
            std::vector<Json> variants;
            if (it.value().is_string()) {
                Json args = shape;
                args[it.key()] = huge;
                variants.push_back(std::move(args));
            } else if (it.value().is_object()) {
                for (auto f = it.value().begin(); f != it.value().end(); ++f) {
                    if (!f.value().is_string()) continue;
                    Json args = shape;
                    args[it.key()][f.key()] = huge;
                    variants.push_back(std::move(args));
                }
            }
            for (const Json& args : variants) {
                core::Answer a = call(name, args);
                ++calls;
                if (!a.ok) {
                    ASSERT_TRUE(a.value.is_string()) << name;
                    const auto& text = a.value.get_ref<const std::string&>();
                    EXPECT_LE(text.size(), 3 * kMiB) << name;
                    EXPECT_FALSE(a.code.empty()) << name;
                    // Every refusal carries its own code, so the interface
                    // words it in the person's language.
                    EXPECT_NE(a.code, core::kUncodedRefusal) << name << ": " << text.substr(0, 200);
                    if (text.size() >= kMiB) ++echoed;
                }
                expect_still_answering(name);
            }
        }
        // The command's own name, a MiB long, is refused as unknown.
    }
    core::Answer unknown = call(std::string(kMiB, 'q'), Json::object());
    EXPECT_FALSE(unknown.ok);
    expect_still_answering("a command name of a MiB");
    // Refusals that repeat their input were among those answered.
    EXPECT_GT(echoed, 0u);
    std::cout << "[ hostile ] " << all.size() << " commands, " << calls << " calls with a MiB of text, " << echoed
              << " refusals repeating it\n";
}

// Random mutations of arguments every command accepts: texts up to the body
// limit, other kinds of value, missing, unknown and deeply nested keys. The
// core answers every call, and its memory stays within bounds.
TEST_F(HostileArguments, MutatedArgumentsNeverStopTheCore) {
#ifdef TALVENORA_ASAN
    constexpr int kCalls = 3000;  // the instrumented program runs several times slower
#else
    constexpr int kCalls = 20000;
#endif
    const auto all = shapes();
    std::vector<std::pair<std::string, Json>> commands(all.begin(), all.end());
    ASSERT_GE(commands.size(), 60u);

    std::mt19937_64 rng(20261219);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto text = [&]() -> Json {
        switch (pick(8)) {
            case 0:
                return std::string(1 + pick(kMiB - 64), 'a' + static_cast<char>(pick(26)));
            case 1:
                return std::string("a\0b", 3);
            case 2:
                return "{1} {2:digits} ((((((((((";
            case 3:
                return "ñ€😀\u200b";
            case 4:
                return "../../../../etc/passwd";
            case 5:
                return std::to_string(static_cast<std::int64_t>(rng()));
            case 6:
                return "";
            default:
                return std::string(1 + pick(4096), '9');
        }
    };
    auto other_value = [&]() -> Json {
        switch (pick(7)) {
            case 0:
                return nullptr;
            case 1:
                return -1;
            case 2:
                return 1e308;
            case 3:
                return Json::array({1, "x", nullptr});
            case 4: {
                Json deep = Json::array();
                for (int i = 0; i < 64; ++i) deep = Json::array({deep});
                return deep;
            }
            case 5:
                return Json::object({{"x", text()}});
            default:
                return text();
        }
    };
    // An object of many unknown keys, built once (inserting into an ordered
    // object looks each key up).
    Json many_keys = Json::object();
    for (int i = 0; i < 20000; ++i) many_keys.emplace("k" + std::to_string(i), 1);
    auto mutate = [&](Json& object) {
        if (object.empty() || pick(6) == 0) {
            if (pick(4) == 0) {
                object["unknown"] = many_keys;
            } else {
                Json few = Json::object();
                for (std::size_t i = 0, n = 1 + pick(8); i < n; ++i) few["k" + std::to_string(i)] = 1;
                object["unknown"] = std::move(few);
            }
            return;
        }
        auto it = std::next(object.begin(), static_cast<std::ptrdiff_t>(pick(object.size())));
        switch (pick(4)) {
            case 0:
                object.erase(it);
                break;
            case 1:
                it.value() = text();
                break;
            case 2:
                it.value() = other_value();
                break;
            default:
                if (it.value().is_object() && !it.value().empty()) {
                    auto f = std::next(it.value().begin(), static_cast<std::ptrdiff_t>(pick(it.value().size())));
                    f.value() = pick(2) ? text() : other_value();
                } else {
                    it.value() = text();
                }
        }
    };

    std::ofstream("/proc/self/clear_refs") << "5";
    const long start_peak = peak_mib();
    int refusals = 0;
    for (int i = 0; i < kCalls; ++i) {
        auto& [name, shape] = commands[pick(commands.size())];
        Json args = shape;
        for (std::size_t m = 0, n = 1 + pick(3); m < n; ++m) mutate(args);
        core::Answer a = call(name, args);
        if (!a.ok) {
            ++refusals;
            ASSERT_FALSE(a.code.empty()) << name;
            EXPECT_NE(a.code, core::kUncodedRefusal) << name << ": " << a.value.dump().substr(0, 200);
        }
        if (i % 500 == 0) expect_still_answering(name);
    }
    expect_still_answering("the last call");
    const long grown = peak_mib() - start_peak;
    std::cout << "[ hostile ] " << commands.size() << " commands, " << kCalls << " calls, " << refusals
              << " refusals, peak resident memory " << peak_mib() << " MiB (" << grown << " MiB above the start)\n";
    // A few MiB of arguments at a time: a leak or a copy per key would grow
    // past this by far.
    EXPECT_LT(grown, 1024);
}

}  // namespace
