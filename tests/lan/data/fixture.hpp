// Two computers of one practice: two migrated, encrypted database files, A
// written by "dev-a" through the write path and B receiving A's rows and
// field writes as "dev-b" does from the network, with B's events recorded.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "db/database.hpp"
#include "db/hlc.hpp"
#include "db/pool.hpp"
#include "db/sync_registry.hpp"
#include "db/write_path.hpp"
#include "lan/data/apply.hpp"
#include "support/fresh_database.hpp"
#include "support/temp_home.hpp"

namespace talvenora::testing {

using core::Json;

// Moves a row from one database to the other without a network. A write on A changes the row and
// records it for sync in one transaction, then ship reads the row and its field stamps back from A
// and hands them to B's applier. What B publishes while applying lands in events_ as text, guarded
// by mutex_. Tests therefore write on A first, ship, then query B through on_b or count_b. Both
// pools are opened in SetUp, so a derived fixture has to call it before touching a_ or b_.
class TwoComputers : public ::testing::Test {
public:
    // Reads the first column of the first row and ignores the rest. A missing row and an SQL NULL
    // come back as different texts, "(no row)" and "NULL", so one string comparison can tell them
    // apart.
    static std::string text(db::Pool& pool, const std::string& sql) {
        auto conn = pool.acquire();
        auto st = conn->prepare(sql);
        return st.step() ? (st.is_null(0) ? "NULL" : st.text(0)) : "(no row)";
    }

protected:
    void SetUp() override {
        a_ = ::talvenora::testing::open_fresh_database(std::string("org-a"), states_a_);
        b_ = ::talvenora::testing::open_fresh_database(std::string("org-b"), states_b_);
        events_b_.subscribe([this](const std::string& name, const Json& payload) {
            // The same lock is taken by events(), so a recording and a copy of the list cannot
            // overlap.
            std::lock_guard lock(mutex_);
            events_.push_back(name + " " + core::dump_compact(payload));
        });
    }
    void TearDown() override {
        // gtest runs TearDown even when SetUp stopped early, so a pool may still be null here.
        if (a_) a_->close();
        if (b_) b_->close();
    }

    // The integer test has to come before the general number test, because an integer also passes
    // is_number(): 3 would otherwise be bound as the double 3.0. Arrays and objects reach the last
    // branch and are stored as compact JSON text.
    static void bind(db::Statement& st, int i, const Json& v) {
        if (v.is_null())
            st.bind(i, nullptr);
        else if (v.is_string())
            st.bind(i, v.get<std::string>());
        else if (v.is_number_integer())
            st.bind(i, v.get<std::int64_t>());
        else if (v.is_number())
            st.bind(i, v.get<double>());
        else if (v.is_boolean())
            st.bind(i, v.get<bool>());
        else
            st.bind(i, core::dump_compact(v));
    }

    // Inserts (or updates) a row on `pool` and records it through the write
    // path as `device` wrote it: sync_version, field stamps, audit.
    static void write(db::Pool& pool, const std::string& table, const std::string& id, const Json& values, bool insert,
                      const std::string& device) {
        auto conn = pool.acquire();
        // The row change and its sync record share this transaction, and the commit comes after
        // both have run.
        db::Transaction tx(*conn);
        std::string sql;
        if (insert) {
            std::string cols = "id", marks = "?";
            // With first_name and last_name, cols becomes "id, first_name, last_name" and marks
            // "?, ?, ?". The id is passed separately, so values must not hold an id of its own.
            for (auto it = values.begin(); it != values.end(); ++it) cols += ", " + it.key(), marks += ", ?";
            sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
        } else {
            // An update needs at least one value, since SQL does not accept an empty SET list.
            sql = "UPDATE " + table + " SET ";
            bool first = true;
            for (auto it = values.begin(); it != values.end(); ++it, first = false)
                sql += (first ? "" : ", ") + it.key() + " = ?";
            sql += " WHERE id = ?";
        }
        auto st = conn->prepare(sql);
        // SQLite numbers parameters from 1. With two values, an insert binds the id at 1 and the
        // values at 2 and 3; an update binds the values at 1 and 2 and the id at 3, where its
        // WHERE clause stands.
        int i = 1;
        if (insert) st.bind(i++, id);
        for (auto it = values.begin(); it != values.end(); ++it) bind(st, i++, it.value());
        if (!insert) st.bind(i, id);
        st.run();
        db::record_row_update(*conn, table, id, device, values);
        tx.commit();
    }
    void insert_a(const std::string& table, const std::string& id, const Json& values) {
        write(*a_, table, id, values, true, "dev-a");
    }
    void update_a(const std::string& table, const std::string& id, const Json& values) {
        write(*a_, table, id, values, false, "dev-a");
    }

    // A's row with its stamps, applied on B as a received entity frame.
    void ship(const std::string& table, const std::string& id, const std::string& label = "") {
        // The lookup result is dereferenced unchecked, so the table must be a registered sync
        // table.
        const std::string type = db::sync_table_by_name(table)->entity_type;
        auto row = lan::data::read_local_row(*a_, type, id);
        // A failed ASSERT leaves ship by a plain return, not an exception, so ship_error would
        // still answer "(applied)" while gtest marks the test as failed.
        ASSERT_TRUE(row) << table << " " << id;
        lan::data::ReceivedRow r{type, id, "dev-a", (*row)["sync_version"].get<std::int64_t>(), *row};
        lan::data::apply_received_entity(*b_, r, lan::data::load_field_timestamps(*a_, type, id), "dev-b", &events_b_,
                                         label);
    }
    // The error text of a ship that must fail.
    std::string ship_error(const std::string& table, const std::string& id) {
        try {
            ship(table, id);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(applied)";
    }

    std::string on_b(const std::string& sql) { return text(*b_, sql); }
    std::int64_t count_b(const std::string& sql) { return b_->query_int(sql); }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Declared ahead of the pools, so it is constructed before them and destroyed after them.
    TempHome home_;
    core::SharedStates states_a_, states_b_;
    std::shared_ptr<db::Pool> a_, b_;
    core::EventBus events_b_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

}  // namespace talvenora::testing
