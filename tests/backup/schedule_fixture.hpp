// A migrated "personal.db" in a private home, with the backup-event and
// progress events it sends collected, a pinned clock and a pinned zone.
#pragma once
#include <date/tz.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/schedule.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "patients/local_time.hpp"
#include "platform/file_grants.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

// Commands run through the CommandFixture base while a subscriber copies two event streams into
// vectors guarded by mutex_, so events published from another thread can be read too. The zone
// comes from TZ and the time from pin(). Both are process-wide state, as are the folder grants, so
// SetUp and TearDown have to leave them as the next test expects.
class ScheduleFixture : public CommandFixture {
protected:
    void SetUp() override {
        platform::clear_grants();
        const char* tz = std::getenv("TZ");
        // Copied before setenv, which may invalidate the pointer getenv returned. nullopt keeps an
        // unset TZ apart from an empty one, so TearDown can restore either.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "America/New_York", 1);
        CommandFixture::SetUp();
        listener_ = app_->events.subscribe([this](const std::string& name, const core::Json& payload) {
            if (name != "backup-event" && name != "backup://progress") return;
            {
                // The inner scope releases the mutex before notify_all, so a woken waiter can take
                // it at once.
                std::lock_guard lock(mutex_);
                (name == "backup-event" ? backup_events_ : progress_).push_back(payload);
            }
            changed_.notify_all();
        });
    }
    void TearDown() override {
        // The callback captures this, so it is removed before the members it writes to and the
        // base's app_ go away.
        app_->events.unsubscribe(listener_);
        core::Clock::set_source({});
        CommandFixture::TearDown();
        platform::clear_grants();
        if (saved_tz_) {
            ::setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }

    const date::time_zone* zone() { return patients::local_zone(); }
    // The instant of a wall-clock time in New York (one that exists once).
    core::TimePoint local(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
        using namespace std::chrono;
        const local_days date_of{year{y} / month{mo} / day{d}};
        // The wall time is passed without a zone and resolved in zone(): 10 June 2026 02:00:05
        // becomes 06:00:05 UTC. A time with no single instant fails the expectation.
        auto t = patients::unique_instant(
            patients::LocalTime{(date_of + hours(h) + minutes(mi) + seconds(s)).time_since_epoch()}, zone());
        EXPECT_TRUE(t.has_value());
        return t.value_or(core::TimePoint{});
    }
    void pin(core::TimePoint t) {
        core::Clock::set_source([t] { return t; });
    }

    std::filesystem::path folder(const std::string& name) {
        auto p = home_.root() / name;
        std::filesystem::create_directories(p);
        return p;
    }
    // Settings written straight into the row, as a schedule saved with a
    // folder picked on this computer would be.
    void schedule(const std::string& destination, const std::string& kind = "daily", int hour = 2, int minute = 0,
                  int retention = 7) {
        auto conn = pool_->acquire();
        conn->prepare(
                "UPDATE backup_settings SET enabled = 1, destination_path = ?, schedule_kind = ?, schedule_hour = ?, "
                "schedule_minute = ?, retention_count = ? WHERE id = 'singleton'")
            .bind(1, destination)
            .bind(2, kind)
            .bind(3, hour)
            .bind(4, minute)
            .bind(5, retention)
            .run();
        // The row alone is not enough: a run to a folder not recorded here is refused with
        // kDestinationNotChosenHere.
        backup::remember_destination_chosen_here(destination);
    }
    backup::BackupSettings settings() { return backup::load_backup_settings(*pool_); }

    std::vector<core::Json> backup_events() {
        std::lock_guard lock(mutex_);
        return backup_events_;
    }
    std::vector<core::Json> progress() {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // Waits (on the events, not on a timer) until `count` backup events came.
    bool wait_for_backup_events(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so events that came earlier count. The result
        // is false if the limit passes first.
        return changed_.wait_for(lock, limit, [&] { return backup_events_.size() >= count; });
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<core::Json> backup_events_;
    std::vector<core::Json> progress_;
    int listener_ = 0;
    std::optional<std::string> saved_tz_;
};

inline std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives the end iterator, hence an empty set.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace talvenora::testing
