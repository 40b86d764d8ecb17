// A migrated organization database with the real dispatcher, and discovery
// kept on this machine: the announcements of a started coordinator go by
// unicast to a port of the test's own instead of the network's broadcast.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "core/json.hpp"
#include "db/database.hpp"
#include "db/pool.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

using core::Json;

// A UDP port of this test process's own that is free at the moment of
// asking (see lan_ports.cpp); the same port comes back only after fifteen
// others.
unsigned short free_udp_port();

class LanFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string port = std::to_string(free_udp_port());
        setenv("TALVENORA_LAN_DISCOVERY_PORT", port.c_str(), 1);
        setenv("TALVENORA_LAN_DISCOVERY_TARGETS", ("127.0.0.1:" + port).c_str(), 1);
        app_ = std::make_unique<app::Application>();
        pool_ = ::talvenora::testing::open_fresh_database(std::string("org-a"), app_->states);
    }
    void TearDown() override {
        app_.reset();
        if (pool_) pool_->close();
        pool_.reset();
        unsetenv("TALVENORA_LAN_DISCOVERY_PORT");
        unsetenv("TALVENORA_LAN_DISCOVERY_TARGETS");
    }
    core::Answer call(const std::string& name, const Json& args = Json::object()) {
        return app_->dispatcher.call(name, args);
    }
    Json ok(const std::string& name, const Json& args = Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    std::string error(const std::string& name, const Json& args = Json::object()) {
        core::Answer a = call(name, args);
        EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    void sql(const std::string& text) { pool_->execute(text); }

    TempHome home_;
    std::unique_ptr<app::Application> app_;
    std::shared_ptr<db::Pool> pool_;
};

}  // namespace talvenora::testing
