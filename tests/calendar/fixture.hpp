// The calendar commands' test bed: a private home, the fake calendar
// providers on 127.0.0.1 as every provider address, the real application and
// dispatcher on a freshly migrated personal database, the in-memory
// credential store, and a stand-in browser that follows the sign-in redirect.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "access/session_state.hpp"
#include "calendar/oauth.hpp"
#include "calendar/settings.hpp"
#include "cloud/org_name.hpp"
#include "core/json.hpp"
#include "platform/keyring.hpp"
#include "support/command_fixture.hpp"
#include "support/fake_calendar.hpp"
#include "support/http_client.hpp"

namespace talvenora::testing {

class ScopedCalendarEnv {
public:
    explicit ScopedCalendarEnv(const std::string& url) {
        for (const char* name : kNames) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name, url.c_str(), 1);
        }
    }
    ~ScopedCalendarEnv() {
        for (const auto& [name, old] : saved_) {
            if (old)
                setenv(name, old->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    static constexpr const char* kNames[] = {
        "TALVENORA_CALENDAR_MS_LOGIN_URL", "TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL",
        "TALVENORA_CALENDAR_GOOGLE_TOKEN_URL", "TALVENORA_CALENDAR_GRAPH_URL", "TALVENORA_CALENDAR_GOOGLE_API_URL"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The parts of an http://host:port/target address.
struct UrlParts {
    std::string host;
    std::uint16_t port = 0;
    std::string target;
};
inline UrlParts split_url(const std::string& url) {
    UrlParts out;
    std::string rest = url.substr(url.find("://") + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?"));
    out.target = rest.substr(authority.size());
    if (out.target.empty() || out.target[0] == '?') out.target = "/" + out.target;
    auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
    return out;
}

class CalendarFixture : public CommandFixture {
protected:
    void SetUp() override {
        CommandFixture::SetUp();
        calendar::oauth_hooks() = calendar::OAuthHooks{};
        calendar::oauth_hooks().open_browser = [this](const std::string& url) { browse(url); };
        calendar::oauth_hooks().signin_limit = std::chrono::seconds(10);
    }
    void TearDown() override {
        join_browser();
        calendar::oauth_hooks() = calendar::OAuthHooks{};
        calendar::override_builtin_google_client_id(std::nullopt);
        for (const char* account :
             {"ms-refresh-token", "ms-account-username", "google-refresh-token", "google-account-username"}) {
            platform::keyring_inject_failure(calendar::kCalendarService, account, false);
            platform::keyring_inject_write_failure(calendar::kCalendarService, account, false);
            platform::keyring_delete(calendar::kCalendarService, account);
        }
        CommandFixture::TearDown();
    }

    // What the stand-in browser does with the address it is opened on (the
    // sign-in's start on the loopback listener): by default it visits it,
    // follows the listener's redirect to the fake provider and the
    // provider's back to the listener (localhost read as
    // `localhost_address_`), and keeps the page it is shown. Runs on its own
    // thread, as a browser would.
    void browse(const std::string& url) {
        opened_urls_.push_back(url);
        if (!browser_) return;
        browser_thread_ = std::thread([url, browser = browser_] { browser(url); });
    }
    void join_browser() {
        if (browser_thread_.joinable()) browser_thread_.join();
    }
    HttpResponse visit(const std::string& url) {
        UrlParts at = split_url(url);
        return http_request(at.port, "GET", at.target, {}, "", at.host == "localhost" ? localhost_address_ : at.host);
    }
    void follow_redirect(const std::string& start) {
        HttpResponse r = visit(start);
        std::string authorization = r.header("location");
        {
            std::lock_guard lock(mutex_);
            forwarded_.push_back(authorization);
        }
        if (r.status == 302 && !authorization.empty()) sign_in_at(authorization);
    }
    // The browser at the provider's sign-in, sent back to the listener.
    void sign_in_at(const std::string& authorization) {
        HttpResponse r = visit(authorization);
        std::string location = r.header("location");
        {
            std::lock_guard lock(mutex_);
            redirects_.push_back(location);
        }
        if (r.status != 302 || location.empty()) return;
        HttpResponse page = visit(location);
        std::lock_guard lock(mutex_);
        pages_.push_back(page.body);
    }

    std::function<void(const std::string&)> browser_ = [this](const std::string& url) { follow_redirect(url); };
    std::string localhost_address_ = "127.0.0.1";

    // A command, then the stand-in browser's visit, which the command started.
    core::Answer call(const std::string& name, const core::Json& args = core::Json::object()) override {
        core::Answer a = CommandFixture::call(name, args);
        join_browser();
        return a;
    }

    void set(const std::string& key, const std::string& value) { cloud::write_device_setting(*pool_, key, value); }
    std::optional<std::string> setting(const std::string& key) { return cloud::read_setting_value(*pool_, key); }
    void store_secret(const std::string& account, const std::string& text) {
        calendar::write_calendar_secret(account, text);
    }
    std::optional<std::string> secret(const std::string& account) {
        auto s = calendar::read_calendar_secret(account);
        return s.present() ? std::optional<std::string>(s.text) : std::nullopt;
    }
    // A Microsoft connection as a sign-in would have left it.
    std::string connect_microsoft_directly(const std::string& client_id = "ms-client") {
        set("calendar_client_id", client_id);
        set("calendar_provider", "microsoft");
        set("calendar_sync_enabled", "1");
        std::string token = calendar_.issue_refresh_token("microsoft", client_id);
        store_secret("ms-refresh-token", token);
        return token;
    }

    FakeCalendar calendar_;
    ScopedCalendarEnv env_{calendar_.url()};
    std::vector<std::string> opened_urls_;
    std::mutex mutex_;
    std::vector<std::string> forwarded_;  // where the start address sent the browser
    std::vector<std::string> redirects_;  // where the provider sent it back
    std::vector<std::string> pages_;
    std::thread browser_thread_;
};

}  // namespace talvenora::testing
