#include "db/db_error.hpp"

#include <sqlcipher/sqlite3.h>

#include "core/log.hpp"
#include "core/refusals.hpp"

namespace talvenora::db {

std::optional<core::CommandError> refusal_of(const DbError& error) {
    // A refusal raised inside the database layer carries its own code.
    if (!error.refusal_code().empty())
        return core::CommandError(error.refusal_code(), error.what(), error.refusal_params());
    // A failure of our own raised with a text only (a column that does not
    // decode, a step that cannot fail) is our program's fault, not the
    // person's: its text goes to the log. One a person can act on is raised
    // with its code (above).
    if (error.code() < 0) return std::nullopt;
    if ((error.code() & 0xff) != SQLITE_CONSTRAINT) return std::nullopt;
    std::string_view code;
    switch (error.code()) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            code = core::kConstraintUnique;
            break;
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            code = core::kConstraintForeignKey;
            break;
        case SQLITE_CONSTRAINT_NOTNULL:
        case SQLITE_CONSTRAINT_CHECK:
            code = core::kConstraintValue;
            break;
        default:
            // A trigger's or the engine's own constraint is no rule a person
            // broke: a fault.
            return std::nullopt;
    }
    return core::CommandError(std::string(code), std::string(core::constraint_sentence(code)));
}

namespace {

// The refusal `error` already is, with a code of its own; none for any other
// failure, a refusal thrown with a text only included (its text is a step's
// words, which the wrapping step's words go before).
std::optional<core::CommandError> refusal_as_it_stands(const std::exception& error) {
    if (const auto* refused = dynamic_cast<const core::CommandError*>(&error)) {
        if (refused->code() == core::kUncodedRefusal) return std::nullopt;
        return *refused;
    }
    if (const auto* db_error = dynamic_cast<const DbError*>(&error)) {
        if (!db_error->refusal_code().empty() || (db_error->code() & 0xff) == SQLITE_CONSTRAINT)
            return refusal_of(*db_error);
    }
    return std::nullopt;
}

}  // namespace

std::optional<core::CommandError> coded_refusal_of(const std::exception& error) {
    return refusal_as_it_stands(error);
}

void throw_refusal_or_fault(const std::exception& error) {
    // A CommandError goes on as the very exception it is (a kind of its own
    // such as a backup's failure included).
    if (dynamic_cast<const core::CommandError*>(&error) == nullptr) {
        if (auto refusal = refusal_as_it_stands(error)) throw *refusal;
    }
    throw;
}

core::CommandError refusal_or_fault(std::string_view step, const std::exception& error) {
    if (const auto* refused = dynamic_cast<const core::CommandError*>(&error)) return *refused;
    if (auto refusal = refusal_as_it_stands(error)) return *refusal;
    core::log_error("{} failed: {}", step, error.what());
    return core::CommandError(std::string(core::kFaultCode), std::string(core::kFaultText));
}

core::CommandError refusal_behind_code(core::RefusalCodeName code, const std::exception& error) {
    return refusal_behind_code(code, {}, error);
}

core::CommandError refusal_behind_code(core::RefusalCodeName code, std::vector<std::string> params,
                                       const std::exception& error) {
    if (auto refusal = refusal_as_it_stands(error)) return *refusal;
    params.emplace_back(error.what());
    return core::refusal(code, std::move(params));
}

}  // namespace talvenora::db
