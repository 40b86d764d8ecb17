// Commands of the practice profile.
#include "branding/commands_profile.hpp"

#include "branding/practice_profile.hpp"
#include "core/error.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

namespace talvenora::branding {

namespace {

// A database failure is answered as the refusal it is (a broken constraint, a
// refusal raised with its code), or as a fault.
template <class F>
core::Json with_db_errors(F&& body) {
    try {
        return body();
    } catch (const db::DbError& e) {
        // This call has to throw, because no Json is returned after it and control must not run
        // off the end of the function.
        db::throw_refusal_or_fault(e);
    }
}

}  // namespace

// The handlers that take arguments read and check them before asking for the pool, so a bad
// argument is refused before any database work. db::current_pool stays outside with_db_errors, so
// whatever it throws passes on unchanged. The inner lambdas borrow the locals by reference, which
// holds because with_db_errors runs them before it returns.
void register_branding_profile_commands(core::CommandRegistry& registry) {
    registry.add("get_practice_profile", [](core::CommandContext& cx, const core::Args&) {
        auto pool = db::current_pool(cx);
        return with_db_errors([&] { return to_json(load_practice_profile(*pool)); });
    });
    registry.add("save_practice_profile", [](core::CommandContext& cx, const core::Args& args) {
        // With both arguments absent, save_practice_profile returns before writing and the answer
        // is still null.
        auto specialties = args.optional<std::vector<std::string>>("specialties");
        auto numbering = args.optional<std::string>("toothNumbering");
        auto pool = db::current_pool(cx);
        return with_db_errors([&] {
            save_practice_profile(*pool, specialties, numbering);
            return core::Json(nullptr);
        });
    });
    registry.add("save_tooth_numbering", [](core::CommandContext& cx, const core::Args& args) {
        auto numbering = args.required<std::string>("numbering");
        // The match is exact, so "FDI" is refused. save_tooth_numbering repeats the test for
        // callers that do not come through this command.
        if (numbering != "fdi" && numbering != "universal" && numbering != "palmer")
            throw core::refusal("UNKNOWN_TOOTH_NUMBERING", {numbering});
        auto pool = db::current_pool(cx);
        return with_db_errors([&] {
            save_tooth_numbering(*pool, numbering);
            return core::Json(nullptr);
        });
    });
    registry.add("save_dental_image_types", [](core::CommandContext& cx, const core::Args& args) {
        // The list arrives as one string of JSON text and is handed on unparsed.
        auto types = args.required<std::string>("typesJson");
        auto pool = db::current_pool(cx);
        return with_db_errors([&] {
            save_dental_image_types(*pool, types);
            return core::Json(nullptr);
        });
    });
    registry.add("save_document_categories", [](core::CommandContext& cx, const core::Args& args) {
        auto categories = args.required<std::string>("categoriesJson");
        auto pool = db::current_pool(cx);
        return with_db_errors([&] {
            save_document_categories(*pool, categories);
            return core::Json(nullptr);
        });
    });
}

}  // namespace talvenora::branding
