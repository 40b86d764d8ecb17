// What a database failure means to the person who asked for the write.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/refusals.hpp"
#include "db/sqlite.hpp"

namespace talvenora::db {

// A write the database refused by one of its constraints is a refusal, in
// words a person can act on (the database's own text goes to the log); a
// failure raised with a refusal code (a missing row, a file of another
// version) is that refusal; any other failure, a text of our own included, is
// a fault and has no refusal: nullopt.
std::optional<core::CommandError> refusal_of(const DbError& error);

// The refusal that reports `error`, caught while doing a step whose words are
// a catalogued prefix entry ("FAILED_SAVE_BACKUP_SETTINGS"): a refusal it
// already is with a code of its own (a CommandError raised with its code, a
// refusal raised inside the database layer with its code, a broken
// constraint) is passed on as it stands, so one sentence and its code reach
// people whatever wrapped it; any other failure is that entry's refusal, its
// text the entry's words followed by the failure's.
core::CommandError refusal_behind_code(core::RefusalCodeName code, const std::exception& error);
// The same where the step's words are a catalogued pattern naming what the
// step worked on ("FAILED_SET_ASIDE_MOVEMENT", {movement_id}): any other
// failure is that entry's refusal, the failure's text its last parameter.
core::CommandError refusal_behind_code(core::RefusalCodeName code, std::vector<std::string> params,
                                       const std::exception& error);

// The refusal `error` already is with a code of its own (a CommandError
// raised with its code, a refusal raised inside the database layer with its
// code, a broken constraint); nullopt for any other failure.
std::optional<core::CommandError> coded_refusal_of(const std::exception& error);
// Called only inside the handler that caught `error`: a refusal with a code of
// its own is thrown as that refusal; anything else is thrown on as it is (a
// CommandError as it stands, a fault as the fault it is, so that its words
// reach the log and people read the fault sentence).
[[noreturn]] void throw_refusal_or_fault(const std::exception& error);
// For a failure kept to be shown later (a backup run's last failure): a
// refusal as it stands, or, for a fault, the fault's sentence under its code
// (core::kFaultCode), its own words logged with `step` first.
core::CommandError refusal_or_fault(std::string_view step, const std::exception& error);

}  // namespace talvenora::db
