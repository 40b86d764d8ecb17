// An organization database opened by the real application, with its
// dispatcher to call commands through and the events it sends recorded.
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/command_fixture.hpp"

namespace talvenora::testing {

class LanDataFixture : public CommandFixture {
protected:
    void SetUp() override {
        open_app(std::string("org-lan"));
        app_->events.subscribe([this](const std::string& name, const core::Json& payload) {
            std::lock_guard<std::mutex> lock(events_mutex_);
            events_.emplace_back(name, payload);
        });
    }

    std::vector<core::Json> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lock(events_mutex_);
        std::vector<core::Json> out;
        for (const auto& [n, p] : events_)
            if (n == name) out.push_back(p);
        return out;
    }

    std::mutex events_mutex_;
    std::vector<std::pair<std::string, core::Json>> events_;
};

}  // namespace talvenora::testing
