/*
 * Registers handlers that reach the audit log, health checks, record locks and sample data of
 * whichever database is open. Most handlers decode their arguments, take the pool through
 * current_pool and pass the result back as JSON; set_active_actor is the exception and touches no
 * pool. Each pool handler keeps its own handle for the whole call, so a switch of database
 * meanwhile does not redirect work already begun. Audit queries and most maintenance work run
 * inside db_text, which sorts database refusals from faults, while the lock and sample handlers
 * call the database layer directly.
 */
#include "db/commands_write_path.hpp"

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/actor.hpp"
#include "db/audit_log.hpp"
#include "db/backup_run_lock.hpp"
#include "db/db_error.hpp"
#include "db/field_capture.hpp"
#include "db/health.hpp"
#include "db/pool.hpp"
#include "db/record_lock.hpp"
#include "db/sample_data.hpp"
#include "platform/machine_id.hpp"

namespace talvenora::db {

namespace {

// A refusal the database layer knows (a broken constraint, a refusal raised
// with its code, a pending restore's) is answered as it is; any other database
// failure is a fault.
template <class F>
core::Json db_text(F&& body) {
    try {
        return body();
    } catch (const DbError& e) {
        // This call must stay inside the catch block: when the error is no refusal,
        // throw_refusal_or_fault ends in a bare rethrow, which needs an exception being handled.
        throw_refusal_or_fault(e);
    }
}

// Keys inside the filter are snake_case, unlike the camelCase names of top-level arguments such as
// entityType. An absent field stays an empty optional and reaches get_audit_logs that way, so no
// default limit or offset is chosen here.
AuditLogFilter decode_filter(const core::Json& v) {
    core::Fields f(v);
    AuditLogFilter out;
    out.user_id = f.optional<std::string>("user_id");
    out.action = f.optional<std::string>("action");
    out.entity_type = f.optional<std::string>("entity_type");
    out.entity_id = f.optional<std::string>("entity_id");
    out.start_date = f.optional<std::string>("start_date");
    out.end_date = f.optional<std::string>("end_date");
    out.limit = f.optional<int>("limit");
    out.offset = f.optional<int>("offset");
    return out;
}

// Only action and entity_type are demanded; an entry may come without a user or an entity id.
CreateAuditLogInput decode_create(const core::Json& v) {
    core::Fields f(v);
    CreateAuditLogInput in;
    in.user_id = f.optional<std::string>("user_id");
    in.action = f.required<std::string>("action");
    in.entity_type = f.required<std::string>("entity_type");
    in.entity_id = f.optional<std::string>("entity_id");
    // The old and new values are taken over as raw JSON, whatever their shape. A missing key
    // leaves the member as CreateAuditLogInput initialises it.
    if (f.has("old_values")) in.old_values = v.at("old_values");
    if (f.has("new_values")) in.new_values = v.at("new_values");
    return in;
}

void register_audit(core::CommandRegistry& r) {
    r.add("get_audit_logs", [](core::CommandContext& cx, const core::Args& args) {
        AuditLogFilter filter;
        // Without a filter the default-built one is used, with none of its fields set from the
        // request.
        if (auto raw = args.optional_json("filter")) {
            try {
                filter = decode_filter(*raw);
            } catch (const std::exception& e) {
                // A decoding failure becomes an argument error that names the filter, and it is
                // raised before the pool is taken.
                throw args.invalid_args("filter", e.what());
            }
        }
        // Taken outside db_text, so an error from current_pool itself passes on untranslated.
        auto pool = current_pool(cx);
        return db_text([&] { return get_audit_logs(*pool, filter); });
    });
    r.add("get_audit_logs_by_entity", [](core::CommandContext& cx, const core::Args& args) {
        auto type = args.required<std::string>("entityType");
        auto id = args.required<std::string>("entityId");
        auto pool = current_pool(cx);
        return db_text([&] { return get_audit_logs_by_entity(*pool, type, id); });
    });
    r.add("get_recent_activity", [](core::CommandContext& cx, const core::Args& args) {
        // An absent limit is handed on empty, leaving the choice to get_recent_activity.
        auto limit = args.optional<int>("limit");
        auto pool = current_pool(cx);
        return db_text([&] { return get_recent_activity(*pool, limit); });
    });
    r.add("get_audit_stats", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return db_text([&] { return get_audit_stats(*pool); });
    });
    r.add("create_audit_log", [](core::CommandContext& cx, const core::Args& args) {
        auto input = args.record<CreateAuditLogInput>("input", decode_create);
        auto pool = current_pool(cx);
        return db_text([&] { return create_audit_log(*pool, input); });
    });
}

void register_health(core::CommandRegistry& r) {
    r.add("optimize_database", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        auto lock = cx.state<BackupRunLock>();
        // The attempt does not wait: if the lock is taken, the command refuses at once. The result
        // must stay a named local, since it has to hold the lock until the vacuum has ended; as it
        // is declared after the shared state, it is also destroyed before that handle.
        auto held = lock->try_lock();
        if (!held) throw core::refusal("BACKUP_CURRENTLY_RUNNING_WAIT_FINISH");
        return db_text([&] {
            vacuum_database(*pool);
            // Reached only when vacuum_database returns without throwing, so this text is never
            // the answer to a failed run.
            return core::Json("Database optimized successfully");
        });
    });
    r.add("run_integrity_check", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return db_text([&] { return core::Json(run_integrity_check(*pool)); });
    });
    r.add("get_table_statistics", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return db_text([&] { return get_table_statistics(*pool); });
    });
    r.add("get_database_health", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        // No db_text here: a DbError that get_database_health lets out leaves the handler as it
        // is.
        return get_database_health(*pool);
    });
}

// All three handlers identify a record by table name and record id together; acquiring and
// releasing also need the user, while checking does not.
void register_locks(core::CommandRegistry& r) {
    r.add("check_record_lock", [](core::CommandContext& cx, const core::Args& args) {
        auto table = args.required<std::string>("tableName");
        auto id = args.required<std::string>("recordId");
        auto pool = current_pool(cx);
        return check_record_lock(*pool, table, id);
    });
    r.add("acquire_record_lock", [](core::CommandContext& cx, const core::Args& args) {
        auto table = args.required<std::string>("tableName");
        auto id = args.required<std::string>("recordId");
        auto user = args.required<std::string>("userId");
        auto pool = current_pool(cx);
        return acquire_record_lock(*pool, table, id, user);
    });
    r.add("release_record_lock", [](core::CommandContext& cx, const core::Args& args) {
        auto table = args.required<std::string>("tableName");
        auto id = args.required<std::string>("recordId");
        auto user = args.required<std::string>("userId");
        auto pool = current_pool(cx);
        release_record_lock(*pool, table, id, user);
        // Releasing has no result to report, so success is answered with JSON null.
        return core::Json(nullptr);
    });
}

void register_sample(core::CommandRegistry& r) {
    r.add("has_sample_data", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return core::Json(has_sample_data(*pool));
    });
    r.add("create_sample_data", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return core::Json(create_sample_dataset(*pool));
    });
    r.add("clear_sample_data", [](core::CommandContext& cx, const core::Args&) {
        auto pool = current_pool(cx);
        return core::Json(clear_sample_data(*pool));
    });
}

}  // namespace

void register_write_path_commands(core::CommandRegistry& registry) {
    // Registration has to come before the first open_database, because that runs the migrations,
    // which call this hook.
    install_field_capture_hook();
    register_audit(registry);
    register_health(registry);
    register_locks(registry);
    register_sample(registry);
    registry.add_sync("set_active_actor", [](core::CommandContext&, const core::Args& args) {
        auto id = args.optional<std::string>("userId");
        // A blank id counts as no actor: "   " trims to nothing and is reset, just as if userId
        // were absent. Trimming serves only this test, so " u1 " is passed on with its spaces.
        if (id && platform::trim_unicode_space(*id).empty()) id.reset();
        set_audit_actor(std::move(id));
        return core::Json(nullptr);
    });
}

}  // namespace talvenora::db
